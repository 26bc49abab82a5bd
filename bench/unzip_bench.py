#!/usr/bin/env python3
"""Times the launcher's zip extraction job against unzip, bsdtar and 7zz.

Builds (once, cached under --work) a Deflate archive of about 500 MB unpacked
(20,000 files of 5 KB and 20 files of 20 MB), a fifth-size one, and a
Deflate-heavy one (10 files of 40 MB of well-compressible text, where
decoding dominates), then extracts the big and the Deflate-heavy archives
with every tool 3 times, interleaved, and prints the median wall time and
peak memory of each. The job's peak memory is also shown on the small
archive: it should not grow with the archive's size.

Prints figures only; gates nothing and exits 0 unless it cannot run at all.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SMALL_SIZE = 5 * 1024
LARGE_SIZE = 20 * 1024 * 1024
HEAVY_FILES = 10
HEAVY_SIZE = 40 * 1024 * 1024
RUNS = 3

WORDS = (
    "launcher game install update patch version manifest download archive "
    "extract folder player settings window library texture shader audio "
    "level save profile config network server client cache index data"
).split()


class Content:
    """Deterministic, moderately compressible bytes: runs of random bytes
    between slices of a large pool of random words (Deflate ratio ~2.5x)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        text = " ".join(self.rng.choice(WORDS) for _ in range(600_000)).encode()
        self.pool = text  # ~4 MB, far larger than Deflate's 32 KB window

    def take_text(self, size):
        """Text runs only (Deflate ratio ~3.5x): decoding is nearly all matches."""
        parts, left = [], size
        while left > 0:
            n = min(left, 64 * 1024)
            at = self.rng.randrange(len(self.pool) - n)
            parts.append(self.pool[at : at + n])
            left -= n
        return b"".join(parts)

    def take(self, size):
        parts, left = [], size
        while left > 0:
            n = min(left, 1024)
            parts.append(self.rng.randbytes(n))  # incompressible run
            left -= n
            n = min(left, 3072)
            at = self.rng.randrange(len(self.pool) - n)
            parts.append(self.pool[at : at + n])  # text run
            left -= n
        return b"".join(parts)


def add_member(zf, name, data=None):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix, so modes are carried
    if data is None:
        info.external_attr = (0o40755 << 16) | 0x10
        zf.writestr(info, b"")
    else:
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        zf.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)


def build_archive(path, small_files, large_files):
    if path.exists():
        return
    print(f"generating {path.name} ({small_files} x 5 KB + {large_files} x 20 MB) ...", flush=True)
    content = Content(seed=small_files * 1000 + large_files)
    partial = path.with_suffix(".partial")
    add = add_member

    with zipfile.ZipFile(partial, "w", allowZip64=True) as zf:
        add(zf, "game/")
        add(zf, "game/assets/")
        for i in range(small_files):
            if i % 500 == 0:
                add(zf, f"game/assets/d{i // 500:03d}/")
            add(zf, f"game/assets/d{i // 500:03d}/f{i:05d}.dat", content.take(SMALL_SIZE))
        add(zf, "game/packs/")
        for i in range(large_files):
            add(zf, f"game/packs/pack{i:02d}.bin", content.take(LARGE_SIZE))
    partial.rename(path)


def build_heavy_archive(path):
    if path.exists():
        return
    print(f"generating {path.name} ({HEAVY_FILES} x {HEAVY_SIZE >> 20} MB of text) ...", flush=True)
    content = Content(seed=4242)
    partial = path.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", allowZip64=True) as zf:
        add_member(zf, "data/")
        for i in range(HEAVY_FILES):
            add_member(zf, f"data/level{i:02d}.txt", content.take_text(HEAVY_SIZE))
    partial.rename(path)


def tree_summary(root):
    files = total = 0
    for dirpath, _, names in os.walk(root):
        for name in names:
            files += 1
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return files, total


def run_once(argv, out_dir, time_tool):
    """Extracts into a fresh out_dir; returns (wall seconds, peak KiB or None, stdout)."""
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    subprocess.run(["sync"], check=False)  # don't bill a run for the last one's writeback
    mem_file = None
    if time_tool:
        fd, mem_file = tempfile.mkstemp(prefix="bench-mem-")
        os.close(fd)
        argv = [time_tool, "-f", "%M", "-o", mem_file, *argv]
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    peak = None
    if mem_file:
        try:
            lines = Path(mem_file).read_text().split()
            peak = int(lines[-1]) if lines else None
        except ValueError:
            peak = None
        os.unlink(mem_file)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.strip()[:500]}")
    return wall, peak, proc.stdout


