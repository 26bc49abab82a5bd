"""What the publisher stand-in serves: sample games with real small programs
packed as builds, PNG images, the catalogue and news documents, the large
benchmark build (made on the fly), and the stand-in launcher package.

Files are written once into the site directory and reused; everything is
deterministic except the compiled C program, which follows the local compiler."""

import bisect
import os
import platform
import random
import shutil
import stat
import struct
import subprocess
import tempfile
import threading
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILDS = "/halvet/builds"
IMAGES = "/halvet/images"
LARGE_PATH = BUILDS + "/large.zip"
ZIP_TIME = (2025, 1, 1, 0, 0, 0)
# Raise when the sample games or images change, so that a kept work directory
# makes them again.
SITE_REVISION = "1"


def linux_key() -> str:
    """The platform key of this machine as the launcher computes it."""
    arch = platform.machine().lower()
    return "linux-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(arch, arch)


# ---------------------------------------------------------------- games

_SCRIPT = """\
#!/bin/sh
# {title} {version}: a small stand-in game. It checks that its files were
# unpacked next to it, notes its start in $HALVET_GAME_LOG when that is set,
# and shows a window for a minute when HALVET_GAME_WINDOW=1 and a display is there.
here=$(cd "$(dirname "$0")" && pwd)
{check}echo "{title} {version} started"
if [ -n "$HALVET_GAME_LOG" ]; then
  printf '%s %s\\n' '{id}' '{version}' >> "$HALVET_GAME_LOG"
fi
if [ "$HALVET_GAME_WINDOW" = 1 ] && [ -n "$DISPLAY" ] && command -v xmessage >/dev/null 2>&1; then
  xmessage -center -timeout 60 "{title} {version} is running. Press okay to quit."
fi
exit 0
"""


def game_script(game_id, title, version, needs=None) -> bytes:
    check = ""
    if needs:
        check = (f'if [ ! -f "$here/../{needs}" ]; then echo "{title}: {needs} is missing" >&2; exit 3; fi\n')
    return _SCRIPT.format(id=game_id, title=title, version=version, check=check).encode()


@dataclass
class Build:
    system: str
    kind: str  # "sh-zip", "c-zip", "single", "win-zip", "mac-zip"
    archive: str | None = None  # the catalogue's `archive` member, when given


@dataclass
class Version:
    version: str
    channel: str | None  # None: no `channel` member at all
    builds: list
    name: dict | None = None


@dataclass
class Game:
    id: str
    name: object  # localised text: a string or {ru, en}
    description: object
    lineup: object | None
    colours: tuple
    current: str
    versions: list
    screenshots: int = 0
    icon: bool = True  # False: the catalogue lists no `icon` for the game


LINUX = linux_key()

