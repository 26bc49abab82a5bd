#!/usr/bin/env python3
"""Times a full game install through the launcher's window against curl -o
plus unzip, and curl -o plus bsdtar, of the same build.

Builds once (cached under --work) a zip of about 1 GB: 20,000 files of 5 KB
and 110 of 20 MB, Deflate, plus the game's program. The publisher stand-in
(tools/standin) serves it over HTTPS on loopback with a catalogue that lists
it; then, --runs times (1), each of:

- curl -o FILE, then unzip -q FILE -d DIR;
- curl -o FILE, then bsdtar -xf FILE -C DIR;
- the test build, driven over WebDriver (install_bench.mjs): the game's
  Project screen, a click on Install, until the installed-game record is
  written and the staging folder is gone. Memory: the whole process tree's
  resident set (launcher, web and network processes) sampled every 50 ms,
  its idle figure before the click, and the launcher's own peak (VmHWM).

Prints figures side by side as ratios; gates nothing and exits 0 unless it
cannot run at all. Runs under a display and a network namespace of its own
(the test build's stand-in port).

    cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVET_AUTOMATION=ON
    ninja -C build-test tovrel-halvet-automation
    (cd tests/e2e && npm ci)
    python3 bench/install_bench.py        # --build DIR, --work DIR, --runs N
"""

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools" / "standin"))

from startup_bench import descendants, field_kib, reexec_if_needed  # noqa: E402
from unzip_bench import build_archive, tree_summary  # noqa: E402
from window_driver import WindowDriver  # noqa: E402

GAME = "bench-build"
PROGRAM = "game/bin/run.sh"
BUILD_PATH = f"/halvet/builds/{GAME}/1.0.0/{GAME}.zip"
GOAL_UNZIP = 1.0
GOAL_BSDTAR = 1.2
GOAL_TREE_MIB = 256


def make_build(work):
    archive = work / "bench-install-1gb.zip"
    build_archive(archive, 20_000, 110)
    with zipfile.ZipFile(archive, "a") as zf:
        if PROGRAM not in zf.namelist():
            info = zipfile.ZipInfo(PROGRAM, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = 0o100755 << 16
            zf.writestr(info, b"#!/bin/sh\necho bench build started\n")
    return archive


def catalogue(base, size, system):
    return {"games": [{
        "id": GAME, "name": "Bench Build", "description": "A large build for the install benchmark.",
        "current_version": "1.0.0",
        "versions": [{"version": "1.0.0", "channel": "stable", "platforms": [{
            "system": system, "url": base + BUILD_PATH, "size": size, "executable": PROGRAM, "archive": "zip",
        }]}],
    }]}


def timed(argv):
    """Runs argv under /usr/bin/time; (seconds, peak KiB)."""
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], capture_output=True, text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()[-500:]}")
    return seconds, int(done.stderr.split()[-1])


def reference(url, ca, work, unpack):
    """curl -o, then the unpacking tool: seconds and peak KiB of both."""
    archive, out = work / "ref.zip", work / "ref-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    archive.unlink(missing_ok=True)
    subprocess.run(["sync"], check=False)
    fetch, fetch_peak = timed(["curl", "-sS", "--fail", "--cacert", ca, "-o", str(archive), url])
    extract, extract_peak = timed(unpack(archive, out))
    tree = tree_summary(out)
    archive.unlink()
    shutil.rmtree(out)
    return {"seconds": fetch + extract, "download": fetch, "tree_kib": max(fetch_peak, extract_peak), "files": tree}


def tree_rss(pid):
    return sum(field_kib(f"/proc/{p}/status", "VmRSS") for p in descendants(pid))


class Sampler:
    """The process tree's resident set every 50 ms, on a thread, until stopped."""

    def __init__(self, pid):
        self.pid, self.samples, self._stop = pid, [], threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.samples.append(tree_rss(self.pid))
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.samples


