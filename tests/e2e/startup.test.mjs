// Start-up of the release program: the window "main" and the ends of the
// process.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import path from "node:path";
import { afterEach, beforeEach, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { Launcher, TITLE, assertLauncherWindow, makeSandbox, requestClose, until } from "./launcher.mjs";

const run = promisify(execFile);

async function xprop(...args) {
  return (await run("xprop", args, { timeout: 10_000 })).stdout;
}

let sandbox;
let launcher;

beforeEach(async () => {
  sandbox = await makeSandbox();
});

afterEach(async () => {
  await launcher?.stop();
  launcher = undefined;
  await sandbox.remove();
});

test("the window opens centred with its title and size, and closing it ends the process with 0", async () => {
  launcher = Launcher.start({ sandbox });
  const window = await launcher.window();
  await assertLauncherWindow(window);

  await requestClose(window);
  const { code, stderr } = await launcher.wait();
  assert.equal(code, 0, stderr);
});

test("the minimized flag changes nothing: a window manager shows the window, centred, at its size", async () => {
  // Minimising is the window manager's to carry out; without one, a request
  // to minimise would go unseen. This test's display is its own (isolated.sh).
  const windowManager = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  try {
    await until("the window manager", 20_000, async () =>
      /window id # 0x/.test(await xprop("-root", "_NET_SUPPORTING_WM_CHECK").catch(() => "")),
    );
    launcher = Launcher.start({ sandbox, args: ["--minimized"] });
    // Any window of the launcher by its title, shown or not: one that starts
    // minimised is never viewable.
    const window = await until("the launcher's window", 60_000, async () => {
      const found = await run("xdotool", ["search", "--all", "--pid", String(launcher.pid), "--name", `^${TITLE}$`], {
        timeout: 10_000,
      }).then(({ stdout }) => stdout.split(/\s+/).filter(Boolean), () => []);
      return found[0];
    });
    const managed = async () => ({
      wmState: /window state: (\w+)/.exec(await xprop("-id", window, "WM_STATE"))?.[1],
      netWmState: (await xprop("-id", window, "_NET_WM_STATE")).includes("_NET_WM_STATE_HIDDEN") ? "hidden" : "shown",
      mapState: /Map State: (\w+)/.exec((await run("xwininfo", ["-id", window])).stdout)[1],
    });
    await until("the window manager's state for the window", 20_000, async () => (await managed()).wmState);
    // A launcher that minimised itself a moment after showing the window
    // would do so within this.
    await sleep(2000);
    assert.deepEqual(await managed(), { wmState: "Normal", netWmState: "shown", mapState: "IsViewable" });
    await assertLauncherWindow(window);
  } finally {
    windowManager.kill();
  }
});

test("a facility that fails to set up ends start-up with 101, naming it", async () => {
  // The single-window guard cannot write its PID file into a temporary
  // folder that does not exist.
  launcher = Launcher.start({ sandbox, env: { TMPDIR: path.join(sandbox.root, "missing") } });
  const { code, stderr } = await launcher.wait();
  assert.equal(code, 101);
  assert.match(stderr, /error while running vesko application/);
  assert.match(stderr, /single-window/);
  assert.match(stderr, /No such file or directory \(os error 2\)/);
});
