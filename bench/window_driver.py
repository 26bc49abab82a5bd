"""The WebDriver side of a window benchmark: a Node script of bench/ that
starts the test build against the publisher stand-in, drives its window, and
speaks with the benchmark one JSON line at a time (a line from it is a
message, or {"error": ...}; a word to it is a line)."""

import json
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


class WindowDriver:
    def __init__(self, script, args, build, site, env=None):
        environment = dict(os.environ, HALVET_AUTOMATION_BINARY=str(build / "tovrel-halvet-automation"),
                           HALVET_STANDIN_BASE=site.base, HALVET_STANDIN_CA=str(site.ca_file))
        environment.update(env or {})
        self.process = subprocess.Popen(["node", str(ROOT / "bench" / script), *args], cwd=ROOT, env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def receive(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the WebDriver side ended early")
        message = json.loads(line)
        if "error" in message:
            raise RuntimeError(message["error"])
        return message

    def send(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Asks the script to end, and waits for it."""
        self.send("stop")
        self.process.wait(timeout=120)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