def self_reported_peak(stdout):
    for line in stdout.splitlines():
        if line.startswith("peak_rss_kib "):
            return int(line.split()[1])
    return None


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-data",
                        help="directory for the cached archives and outputs")
    parser.add_argument("--bench", type=Path, default=ROOT / "build" / "bench" / "extract_bench",
                        help="path to the extract_bench executable")
    args = parser.parse_args()

    if not args.bench.is_file():
        print(f"extract_bench not found at {args.bench}; build it first "
              "(cmake -B build -DCMAKE_BUILD_TYPE=Release && ninja -C build extract_bench)")
        return 0

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    big = work / "bench-500mb.zip"
    small = work / "bench-100mb.zip"
    heavy = work / "bench-deflate-heavy.zip"
    build_archive(big, 20_000, 20)
    build_archive(small, 4_000, 4)
    build_heavy_archive(heavy)

    time_tool = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
    tools = [("extract_zip_job", lambda a, d: [str(args.bench), str(a), str(d)])]
    if shutil.which("unzip"):
        tools.append(("unzip", lambda a, d: ["unzip", "-q", "-o", str(a), "-d", str(d)]))
    if shutil.which("bsdtar"):
        tools.append(("bsdtar", lambda a, d: ["bsdtar", "-xf", str(a), "-C", str(d)]))
    if shutil.which("7zz"):
        tools.append(("7zz", lambda a, d: ["7zz", "x", "-y", f"-o{d}", str(a)]))

    load = os.getloadavg()
    print(f"load average before the runs: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} ({os.cpu_count()} CPUs)")
    ratios = {}
    self_peak = None
    for label, archive in (("mixed", big), ("Deflate-heavy", heavy)):
        ratio, peak = bench_archive(label, archive, tools, work, time_tool)
        ratios[label] = ratio
        if archive == big:
            self_peak = peak

    # Memory must not grow with the archive: same job on a fifth-size archive.
    out_dir = work / "out-small"
    wall_s, peak_s, stdout_s = run_once([str(args.bench), str(small), str(out_dir)], out_dir, time_tool)
    with zipfile.ZipFile(small) as zf:
        small_infos = zf.infolist()
    with zipfile.ZipFile(big) as zf:
        big_infos = zf.infolist()
    print()
    print("extract_zip_job peak memory by archive size (getrusage ru_maxrss); the entry data")
    print("is streamed, so only the central-directory index grows, with the entry count:")
    for name, infos, peak in ((small.name, small_infos, self_reported_peak(stdout_s)),
                              (big.name, big_infos, self_peak)):
        size = sum(i.file_size for i in infos)
        print(f"  {name:<18}{len(infos):>7} entries {size / 1e6:>6.0f} MB unpacked   peak {fmt_mib(peak)}")
    print(f"  (small archive extracted in {wall_s:.3f} s)")
    shutil.rmtree(out_dir, ignore_errors=True)

    print()
    for label, goal in (("mixed", 0.8), ("Deflate-heavy", 0.6)):
        ratio = ratios.get(label)
        shown = f"{ratio:.2f}x" if ratio is not None else "-"
        print(f"extract_zip_job vs bsdtar, {label} archive: {shown} (goal at most {goal:.1f}x)")
    load = os.getloadavg()
    print(f"load average after the runs: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


def bench_archive(label, archive, tools, work, time_tool):
    """Extracts `archive` RUNS times with every tool, interleaved, and prints a
    table. Returns the job's median time over bsdtar's and the job's peak."""
    with zipfile.ZipFile(archive) as zf:
        infos = zf.infolist()
        unpacked = sum(i.file_size for i in infos)
    packed = archive.stat().st_size
    print()
    print(f"{label} archive: {archive}")
    print(f"  {len(infos)} entries, {unpacked / 1e6:.0f} MB unpacked, {packed / 1e6:.0f} MB packed "
          f"(ratio {unpacked / packed:.2f}x); {RUNS} runs per tool, interleaved; "
          "archive is in page cache after the first run")

    # Warm the page cache so the first tool isn't billed for reading the archive.
    with open(archive, "rb") as f:
        while f.read(1 << 24):
            pass

    walls = {name: [] for name, _ in tools}
    peaks = {name: [] for name, _ in tools}
    self_peak = None
    trees = {}
    for run in range(RUNS):
        order = tools if run % 2 == 0 else list(reversed(tools))
        for name, argv_of in order:
            out_dir = work / f"out-{name}"
            wall, peak, stdout = run_once(argv_of(archive, out_dir), out_dir, time_tool)
            walls[name].append(wall)
            if peak is not None:
                peaks[name].append(peak)
            if name == "extract_zip_job":
                self_peak = max(self_peak or 0, self_reported_peak(stdout) or 0)
            if name not in trees:
                trees[name] = tree_summary(out_dir)

    base = statistics.median(walls["bsdtar"]) if "bsdtar" in walls else None
    print()
    print(f"{'tool':<18}{'median s':>10}{'min s':>9}{'max s':>9}{'vs bsdtar':>11}{'peak RSS':>14}"
          f"{'files':>8}{'MB out':>9}")
    for name, _ in tools:
        med = statistics.median(walls[name])
        ratio = f"{med / base:.2f}x" if base else "-"
        peak = max(peaks[name]) if peaks[name] else (self_peak if name == "extract_zip_job" else None)
        files, total = trees[name]
        print(f"{name:<18}{med:>10.3f}{min(walls[name]):>9.3f}{max(walls[name]):>9.3f}{ratio:>11}"
              f"{fmt_mib(peak):>14}{files:>8}{total / 1e6:>9.1f}")
    if len({t for t in trees.values()}) > 1:
        print("WARNING: the tools' output trees differ in file count or size")
    for name, _ in tools:
        shutil.rmtree(work / f"out-{name}", ignore_errors=True)
    job_ratio = statistics.median(walls["extract_zip_job"]) / base if base else None
    return job_ratio, self_peak


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as err:
        print(f"benchmark could not run: {err}")
        sys.exit(0)
