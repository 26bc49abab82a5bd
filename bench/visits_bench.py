#!/usr/bin/env python3
"""Memory over long use: a thousand and more tab visits in one window (Home
and Projects in turn, Settings every tenth), with the web processes' and the
launcher's memory every hundred visits.

The test build runs against the publisher stand-in (tools/standin), with a
settings file whose last game is installed, so Home shows its card and
fetches the catalogue and the news at each visit, and Projects the
catalogue. visits_bench.mjs drives the window over WebDriver, each visit
lasting at least --pace milliseconds; after each batch the page rests for
--settle seconds and the script reads, per process, the resident set
(VmRSS), the proportional set (Pss) and the private memory: the web
process, the network process, both together, and the launcher (with its
descriptors and threads); and, from the page, its element count, history
length and how many bridge callbacks it ever made.

Prints a table, one row per batch, and the growth per visit over the whole
run and over its second half; gates nothing and exits 0 unless it cannot run
at all. Runs under a display and a network namespace of its own (the test
build's stand-in port).

    cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVET_AUTOMATION=ON
    ninja -C build-test tovrel-halvet-automation
    (cd tests/e2e && npm ci)
    python3 bench/visits_bench.py      # --build DIR, --visits N, --every N, --drive page|webdriver,
                                       # --pace MS, --settle S, --env NAME=VALUE
"""

import argparse
import os
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools" / "standin"))

from startup_bench import descendants, field_kib, reexec_if_needed  # noqa: E402
from window_driver import WindowDriver  # noqa: E402

# /proc/PID/comm holds the first 15 bytes of a program's name.
KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def process_memory(pid):
    """RSS, PSS and private (unshared) memory of one process in KiB."""
    rollup = f"/proc/{pid}/smaps_rollup"
    private = field_kib(rollup, "Private_Clean") + field_kib(rollup, "Private_Dirty")
    return [field_kib(f"/proc/{pid}/status", "VmRSS"), field_kib(rollup, "Pss"), private]


def count_entries(folder):
    try:
        return len(os.listdir(folder))
    except OSError:
        return 0


def sample(launcher):
    """Memory of the launcher and of its web engine's processes (each kind
    summed, should there be more than one)."""
    figures = {"web": [0, 0, 0], "network": [0, 0, 0]}
    for pid in descendants(launcher)[1:]:
        try:
            comm = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        kind = KINDS.get(comm)
        if kind:
            figures[kind] = [a + b for a, b in zip(figures[kind], process_memory(pid))]
    figures["launcher"] = process_memory(launcher)
    figures["fds"] = count_entries(f"/proc/{launcher}/fd")
    figures["threads"] = field_kib(f"/proc/{launcher}/status", "Threads")
    return figures


def run(build, site, args):
    args_to_driver = ["--batch", str(args.every), "--drive", args.drive, "--pace", str(args.pace)]
    with WindowDriver("visits_bench.mjs", args_to_driver, build, site, args.env) as driver:
        ready = driver.receive()
        pid = ready["pid"]
        time.sleep(args.idle)
        rows = [{"visits": 0, "seconds": 0.0, "page": ready["page"], **sample(pid)}]
        print_row(rows[-1], header=True)
        while rows[-1]["visits"] < args.visits:
            driver.send("go")
            done = driver.receive()
            time.sleep(args.settle)
            rows.append({"visits": done["visits"], "seconds": done["seconds"], "page": done["page"], **sample(pid)})
            print_row(rows[-1])
        driver.stop()
        return rows


def mib(kib):
    return f"{kib / 1024:.1f}"


def print_row(row, header=False):
    if header:
        print(f"{'':12} | {'web process':^22} | {'network process':^15} | {'both':^15} | {'launcher':^24} | "
              f"{'page':^26}")
        print(f"{'visits':>6} {'s':>5} | {'RSS':>6} {'PSS':>6} {'priv':>6} | {'RSS':>7} {'PSS':>7} | "
              f"{'RSS':>7} {'PSS':>7} | {'RSS':>7} {'priv':>6} {'fds':>4} {'thr':>4} | "
              f"{'elements':>8} {'history':>7} {'callbk':>7}")
    web, net, own = row["web"], row["network"], row["launcher"]
    page = row["page"]
    print(f"{row['visits']:>6} {row['seconds']:>5.1f} | {mib(web[0]):>6} {mib(web[1]):>6} {mib(web[2]):>6} | "
          f"{mib(net[0]):>7} {mib(net[1]):>7} | {mib(web[0] + net[0]):>7} {mib(web[1] + net[1]):>7} | "
          f"{mib(own[0]):>7} {mib(own[2]):>6} {row['fds']:>4} {row['threads']:>4} | "
          f"{page['elements']:>8} {page['history']:>7} {page['callbacks']:>7}", flush=True)


def growth(rows, key, index):
    first, last = rows[0], rows[-1]
    visits = last["visits"] - first["visits"]
    if visits <= 0:
        return float("nan")
    return (last[key][index] - first[key][index]) / visits


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build-test", help="build tree with HALVET_AUTOMATION=ON")
    parser.add_argument("--visits", type=int, default=1000)
    parser.add_argument("--every", type=int, default=100, help="visits between two readings")
    parser.add_argument("--drive", choices=["page", "webdriver"], default="page",
                        help="tabs clicked by a script in the page, or through WebDriver (see bench/README.md)")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after the first screen before the first reading")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds after a batch before its reading")
    parser.add_argument("--pace", type=int, default=150, help="least milliseconds a visit lasts")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the launcher and its web engine (to diagnose)")
    args = parser.parse_args()
    try:
        args.env = dict(item.split("=", 1) for item in args.env)
    except ValueError:
        sys.exit("--env takes NAME=VALUE")
    build = args.build.resolve()
    if not (build / "tovrel-halvet-automation").exists():
        sys.exit(f"no {build / 'tovrel-halvet-automation'}; configure with -DHALVET_AUTOMATION=ON and build it")
    if not (ROOT / "tests" / "e2e" / "node_modules").is_dir():
        sys.exit('the WebDriver client is missing; run "npm ci" in tests/e2e')
    cache = (build / "CMakeCache.txt").read_text()
    site_line = re.search(r"^HALVET_PUBLISHER_SITE:STRING=(.*)$", cache, re.M)
    port = int(re.search(r":(\d+)", site_line.group(1)).group(1)) if site_line else 8443
    reexec_if_needed()

    import standin  # noqa: E402

    load_before = os.getloadavg()
    with standin.StandIn(build / "standin", port=port) as site:
        extra = "".join(f", {name}={value}" for name, value in args.env.items())
        print(f"{args.visits} visits (Home and Projects in turn, Settings every tenth), driven by "
              f"{args.drive}, each at least {args.pace} ms{extra}; memory in MiB {args.settle:g} s after each "
              f"batch; priv = private (unshared) memory")
        rows = run(build, site, args)
    load_after = os.getloadavg()

    half = [row for row in rows if row["visits"] >= rows[-1]["visits"] / 2]
    print()
    print("growth in KiB a visit, over the run and over its second half:")
    for name, key in (("web process", "web"), ("network process", "network"), ("launcher", "launcher")):
        print(f"  {name:16} RSS {growth(rows, key, 0):6.1f} {growth(half, key, 0):6.1f}   "
              f"private {growth(rows, key, 2):6.1f} {growth(half, key, 2):6.1f}")
    print(f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as err:
        print(f"benchmark could not run: {err}")
        sys.exit(0)
