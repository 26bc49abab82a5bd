#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first painted screen, and the
resident memory of an idle launcher with all its processes, beside the same
figures for two floors: a plain WebKitGTK window showing an empty page, and
one showing the launcher's built interface without the shell.

    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVET_AUTOMATION=ON
    ninja -C build tovrel-halvet tovrel-halvet-automation empty_page plain_ui
    python3 bench/startup_bench.py        # --build DIR, --runs N, --idle SECONDS

See bench/README.md for what is measured and how. Prints only; exits 0.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MARK = "halvet-first-paint "
TITLE = "Tovrel Halvet"
GOAL_START = 1.2
GOAL_MEMORY = 1.15
# Against the same interface without the shell: the shell's own share.
GOAL_SHELL_START = 1.05


def reexec_if_needed():
    """Runs under a virtual display of its own and in a network namespace of
    its own (the launcher's single-window guard and its abstract socket)."""
    if not os.environ.get("HALVET_BENCH_DISPLAY"):
        os.environ["HALVET_BENCH_DISPLAY"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable, *sys.argv])
    if not os.environ.get("HALVET_BENCH_ISOLATED"):
        os.environ["HALVET_BENCH_ISOLATED"] = "1"
        isolated = str(ROOT / "tests" / "e2e" / "isolated.sh")
        os.execvp(isolated, [isolated, sys.executable, *sys.argv])


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def field_kib(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(pid):
    """RSS and PSS in KiB summed over the process and its descendants, and
    how many processes that is."""
    pids = descendants(pid)
    rss = sum(field_kib(f"/proc/{p}/status", "VmRSS") for p in pids)
    pss = sum(field_kib(f"/proc/{p}/smaps_rollup", "Pss") for p in pids)
    return rss, pss, len(pids)


def window_shown(process, timeout):
    # Asked again and again rather than with --sync: a search fails outright
    # when a window it looks at goes away meanwhile.
    deadline = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < deadline:
        # A search can also hang while windows come and go: bounded, then asked again.
        try:
            done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid),
                                   "--name", f"^{TITLE}$"], capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            continue
        if done.returncode == 0:
            return True
        time.sleep(0.05)
    return False


