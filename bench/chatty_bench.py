#!/usr/bin/env python3
"""A game that writes lines flat out, against the launcher's window.

Runs `bridge_bench chatty SECONDS DATA_HOME` --runs times: a game started as
the interface starts one (`run-unix`, a callback that only counts) runs
`yes` for --seconds. Prints, per run and as medians: the round trip of a
small call that the main thread answers, idle (before the game, the
reference) and while the game writes, with the ratio and the slowest group of 20; the
lines the page received per second; and the launcher's resident memory
before the game and at its peak. Needs a display (run under xvfb-run).
Prints figures only; gates nothing and exits 0 unless it cannot run at all.

    python3 bench/chatty_bench.py [--seconds S] [--runs N] [--bench PATH]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from bridge_bench import run_bench

ROOT = Path(__file__).resolve().parent.parent


def run_once(bench, seconds):
    work = Path(tempfile.mkdtemp(prefix="halvet-chatty-bench-"))
    try:
        return run_bench(bench, ["chatty", str(seconds), str(work)], dict(os.environ), timeout=seconds + 300)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--bench", type=Path, default=ROOT / "build/bench/bridge_bench")
    options = parser.parse_args()
    if not options.bench.exists():
        sys.exit(f"no {options.bench}; build it with: ninja -C build bridge_bench")

    load_before = os.getloadavg()
    results = []
    print(f"{'run':>4} {'idle call ms':>13} {'busy call ms':>13} {'ratio':>6} {'slowest ms':>11} "
          f"{'lines/s':>10} {'RSS before MiB':>15} {'peak MiB':>9}")
    for run in range(options.runs):
        r = run_once(options.bench, options.seconds)
        results.append(r)
        print(f"{run + 1:>4} {r['idle_call_ms']:13.3f} {r['busy_call_ms']:13.3f} "
              f"{r['busy_call_ms'] / r['idle_call_ms']:6.2f} {r['busy_call_max_ms']:11.1f} "
              f"{r['lines'] / r['seconds']:10.0f} {r['rss_before_kib'] / 1024:15.0f} "
              f"{r['peak_rss_launcher_kib'] / 1024:9.0f}", flush=True)
    idle = statistics.median(r["idle_call_ms"] for r in results)
    busy = statistics.median(r["busy_call_ms"] for r in results)
    rate = statistics.median(r["lines"] / r["seconds"] for r in results)
    growth = max(r["peak_rss_launcher_kib"] - r["rss_before_kib"] for r in results) / 1024
    print(f"median: a main-thread call takes {busy:.3f} ms while the game writes against {idle:.3f} ms idle "
          f"({busy / idle:.2f}x); {rate:.0f} lines/s reach the page; the launcher grew by {growth:.0f} MiB at most")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
