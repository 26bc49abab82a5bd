"""The launcher as a desktop application: what `cmake --install` puts where,
the desktop entry and the window it stands for, the icons, and the Debian
package that `cpack` makes of the same install.

Run by CTest (tests/packaging/CMakeLists.txt) in a network namespace and on
an X display of its own (tests/e2e/isolated.sh), with HALVET_BUILD_DIR (a
built tree) and HALVET_VERSION (the project's version) set.
"""
import configparser
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from pathlib import Path

BUILD = Path(os.environ["HALVET_BUILD_DIR"])
VERSION = os.environ["HALVET_VERSION"]
SOURCE = Path(__file__).resolve().parents[2]
IDENTIFIER = "com.tovrel.halvet"
PROGRAM = "tovrel-halvet"
ICON_SIZES = (32, 128, 256)
# What an install holds, relative to its prefix: the release program, never
# the test build's, and nothing of the tests.
INSTALLED = {
    f"bin/{PROGRAM}",
    f"share/applications/{IDENTIFIER}.desktop",
    *(f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png" for n in ICON_SIZES),
}


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True, **options)


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def png_size(data):
    """Width and height of a PNG whose pixels decode whole; raises otherwise."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, header, image = 8, None, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"bad CRC in {kind!r}")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            image += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    if depth != 8 or interlace != 0:
        raise ValueError("expected 8 bits per channel, not interlaced")
    if len(zlib.decompress(image)) != height * (1 + width * channels):
        raise ValueError("the pixel data does not fill the image")
    return width, height


class Packaging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="halvet-packaging-"))
        cls.prefix = cls.work / "stage"
        run("cmake", "--install", str(BUILD), "--prefix", str(cls.prefix))
        out = cls.work / "package"
        run("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out))
        debs = list(out.glob("*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_install_holds_the_program_entry_and_icons_and_nothing_else(self):
        self.assertEqual(files_under(self.prefix), INSTALLED)
        self.assertTrue(os.access(self.prefix / "bin" / PROGRAM, os.X_OK))

    def test_desktop_entry_is_valid_and_names_the_program_and_icon(self):
        path = self.prefix / "share" / "applications" / f"{IDENTIFIER}.desktop"
        checked = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        entry = desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Tovrel Halvet")
        self.assertEqual(entry["Exec"].split()[0], PROGRAM)
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertEqual(entry["Categories"], "Game;")
        self.assertEqual(entry["StartupWMClass"], IDENTIFIER)
        self.assertNotIn("Terminal", entry)

    def test_icons_are_pngs_of_their_folders_sizes(self):
        for side in ICON_SIZES:
            with self.subTest(side=side):
                path = self.prefix / f"share/icons/hicolor/{side}x{side}/apps/{IDENTIFIER}.png"
                self.assertEqual(png_size(path.read_bytes()), (side, side))

    def test_window_class_is_the_entrys_startup_class(self):
        """The desktop groups a window with the entry whose StartupWMClass is
        the window's class; on Wayland the application id (GTK takes the
        X11 instance name's source, the program name) is the entry's name."""
        entry = desktop_entry(self.prefix / "share" / "applications" / f"{IDENTIFIER}.desktop")
        home = self.work / "run"
        env = dict(os.environ, NO_AT_BRIDGE="1")
        for name, var in (("home", "HOME"), ("data", "XDG_DATA_HOME"), ("tmp", "TMPDIR"),
                          ("runtime", "XDG_RUNTIME_DIR")):
            (home / name).mkdir(parents=True, mode=0o700)
            env[var] = str(home / name)
        # No session bus, and none that dbus-launch would start on the display.
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        with open(home / "stderr", "wb") as err:
            launcher = subprocess.Popen([str(self.prefix / "bin" / PROGRAM)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        try:
            window = None
            deadline = time.monotonic() + 60
            while window is None and time.monotonic() < deadline and launcher.poll() is None:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.pid),
                                        "--name", "^Tovrel Halvet$"], capture_output=True, text=True)
                window = found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
                time.sleep(0.1)
            self.assertIsNotNone(window, (home / "stderr").read_text(errors="replace"))
            wm_class = run("xprop", "-id", window, "WM_CLASS").stdout
        finally:
            os.killpg(launcher.pid, signal.SIGKILL)
            launcher.wait()
        # WM_CLASS(STRING) = "instance", "class"
        instance, klass = [part.strip().strip('"') for part in wm_class.split("=", 1)[1].split(",")]
        self.assertEqual(klass, entry["StartupWMClass"])
        self.assertEqual(instance, IDENTIFIER)

    def test_debian_package_depends_on_what_the_program_links(self):
        fields = {}
        for name in ("Package", "Version", "Depends", "Recommends"):
            fields[name] = run("dpkg-deb", "-f", str(self.deb), name).stdout.strip()
        self.assertEqual(fields["Package"], PROGRAM)
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Recommends"], "libayatana-appindicator3-1 | libappindicator3-1")
        depends = {alternative.split()[0] for part in fields["Depends"].split(",")
                   for alternative in part.split("|")}
        # The package of every library the program names (NEEDED), as this
        # machine resolves it, is among the dependencies.
        program = self.prefix / "bin" / PROGRAM
        needed = [line.split("[")[1].rstrip("]") for line in run("readelf", "-d", str(program)).stdout.splitlines()
                  if "(NEEDED)" in line]
        resolved = {}
        for line in run("ldd", str(program)).stdout.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "=>":
                resolved[parts[0]] = parts[2]
        self.assertIn("libgtk-3.so.0", needed)
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        for soname in needed:
            with self.subTest(library=soname):
                owner = subprocess.run(["dpkg", "-S", os.path.realpath(resolved[soname])], capture_output=True,
                                       text=True)
                if owner.returncode != 0:  # the link's own path is the packaged one
                    owner = run("dpkg", "-S", resolved[soname])
                package = owner.stdout.split(":")[0]
                self.assertIn(package, depends, fields["Depends"])
        self.assertTrue({"libgtk-3-0", "libwebkit2gtk-4.1-0"} <= depends, fields["Depends"])
        # The tray's library is loaded when present, never required.
        self.assertFalse({"libayatana-appindicator3-1", "libappindicator3-1"} & depends, fields["Depends"])

    def test_debian_package_holds_the_install(self):
        listing = run("dpkg-deb", "-c", str(self.deb)).stdout.splitlines()
        files = {}
        for line in listing:
            mode, *_, name = line.split()
            if not mode.startswith("d"):
                files[name.removeprefix("./")] = mode
        self.assertEqual(set(files), {f"usr/{path}" for path in INSTALLED})
        self.assertEqual(files[f"usr/bin/{PROGRAM}"], "-rwxr-xr-x")

    def test_configuration_stops_when_the_interfaces_version_differs(self):
        check = SOURCE / "manifest" / "ui_version.cmake"
        package = self.work / "package.json"
        for version, stops in ((VERSION, False), (VERSION + "1", True), (None, True)):
            with self.subTest(version=version):
                package.write_text("{}" if version is None else f'{{"name": "ui", "version": "{version}"}}')
                done = subprocess.run(["cmake", f"-DHALVET_VERSION={VERSION}", f"-DHALVET_UI_PACKAGE={package}",
                                       "-P", str(check)], capture_output=True, text=True)
                self.assertEqual(done.returncode != 0, stops, done.stderr)
        # And the interface's own package is in step now.
        done = subprocess.run(["cmake", f"-DHALVET_VERSION={VERSION}", f"-DHALVET_UI_PACKAGE={SOURCE / 'ui' / 'package.json'}",
                               "-P", str(check)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
