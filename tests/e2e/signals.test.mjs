// Ending on a signal (SIGTERM at logout, SIGINT from a terminal's Ctrl+C,
// SIGHUP when the terminal goes) goes the way of the tray's quit item: status
// 0, and nothing the launcher made outside itself stays behind, neither its
// page-lane folder nor its tray icon's folder.
import assert from "node:assert/strict";
import { mkdir, readdir } from "node:fs/promises";
import path from "node:path";
import { afterEach, beforeEach, test } from "node:test";

import { Launcher, makeSandbox, startTrayHost, until } from "./launcher.mjs";

let sandbox;
let launcher;
let host;

beforeEach(async () => {
  sandbox = await makeSandbox();
});

afterEach(async () => {
  await launcher?.stop();
  await host?.stop();
  launcher = host = undefined;
  await sandbox.remove();
});

test("SIGTERM, SIGINT and SIGHUP end the launcher with status 0 and its clean-ups run", async () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    const runtime = path.join(sandbox.root, `run-${signal}`);
    await mkdir(runtime, { mode: 0o700 });
    const leftovers = async () => [
      ...(await readdir(runtime)).filter((name) => name.startsWith("halvet-page-lane-")),
      ...(await readdir(sandbox.tmp)).filter((name) => name.startsWith("halvet-tray-")),
    ];
    host = await startTrayHost();
    launcher = Launcher.start({ sandbox, env: { DBUS_SESSION_BUS_ADDRESS: host.bus, XDG_RUNTIME_DIR: runtime } });
    await launcher.window();
    await host.registered();
    await until(`${signal}: the page-lane and icon folders`, 20_000, async () => (await leftovers()).length === 2);

    process.kill(launcher.pid, signal);
    const { code, signal: endedBy, stderr } = await launcher.wait();
    assert.deepEqual([code, endedBy], [0, null], `${signal}: ${stderr}`);
    assert.deepEqual(await leftovers(), [], signal);
    await host.stop();
    launcher = host = undefined;
  }
});