def one_run(program, idle, timeout=120):
    """Starts the program in a fresh HOME, XDG_DATA_HOME and TMPDIR; returns
    seconds to the first paint (None when the program does not mark it) and
    the memory figures after `idle` seconds."""
    root = Path(tempfile.mkdtemp(prefix="halvet-bench-"))
    env = dict(os.environ, NO_AT_BRIDGE="1", HALVET_PAINT_MARK="1")
    for name, var in (("home", "HOME"), ("data", "XDG_DATA_HOME"), ("tmp", "TMPDIR")):
        (root / name).mkdir()
        env[var] = str(root / name)
    # No session bus, and none that dbus-launch (dbus-x11) would start on
    # the display for a program that finds no address.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    log = root / "stderr"
    try:
        with open(log, "wb") as err:
            started = time.monotonic()
            process = subprocess.Popen([program["path"]], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        try:
            first_paint = None
            if program["marks"]:
                deadline = started + timeout
                while first_paint is None:
                    for line in log.read_text(errors="replace").splitlines():
                        if line.startswith(MARK):
                            first_paint = float(line[len(MARK):]) - started
                    if process.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError(f"{program['name']}: no first paint\n{log.read_text(errors='replace')}")
                    time.sleep(0.01)
            elif not window_shown(process, timeout):
                raise RuntimeError(f"{program['name']}: no window\n{log.read_text(errors='replace')}")
            time.sleep(idle)
            return first_paint, tree_memory(process.pid)
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build tree with HALVET_AUTOMATION=ON")
    parser.add_argument("--runs", type=int, default=7, help="runs of each program (default 7)")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after start before memory is read")
    args = parser.parse_args()
    build = Path(args.build)
    programs = [
        {"name": "empty WebKitGTK page (floor)", "path": build / "bench" / "empty_page", "marks": True},
        {"name": "interface, no shell (floor)", "path": build / "bench" / "plain_ui", "marks": True},
        {"name": "launcher, test build", "path": build / "tovrel-halvet-automation", "marks": True},
        {"name": "launcher, release program", "path": build / "src" / "tovrel-halvet", "marks": False},
    ]
    missing = [str(p["path"]) for p in programs if not p["path"].exists()]
    if missing:
        sys.exit("not built: " + ", ".join(missing) + "\n(configure with -DHALVET_AUTOMATION=ON and build "
                 "tovrel-halvet, tovrel-halvet-automation, empty_page and plain_ui)")
    reexec_if_needed()
    load_before = os.getloadavg()

    results = {p["name"]: {"start": [], "rss": [], "pss": [], "procs": []} for p in programs}
    for run in range(args.runs):
        for program in programs:  # interleaved, so that a slow spell of the machine hits all alike
            first_paint, (rss, pss, procs) = one_run(program, args.idle)
            figures = results[program["name"]]
            if first_paint is not None:
                figures["start"].append(first_paint)
            figures["rss"].append(rss / 1024)
            figures["pss"].append(pss / 1024)
            figures["procs"].append(procs)
        print(f"run {run + 1}/{args.runs} done", file=sys.stderr, flush=True)

    print(f"Start-up and idle memory: {args.runs} runs each, interleaved; median [min-max]; "
          f"memory {args.idle:g} s after start, summed over the process and its children")
    print(f"{'program':<32} {'first paint (s)':<22} {'RSS (MiB)':<22} {'PSS (MiB)':<22} processes")
    for program in programs:
        figures = results[program["name"]]
        cells = []
        for key, fmt in (("start", "{:.3f}"), ("rss", "{:.1f}"), ("pss", "{:.1f}")):
            if figures[key]:
                median, low, high = summary(figures[key])
                cells.append(f"{fmt.format(median)} [{fmt.format(low)}-{fmt.format(high)}]")
            else:
                cells.append("-")
        print(f"{program['name']:<32} {cells[0]:<22} {cells[1]:<22} {cells[2]:<22} {max(figures['procs'])}")

    def mid(name, key):
        return statistics.median(results[name][key])

    empty, interface = programs[0]["name"], programs[1]["name"]
    print()
    print(f"{interface} / empty page: start {mid(interface, 'start') / mid(empty, 'start'):.2f}, "
          f"RSS {mid(interface, 'rss') / mid(empty, 'rss'):.2f}")
    for program in programs[2:]:
        name, figures = program["name"], results[program["name"]]
        parts = []
        if figures["start"]:
            parts.append(f"start {mid(name, 'start') / mid(empty, 'start'):.2f} (goal <= {GOAL_START})")
        parts.append(f"RSS {mid(name, 'rss') / mid(empty, 'rss'):.2f} (goal <= {GOAL_MEMORY})")
        parts.append(f"PSS {mid(name, 'pss') / mid(empty, 'pss'):.2f}")
        print(f"{name} / empty page: " + ", ".join(parts))
        # The shell's own share: what the launcher adds to the same interface.
        parts = []
        if figures["start"]:
            share = mid(name, "start") - mid(interface, "start")
            parts.append(f"start {mid(name, 'start') / mid(interface, 'start'):.2f} (goal <= {GOAL_SHELL_START}), "
                         f"shell's share {share * 1000:+.0f} ms")
        share = mid(name, "rss") - mid(interface, "rss")
        parts.append(f"RSS {mid(name, 'rss') / mid(interface, 'rss'):.2f}, shell's share {share:+.1f} MiB")
        parts.append(f"PSS {mid(name, 'pss') / mid(interface, 'pss'):.2f}")
        print(f"{name} / interface without the shell: " + ", ".join(parts))
    loads = (" ".join(f"{x:.1f}" for x in load) for load in (load_before, os.getloadavg()))
    print("load average (1, 5, 15 min) before: {}; after: {}".format(*loads))
    return 0


if __name__ == "__main__":
    sys.exit(main())
