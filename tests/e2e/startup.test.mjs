// Start-up of the release program: the window "main" and the ends of the
// process.
import assert from "node:assert/strict";
import path from "node:path";
import { afterEach, beforeEach, test } from "node:test";

import { Launcher, assertLauncherWindow, makeSandbox, requestClose, windowGeometry } from "./launcher.mjs";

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

test("the minimized flag changes nothing", async () => {
  launcher = Launcher.start({ sandbox, args: ["--minimized"] });
  const { width, height } = await windowGeometry(await launcher.window());
  assert.deepEqual({ width, height }, { width: 1000, height: 700 });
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