GAMES = [
    Game(
        id="ember-trail",
        name={"ru": "Тлеющая тропа", "en": "Ember Trail"},
        description={
            "ru": "Короткая аркада: пронесите последний уголёк через ночной лес.",
            "en": "A short arcade run: carry the last ember through a night forest.",
        },
        lineup={"ru": "Аркады", "en": "Arcade"},
        colours=((48, 20, 12), (230, 110, 40), (255, 210, 120)),
        current="1.1.0",
        screenshots=2,
        versions=[
            Version("1.0.0", "stable", [Build(LINUX, "sh-zip"), Build("windows-x86_64", "win-zip")]),
            Version("1.1.0", "stable", [Build(LINUX, "sh-zip"), Build("windows-x86_64", "win-zip"),
                                        Build("darwin-aarch64", "mac-zip")]),
            Version("1.2.0-beta", "beta", [Build(LINUX, "sh-zip", archive="zip")],
                    name={"ru": "Бета-версия", "en": "Beta"}),
        ],
    ),
    Game(
        id="glass-harbor",
        name={"ru": "Стеклянная гавань", "en": "Glass Harbor"},
        description={
            "ru": "Головоломка о маяках: поверните зеркала, чтобы свет дошёл до каждого корабля.",
            "en": "A lighthouse puzzle: turn the mirrors until the light reaches every ship.",
        },
        lineup={"ru": "Головоломки", "en": "Puzzles"},
        colours=((10, 30, 60), (60, 150, 210), (220, 240, 255)),
        current="1.0.0",
        screenshots=2,
        versions=[
            Version("0.9.0", None, [Build(LINUX, "c-zip")]),
            Version("1.0.0", "", [Build(LINUX, "c-zip"), Build("windows-x86_64", "win-zip")]),
        ],
    ),
    Game(
        id="pocket-relay",
        name="Pocket Relay",
        description={
            "ru": "Карманная эстафета в одном файле, без архива.",
            "en": "A pocket relay race in a single file, no archive needed.",
        },
        lineup={"ru": "Головоломки", "en": "Puzzles"},
        colours=((20, 50, 20), (90, 190, 90), (240, 250, 200)),
        current="2.0",
        screenshots=1,
        versions=[Version("2.0", "stable", [Build(LINUX, "single", archive="none")])],
    ),
    Game(
        id="quiet-meadow",
        name={"ru": "Тихий луг", "en": "Quiet Meadow"},
        description={
            "ru": "Спокойная игра о саде. Пока только для Windows и macOS.",
            "en": "A calm garden game. Windows and macOS only for now.",
        },
        lineup=None,
        colours=((40, 40, 20), (170, 170, 80), (250, 240, 190)),
        current="3.2",
        versions=[Version("3.2", "stable", [Build("windows-x86_64", "win-zip"), Build("darwin-aarch64", "mac-zip")])],
    ),
    Game(
        id="paper-kite",
        name={"ru": "Бумажный змей", "en": "Paper Kite"},
        description={
            "ru": "Экспериментальный полёт над крышами спящего города: ловите ветер, собирайте огни окон и не "
                  "задевайте провода. Ранняя сборка, без иконки.",
            "en": "An experimental flight over the roofs of a sleeping town: catch the wind, gather the window "
                  "lights and keep clear of the wires. An early build, no icon yet.",
        },
        lineup="Tovrel Labs",
        colours=((20, 20, 40), (110, 110, 200), (240, 220, 120)),
        current="0.3.0",
        icon=False,
        versions=[
            Version("0.2.0", "stable", [Build(LINUX, "sh-zip")]),
            Version("0.3.0", "stable", [Build(LINUX, "sh-zip")]),
            Version("0.4.0-rc1", "beta", [Build(LINUX, "sh-zip")]),
        ],
    ),
]

LARGE_GAME = Game(
    id="heavy-anvil",
    name={"ru": "Тяжёлая наковальня", "en": "Heavy Anvil"},
    description={"ru": "Большая сборка для замеров установки.", "en": "A large build for install benchmarks."},
    lineup={"ru": "Замеры", "en": "Benchmarks"},
    colours=((30, 30, 30), (120, 120, 130), (230, 230, 240)),
    current="1.0.0",
    versions=[],  # its one build is the large zip, listed by `catalogue`
)


def _title(game) -> str:
    return game.name if isinstance(game.name, str) else game.name["en"]


def build_file_name(game, version, build) -> str:
    if build.kind == "single":
        return f"{game.id}-{build.system}"
    return f"{game.id}-{version.version}-{build.system}.zip"


def build_executable(game, build) -> str:
    return {
        "sh-zip": "bin/run.sh",
        "c-zip": f"bin/{game.id}",
        "single": game.id,
        "win-zip": "game.bat",
        "mac-zip": "bin/run.sh",
    }[build.kind]


def build_path(game, version, build) -> str:
    return f"{BUILDS}/{game.id}/{version.version}/{build_file_name(game, version, build)}"


# ---------------------------------------------------------------- files


