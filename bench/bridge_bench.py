#!/usr/bin/env python3
"""Times a download through the command bridge against curl -o.

Serves a body of --size bytes (1 GB by default) from the test HTTPS server
(tests/support/https_server.py, loopback, a test CA made at start), then:

- curl -o FILE: the reference, with its peak memory from /usr/bin/time;
- bridge_bench download: the install's road in the launcher's window
  (fetch, fetch_send, then fetch_read_body and fs write per part, the next
  part asked for while the last is written), with the peak memory of the
  launcher and of its whole process tree;
- bridge_bench read / write / roundtrip: the bridge alone, native to page,
  page to native and both, in 4 MiB replies and requests, no network or disk;
- bridge_bench calls: small native calls one after another, each awaited
  before the next is sent: the round trip of a small call that the main
  thread answers;
- bridge_bench beside: the same kind of calls (and an fs exists) while one
  slow call is under way on the page lane, a listing of 100,000 entries,
  then 16 MiB of JSON arguments to decode for fs exists and for a native
  command: how long the slow call holds the quick ones (each kind's first
  round trip, then the median and slowest of those answered while the slow
  call ran, and a native call's once the slow one answered);
- bridge_bench burst: memory-heavy calls all sent at once: 40 listings of
  100,000 entries, a dozen fs exists and a dozen native calls with 16 MiB of
  JSON arguments each: how long until all answered, and the launcher's peak
  memory above its idle figure;
- bridge_bench gap: a call with 100 MB of JSON arguments, by the page lane
  and by the bridge scheme, refused for its size, while small calls go on:
  the main loop's longest gap meanwhile (how long the window could not
  answer) and the slowest small call.

Each is run --runs times (3), interleaved; the table shows the median and the
ratio to curl. Needs a display (run under xvfb-run). Prints figures only;
gates nothing and exits 0 unless it cannot run at all.

    python3 bench/bridge_bench.py [--size BYTES] [--runs N] [--plain]
        [--bench PATH] [--work DIR] [--only PART,...]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHUNK = 4 << 20
SMALL_CALLS = 5000
GAP_ARGUMENTS = 100_000_000
LISTED_ENTRIES = 100_000
PARTS = ("download", "transport", "calls", "beside", "burst", "gap")


def start_server(folder, plain):
    args = [sys.executable, str(ROOT / "tests/support/https_server.py"), str(folder)]
    if plain:
        args.append("--plain")
    server = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    ready = json.loads(server.stdout.readline())
    scheme = "http" if plain else "https"
    return server, f"{scheme}://127.0.0.1:{ready['port']}", ready["ca"]


def run_curl(url, ca, out):
    args = ["/usr/bin/time", "-f", "%M", "curl", "-sS", "--fail", "-o", str(out), url]
    if ca:
        args[4:4] = ["--cacert", ca]
    started = time.perf_counter()
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "bytes": out.stat().st_size, "peak_rss_tree_kib": int(done.stderr.split()[-1])}


def run_bench(bench, args, env, timeout=1800):
    done = subprocess.run([str(bench), *args], capture_output=True, text=True, env=env, timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"bridge_bench {' '.join(args)} printed nothing: {done.stderr[-2000:]}")
    result = json.loads(lines[-1])
    if "error" in result:
        raise RuntimeError(f"bridge_bench {' '.join(args)}: {result['error']}")
    return result


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(1 << 22), y.read(1 << 22)
            if p != q:
                return False
            if not p:
                return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1_000_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--bench", type=Path, default=ROOT / "build/bench/bridge_bench")
    parser.add_argument("--work", type=Path, default=None)
    parser.add_argument("--only", default=",".join(PARTS), help=f"parts to run, of {','.join(PARTS)}")
    options = parser.parse_args()
    parts = set(options.only.split(","))
    if not parts <= set(PARTS):
        sys.exit(f"--only takes parts of {','.join(PARTS)}")
    if not options.bench.exists():
        sys.exit(f"no {options.bench}; build it with: ninja -C build bridge_bench")

    work = Path(options.work or tempfile.mkdtemp(prefix="halvet-bridge-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    server, origin, ca = start_server(work / "server", options.plain)
    url = f"{origin}/bytes/{options.size}"
    env = dict(os.environ)
    if ca:
        env["CURL_CA_BUNDLE"] = ca
    data_home = work / "data"
    downloaded = data_home / "com.tovrel.halvet" / "download.bin"
    reference = work / "curl.bin"

    rows = {}
    small = []
    beside = []
    bursts = []
    gaps = {}
    load_before = os.getloadavg()
    try:
        for run in range(options.runs):
            print(f"run {run + 1} of {options.runs} ...", flush=True)
            if "download" in parts:
                rows.setdefault("curl -o", []).append(run_curl(url, ca, reference))
                rows.setdefault("launcher download", []).append(
                    run_bench(options.bench, ["download", url, str(data_home)], env))
                if run == 0 and not same_file(reference, downloaded):
                    print("warning: the launcher's file differs from curl's", flush=True)
            if "transport" in parts:
                for mode in ("read", "write", "roundtrip"):
                    rows.setdefault(f"bridge {mode}", []).append(
                        run_bench(options.bench, [mode, str(min(options.size, 1 << 30)), str(CHUNK)], env))
            if "calls" in parts:
                small.append(run_bench(options.bench, ["calls", str(SMALL_CALLS)], env))
            if "beside" in parts:
                beside.append(run_bench(options.bench, ["beside", str(LISTED_ENTRIES), str(data_home)], env))
            if "burst" in parts:
                bursts.append(run_bench(options.bench, ["burst", str(LISTED_ENTRIES), str(data_home)], env))
            if "gap" in parts:
                for road in ("lane", "scheme"):
                    gaps.setdefault(road, []).append(run_bench(options.bench, ["gap", str(GAP_ARGUMENTS), road], env))
            downloaded.unlink(missing_ok=True)
            reference.unlink(missing_ok=True)
    finally:
        server.terminate()
        server.wait()
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)

    print()
    if rows:
        print_rows(rows, options)
    if small:
        per_call = statistics.median(r["seconds"] / r["calls"] for r in small)
        print(f"small calls, one at a time: {per_call * 1e3:.3f} ms per round trip ({SMALL_CALLS} native calls)")
    if beside:
        print_beside(beside)
    if bursts:
        print_bursts(bursts)
    for road, results in gaps.items():
        name = "page lane" if road == "lane" else "bridge scheme"
        gap = statistics.median(r["main_loop_gap_ms"] for r in results)
        slowest = statistics.median(r["slowest_call_ms"] for r in results)
        calls = statistics.median(r["calls"] for r in results)
        outcome = "refused" if "too large" in results[0]["big"] else f"not refused: {results[0]['big']}"
        print(f"{GAP_ARGUMENTS / 1e6:.0f} MB argument by the {name} ({outcome}): main loop's longest gap "
              f"{gap:.0f} ms, slowest of {calls:.0f} small calls meanwhile {slowest:.0f} ms")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f}")


def print_beside(results):
    # Each figure is the median over the runs of that run's own figure.
    def median(phase, *keys):
        values = []
        for r in results:
            value = r[phase]
            for key in keys:
                value = value[key]
            if value is not None:
                values.append(value)
        return statistics.median(values) if values else None

    def ms(value, width):
        return f"{value:{width}.1f}" if value is not None else f"{'-':>{width}}"

    arguments = f"{statistics.median(r['argument_bytes'] for r in results) / (1 << 20):.1f} MiB of JSON arguments"
    print(f"quick calls beside one slow call on the page lane, median of {len(results)} run(s), in ms: each kind's "
          "first round trip, then the median and slowest of those that answered while the slow one ran, and a "
          "native call's once the slow one answered")
    for phase, what in (("listing", f"read_dir of {LISTED_ENTRIES:,} entries"),
                        ("decode", f"fs exists with {arguments}"),
                        ("decode_main", f"a native command with {arguments}")):
        print(f"  beside {what}, which took {median(phase, 'slow_ms'):.0f} ms "
              f"(a native call after it: {median(phase, 'after_ms'):.1f})")
        for kind, label in (("main", "native call (main thread)"), ("fs", "fs exists")):
            print(f"    {label:27} first {ms(median(phase, kind, 'first'), 7)}  median {ms(median(phase, kind, 'median'), 6)}"
                  f"  slowest {ms(median(phase, kind, 'max'), 7)}  ({median(phase, kind, 'count'):.0f} calls)")
    if all("behind_large" in r for r in results):
        print(f"  a native call sent right after one with 70 KB of arguments, beside a read_dir of {LISTED_ENTRIES:,} "
              f"entries (sent 50 ms before, took {median('behind_large', 'listing_ms'):.0f}): the large one answered "
              f"in {median('behind_large', 'large_ms'):.0f}, the quick one in {median('behind_large', 'quick_ms'):.0f}")


def print_bursts(results):
    idle = statistics.median(r["idle_kib"] for r in results) / 1024
    print(f"memory-heavy calls sent all at once, median of {len(results)} run(s); the launcher idle at {idle:.0f} MiB")
    for phase, what in (("listings", f"read_dir of {LISTED_ENTRIES:,} entries"),
                        ("file_arguments", "fs exists with 16 MiB of JSON arguments"),
                        ("native_arguments", "native command with 16 MiB of JSON arguments")):
        count = results[0][phase]["count"]
        seconds = statistics.median(r[phase]["seconds"] for r in results)
        above = statistics.median(r[phase]["peak_kib"] - r["idle_kib"] for r in results) / 1024
        failures = max(r[phase]["failures"] for r in results)
        answered = "all answered" if not failures else f"{failures} failed: {results[0][phase]['failed']}"
        print(f"  {count:3} x {what:46} {seconds:6.1f} s, launcher peak {above:5.0f} MiB above idle ({answered})")


def print_rows(rows, options):
    # The bridge's figures depend on the web engine's IPC (see
    # platform/shell/core/reply_stream.cpp): say which WebKitGTK they were taken on.
    webkit = sorted({r["webkitgtk"] for results in rows.values() for r in results if "webkitgtk" in r})
    print(f"WebKitGTK {', '.join(webkit) or 'unknown'} (the library the benchmark ran with)")
    print(f"{options.size / 1e6:.0f} MB over {'HTTP' if options.plain else 'HTTPS'} on loopback, "
          f"median of {options.runs}; memory is the peak resident set (launcher / whole process tree)")
    print(f"{'':20} {'seconds':>8} {'MB/s':>8} {'vs curl':>8} {'launcher MiB':>13} {'tree MiB':>9} {'calls':>7}")
    curl_speed = statistics.median(r["bytes"] / r["seconds"] for r in rows["curl -o"]) if "curl -o" in rows else 0
    for name, results in rows.items():
        seconds = statistics.median(r["seconds"] for r in results)
        speed = statistics.median(r["bytes"] / r["seconds"] for r in results)
        launcher = max(r.get("peak_rss_launcher_kib", 0) for r in results) / 1024
        tree = max(r["peak_rss_tree_kib"] for r in results) / 1024
        calls = results[0].get("calls", "")
        launcher_text = f"{launcher:.0f}" if launcher else "-"
        ratio = f"{speed / curl_speed:8.2f}" if curl_speed else f"{'-':>8}"
        print(f"{name:20} {seconds:8.2f} {speed / 1e6:8.1f} {ratio} "
              f"{launcher_text:>13} {tree:9.0f} {calls:>7}")


if __name__ == "__main__":
    main()