def launcher(build, site, idle_seconds):
    with WindowDriver("install_bench.mjs", [GAME], build, site) as driver:
        ready = driver.receive()
        pid = ready["pid"]
        time.sleep(idle_seconds)  # let the start and the screen's own loads settle
        idle = Sampler(pid)
        time.sleep(2)
        idle_kib = statistics.median(idle.stop())
        subprocess.run(["sync"], check=False)
        during = Sampler(pid)
        driver.send("go")
        done = driver.receive()
        samples = during.stop()
        launcher_peak = field_kib(f"/proc/{pid}/status", "VmHWM")
        files = tree_summary(Path(ready["data"]) / "games" / GAME)
        driver.stop()
        return {"seconds": done["seconds"], "phases": done["phases"], "tree_kib": max(samples), "idle_kib": idle_kib,
                "launcher_kib": launcher_peak, "files": files}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build-test", help="build tree with HALVET_AUTOMATION=ON")
    parser.add_argument("--work", type=Path, default=None, help="folder for the build zip and outputs")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after the screen shows before idle memory")
    args = parser.parse_args()
    build = args.build.resolve()
    if not (build / "tovrel-halvet-automation").exists():
        sys.exit(f"no {build / 'tovrel-halvet-automation'}; configure with -DHALVET_AUTOMATION=ON and build it")
    if not (ROOT / "tests" / "e2e" / "node_modules").is_dir():
        sys.exit('the WebDriver client is missing; run "npm ci" in tests/e2e')
    cache = (build / "CMakeCache.txt").read_text()
    site_line = re.search(r"^HALVET_PUBLISHER_SITE:STRING=(.*)$", cache, re.M)
    port = int(re.search(r":(\d+)", site_line.group(1)).group(1)) if site_line else 8443
    work = (args.work or build / "bench-data").resolve()
    work.mkdir(parents=True, exist_ok=True)
    archive = make_build(work)
    reexec_if_needed()

    import standin  # noqa: E402

    size = archive.stat().st_size
    with zipfile.ZipFile(archive) as zf:
        entries = len(zf.infolist())
        unpacked = sum(i.file_size for i in zf.infolist())
    with standin.StandIn(build / "standin", port=port) as site:
        site.put(BUILD_PATH, archive.read_bytes(), "application/zip")
        site.put("/halvet/projects.json", catalogue(site.base, size, standin.content.LINUX))
        url = site.url(BUILD_PATH)
        rows = {"curl -o + unzip": [], "curl -o + bsdtar": [], "launcher install": []}
        for run in range(args.runs):
            print(f"run {run + 1} of {args.runs} ...", file=sys.stderr, flush=True)
            rows["curl -o + unzip"].append(reference(
                url, str(site.ca_file), work, lambda a, d: ["unzip", "-q", "-o", str(a), "-d", str(d)]))
            rows["curl -o + bsdtar"].append(reference(
                url, str(site.ca_file), work, lambda a, d: ["bsdtar", "-xf", str(a), "-C", str(d)]))
            rows["launcher install"].append(launcher(build, site, args.idle))

    print()
    print(f"{size / 1e6:.0f} MB zip ({entries} entries, {unpacked / 1e6:.0f} MB unpacked) over HTTPS on loopback, "
          f"median of {args.runs}; memory is the peak resident set")
    print(f"{'':18} {'seconds':>8} {'vs unzip':>9} {'vs bsdtar':>10} {'launcher MiB':>13} {'tree MiB':>9} "
          f"{'idle MiB':>9} {'files':>7} {'MB out':>7}")
    medians = {name: statistics.median(r["seconds"] for r in results) for name, results in rows.items()}
    for name, results in rows.items():
        seconds = medians[name]
        tree = max(r["tree_kib"] for r in results) / 1024
        launcher_peak = max(r.get("launcher_kib", 0) for r in results) / 1024
        idle = max(r.get("idle_kib", 0) for r in results) / 1024
        files, total = results[0]["files"]
        print(f"{name:18} {seconds:8.2f} {seconds / medians['curl -o + unzip']:9.2f} "
              f"{seconds / medians['curl -o + bsdtar']:10.2f} {launcher_peak or float('nan'):13.0f} {tree:9.0f} "
              f"{idle or float('nan'):9.0f} {files:7} {total / 1e6:7.0f}")
    ours = rows["launcher install"]
    phases = {name: statistics.median(r["phases"][name] for r in ours) for name in ours[0]["phases"]}
    print("launcher phases (s): " + ", ".join(f"{name} {value:.2f}" for name, value in phases.items()))
    fetches = [r["download"] for name in ("curl -o + unzip", "curl -o + bsdtar") for r in rows[name]]
    print(f"curl -o alone (s): {statistics.median(fetches):.2f}")
    rise = max(r["tree_kib"] - r["idle_kib"] for r in ours) / 1024
    print()
    print(f"launcher install: {medians['launcher install'] / medians['curl -o + unzip']:.2f}x curl+unzip "
          f"(goal <= {GOAL_UNZIP}), {medians['launcher install'] / medians['curl -o + bsdtar']:.2f}x curl+bsdtar "
          f"(goal <= {GOAL_BSDTAR}); process tree {rise:.0f} MiB above idle (goal <= {GOAL_TREE_MIB})")
    if len({r["files"] for results in rows.values() for r in results}) > 1:
        print("WARNING: the unpacked trees differ in file count or size")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as err:
        print(f"benchmark could not run: {err}")
        sys.exit(0)