def write_atomic(dest: Path, data: bytes, mode=0o644):
    dest.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=dest.parent, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, dest)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def zip_bytes(entries) -> bytes:
    """A zip of (name, data, mode) entries, Deflate, fixed times, Unix modes."""
    import io

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
            info.create_system = 3
            if name.endswith("/"):
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10
                z.writestr(info, b"")
                continue
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


def _compile_c_game(game, version, work: Path) -> bytes:
    """The C game compiled for this machine; a script with the same behaviour
    when no C compiler is there."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    title = _title(game)
    if compiler is None:
        return game_script(game.id, title, version, needs="data/harbor.txt")
    work.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        out = Path(tmp) / game.id
        subprocess.run(
            [compiler, "-O2", "-s", "-o", str(out), str(HERE / "games" / "glass_harbor.c"),
             f'-DGAME_ID="{game.id}"', f'-DGAME_VERSION="{version}"', f'-DGAME_TITLE="{title}"'],
            check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
        )
        return out.read_bytes()


def _build_bytes(game, version, build, work: Path) -> bytes:
    title, v = _title(game), version.version
    if build.kind == "sh-zip":
        return zip_bytes([
            ("bin/", b"", 0o755),
            ("bin/run.sh", game_script(game.id, title, v, needs="data/level-1.txt"), 0o755),
            ("data/", b"", 0o755),
            ("data/level-1.txt", f"{title} {v}: level one\n".encode() * 40, 0o644),
            ("README.txt", f"{title} {v}\nA stand-in game of the publisher stand-in.\n".encode(), 0o644),
        ])
    if build.kind == "c-zip":
        return zip_bytes([
            (f"bin/{game.id}", _compile_c_game(game, v, work), 0o755),
            ("data/harbor.txt", f"{title} {v}: twelve lighthouses\n".encode(), 0o644),
        ])
    if build.kind == "single":
        return game_script(game.id, title, v)
    if build.kind == "win-zip":
        return zip_bytes([("game.bat", f"@echo off\r\necho {title} {v}\r\n".encode(), 0o644)])
    if build.kind == "mac-zip":
        return zip_bytes([("bin/run.sh", game_script(game.id, title, v), 0o755)])
    raise ValueError(build.kind)


# ---------------------------------------------------------------- images


def png_bytes(width, height, top, bottom, accent) -> bytes:
    """An RGB PNG: a vertical gradient from top to bottom colour with an accent
    block in the middle."""
    rows = []
    x0, x1 = width // 3, width - width // 3
    y0, y1 = height // 3, height - height // 3
    for y in range(height):
        t = y / max(1, height - 1)
        colour = bytes(round(a + (b - a) * t) for a, b in zip(top, bottom))
        row = colour * width
        if y0 <= y < y1:
            row = row[: 3 * x0] + bytes(accent) * (x1 - x0) + row[3 * x1:]
        rows.append(b"\x00" + row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


NEWS_IMAGES = {
    "news-harbor.png": ((10, 30, 60), (80, 170, 230), (255, 255, 255)),
    "news-beta.png": ((60, 20, 10), (240, 140, 60), (255, 240, 200)),
}


def _images():
    for game in GAMES + [LARGE_GAME]:
        top, bottom, accent = game.colours
        if game.icon:
            yield f"{game.id}-icon.png", (128, 128, top, bottom, accent)
        for i in range(game.screenshots):
            yield f"{game.id}-shot-{i + 1}.png", (480, 270, bottom if i else top, accent, top)
    for name, (top, bottom, accent) in NEWS_IMAGES.items():
        yield name, (480, 200, top, bottom, accent)


# ---------------------------------------------------------------- the site


def prepare_site(site: Path, work: Path):
    """Writes every build and image under site (URL paths below it) that is
    not there yet."""
    stamp = site / ".revision"
    if site.is_dir() and (not stamp.is_file() or stamp.read_text() != SITE_REVISION):
        shutil.rmtree(site)
    for game in GAMES:
        for version in game.versions:
            for build in version.builds:
                dest = site / build_path(game, version, build).lstrip("/")
                if not dest.is_file():
                    mode = 0o755 if build.kind == "single" else 0o644
                    write_atomic(dest, _build_bytes(game, version, build, work), mode)
    for name, args in _images():
        dest = site / IMAGES.lstrip("/") / name
        if not dest.is_file():
            write_atomic(dest, png_bytes(*args))
    write_atomic(stamp, SITE_REVISION.encode())


def catalogue(base: str, site: Path, large: "LargeZip | None") -> dict:
    """The `projects.json` document with absolute addresses under base."""

    def image(name):
        return f"{base}{IMAGES}/{name}"

    games = []
    for game in GAMES + ([LARGE_GAME] if large else []):
        record = {"id": game.id, "name": game.name, "description": game.description}
        if game.lineup is not None:
            record["lineup"] = game.lineup
        if game.icon:
            record["icon"] = image(f"{game.id}-icon.png")
        if game.screenshots:
            record["screenshots"] = [image(f"{game.id}-shot-{i + 1}.png") for i in range(game.screenshots)]
        record["current_version"] = game.current
        versions = []
        for version in game.versions:
            v = {"version": version.version}
            if version.channel is not None:
                v["channel"] = version.channel
            if version.name is not None:
                v["name"] = version.name
            v["platforms"] = []
            for build in version.builds:
                path = build_path(game, version, build)
                b = {"system": build.system, "url": base + path, "size": (site / path.lstrip("/")).stat().st_size,
                     "executable": build_executable(game, build)}
                if build.archive is not None:
                    b["archive"] = build.archive
                v["platforms"].append(b)
            versions.append(v)
        if game is LARGE_GAME:
            versions = [{"version": "1.0.0", "channel": "stable", "platforms": [
                {"system": LINUX, "url": base + LARGE_PATH, "size": large.size, "executable": "bin/run.sh"}]}]
        record["versions"] = versions
        games.append(record)
    return {"games": games}


def news(base: str) -> dict:
    """The `news.json` document: newest first, one item without an image and
    with a text of several lines, the three forms of `created_at` (a date, a
    local date and time, milliseconds)."""
    return {
        "news": [
            {
                "id": 3,
                "title": "Стеклянная гавань 1.0 вышла",
                "content": "Маяки зажглись.\nВ версии 1.0 двенадцать новых уровней и сохранение прогресса.",
                "image": f"{base}{IMAGES}/news-harbor.png",
                "created_at": "2025-05-20",
            },
            {
                "id": 2,
                "title": "Бета-канал «Тлеющей тропы»",
                "content": "Открыт бета-канал.\nВерсия 1.2.0-beta ждёт на странице игры.",
                "image": f"{base}{IMAGES}/news-beta.png",
                "created_at": "2025-04-02T18:30:00",
            },
            {
                "id": "launcher-2",
                "title": "Tovrel Halvet 2.0",
                "content": ("Новости, каталог и обновления теперь в одном окне.\n"
                            "Игры устанавливаются и обновляются прямо со страницы проекта.\n"
                            "Последняя запущенная игра ждёт на главной.\n"
                            "Язык интерфейса меняется в настройках сразу.\n"
                            "Лаунчер сам проверяет свои обновления по кнопке на вкладке «Проекты»."),
                "created_at": 1735689600000,
            },
        ]
    }


# ---------------------------------------------------------------- large build

_BLOCK_SIZE = 1 << 20
_block = None
_block_lock = threading.Lock()


def _fill_block() -> bytes:
    """One MiB of pseudo-random bytes, the same in every run; the large build's
    data entries repeat it."""
    global _block
    with _block_lock:
        if _block is None:
            _block = random.Random(20250101).randbytes(_BLOCK_SIZE)
        return _block


class LargeZip:
    """A stored zip of `data_size` bytes of pseudo-random data in entries of
    `entry_size` bytes, plus the game's `bin/run.sh`, produced piece by piece
    on request: it holds one MiB of data and its headers, and writes nothing
    to disk."""

    _DOS_DATE = ((ZIP_TIME[0] - 1980) << 9) | (ZIP_TIME[1] << 5) | ZIP_TIME[2]

    def __init__(self, data_size: int, entry_size: int = 64 << 20):
        if data_size < 0 or entry_size <= 0:
            raise ValueError("the large build needs a size of zero or more and a positive entry size")
        self.script = game_script(LARGE_GAME.id, _title(LARGE_GAME), "1.0.0", needs="data/pack-000.bin")
        self.entries = [("bin/run.sh", len(self.script), 0o755)]
        count = (data_size + entry_size - 1) // entry_size
        for i in range(count):
            self.entries.append((f"data/pack-{i:03d}.bin", min(entry_size, data_size - i * entry_size), 0o644))
        self.size = sum(30 + len(n.encode()) + s + 46 + len(n.encode()) for n, s, _ in self.entries) + 22
        if self.size >= 0xFFFFFFFF or len(self.entries) >= 0xFFFF:
            raise ValueError("the large build must stay below 4 GiB")
        self._segments = None
        self._lock = threading.Lock()

    @staticmethod
    def _fill_crc(length: int) -> int:
        block = _fill_block()
        crc = 0
        for _ in range(length // _BLOCK_SIZE):
            crc = zlib.crc32(block, crc)
        return zlib.crc32(block[: length % _BLOCK_SIZE], crc)

    def _layout(self):
        with self._lock:
            if self._segments is not None:
                return self._segments
            crcs = {}
            segments, central, offset = [], [], 0

            def add(kind, data, length):
                nonlocal offset
                segments.append((offset, length, kind, data))
                offset += length

            for name, size, mode in self.entries:
                raw = name.encode()
                if name == "bin/run.sh":
                    crc = zlib.crc32(self.script)
                else:
                    crc = crcs.get(size)
                    if crc is None:
                        crc = crcs[size] = self._fill_crc(size)
                central.append(struct.pack(
                    "<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 10, 0, 0, 0, self._DOS_DATE, crc, size, size,
                    len(raw), 0, 0, 0, 0, (stat.S_IFREG | mode) << 16, offset) + raw)
                add("bytes", struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, self._DOS_DATE, crc, size, size,
                                         len(raw), 0) + raw, 30 + len(raw))
                if name == "bin/run.sh":
                    add("bytes", self.script, size)
                else:
                    add("fill", None, size)
            directory = b"".join(central)
            end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(directory), offset, 0)
            add("bytes", directory + end, len(directory) + len(end))
            assert offset == self.size
            self._starts = [s[0] for s in segments]
            self._segments = segments
            return segments

    def read(self, offset: int, n: int) -> bytes:
        segments = self._layout()
        out = []
        i = bisect.bisect_right(self._starts, offset) - 1
        while n > 0 and 0 <= i < len(segments):
            start, length, kind, data = segments[i]
            inner = offset - start
            take = min(n, length - inner)
            if take <= 0:
                i += 1
                continue
            if kind == "bytes":
                piece = data[inner: inner + take]
            else:
                block = _fill_block()
                at = inner % _BLOCK_SIZE
                piece = block[at: at + take]
                while len(piece) < take:
                    piece += block[: take - len(piece)]
            out.append(piece)
            offset += take
            n -= take
            i += 1
        return b"".join(out)


# ---------------------------------------------------------------- launcher package


def standin_package(version: str) -> bytes:
    """The default launcher package: a one-file program that names its version."""
    return (f"#!/bin/sh\n# Tovrel Halvet {version}: stand-in launcher package of the publisher stand-in.\n"
            f'echo "Tovrel Halvet {version} (stand-in package)"\n').encode()
