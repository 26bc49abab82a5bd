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
- bridge_bench gap: a call with 100 MB of JSON arguments, by the page lane
  and by the bridge scheme, refused for its size, while small calls go on:
  the main loop's longest gap meanwhile (how long the window could not
  answer) and the slowest small call.

Each is run --runs times (3), interleaved; the table shows the median and the
ratio to curl. Needs a display (run under xvfb-run). Prints figures only;
gates nothing and exits 0 unless it cannot run at all.

    python3 bench/bridge_bench.py [--size BYTES] [--runs N] [--plain]
        [--bench PATH] [--work DIR]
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


def run_bench(bench, args, env):
    done = subprocess.run([str(bench), *args], capture_output=True, text=True, env=env, timeout=1800)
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
    options = parser.parse_args()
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
    gaps = {}
    load_before = os.getloadavg()
    try:
        for run in range(options.runs):
            print(f"run {run + 1} of {options.runs} ...", flush=True)
            rows.setdefault("curl -o", []).append(run_curl(url, ca, reference))
            rows.setdefault("launcher download", []).append(run_bench(options.bench, ["download", url, str(data_home)], env))
            if run == 0 and not same_file(reference, downloaded):
                print("warning: the launcher's file differs from curl's", flush=True)
            for mode in ("read", "write", "roundtrip"):
                rows.setdefault(f"bridge {mode}", []).append(
                    run_bench(options.bench, [mode, str(min(options.size, 1 << 30)), str(CHUNK)], env))
            small.append(run_bench(options.bench, ["calls", str(SMALL_CALLS)], env))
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
    # The bridge's figures depend on the web engine's IPC (see
    # platform/shell/core/reply_stream.cpp): say which WebKitGTK they were taken on.
    webkit = sorted({r["webkitgtk"] for results in rows.values() for r in results if "webkitgtk" in r})
    print(f"WebKitGTK {', '.join(webkit) or 'unknown'} (the library the benchmark ran with)")
    print(f"{options.size / 1e6:.0f} MB over {'HTTP' if options.plain else 'HTTPS'} on loopback, "
          f"median of {options.runs}; memory is the peak resident set (launcher / whole process tree)")
    print(f"{'':20} {'seconds':>8} {'MB/s':>8} {'vs curl':>8} {'launcher MiB':>13} {'tree MiB':>9} {'calls':>7}")
    curl_speed = statistics.median(r["bytes"] / r["seconds"] for r in rows["curl -o"])
    for name, results in rows.items():
        seconds = statistics.median(r["seconds"] for r in results)
        speed = statistics.median(r["bytes"] / r["seconds"] for r in results)
        launcher = max(r.get("peak_rss_launcher_kib", 0) for r in results) / 1024
        tree = max(r["peak_rss_tree_kib"] for r in results) / 1024
        calls = results[0].get("calls", "")
        launcher_text = f"{launcher:.0f}" if launcher else "-"
        print(f"{name:20} {seconds:8.2f} {speed / 1e6:8.1f} {speed / curl_speed:8.2f} "
              f"{launcher_text:>13} {tree:9.0f} {calls:>7}")
    per_call = statistics.median(r["seconds"] / r["calls"] for r in small)
    print(f"small calls, one at a time: {per_call * 1e3:.3f} ms per round trip ({SMALL_CALLS} native calls)")
    for road, results in gaps.items():
        name = "page lane" if road == "lane" else "bridge scheme"
        gap = statistics.median(r["main_loop_gap_ms"] for r in results)
        slowest = statistics.median(r["slowest_call_ms"] for r in results)
        calls = statistics.median(r["calls"] for r in results)
        outcome = "refused" if "too large" in results[0]["big"] else f"not refused: {results[0]['big']}"
        print(f"{GAP_ARGUMENTS / 1e6:.0f} MB argument by the {name} ({outcome}): main loop's longest gap "
              f"{gap:.0f} ms, slowest of {calls:.0f} small calls meanwhile {slowest:.0f} ms")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
