// The launcher's own update, started from the tray item as a user would,
// against the publisher stand-in, with every dialog answered from the
// keyboard. Each launcher runs from a copy of the test build in its sandbox,
// so an installed update never replaces the build tree's program. The
// offered package is that program with its version changed to 2.1.0.
import assert from "node:assert/strict";
import { chmod, copyFile, mkdir, readFile, readdir, readlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import {
  Launcher,
  Session,
  answerDialog,
  binaries,
  freePort,
  makeSandbox,
  recordedDialogs,
  startStandIn,
  startTrayHost,
  until,
  writeConfig,
} from "./launcher.mjs";

const CHECK_ITEM = "click Check halvet updates";
const QUESTION = { title: "Update", message: "New version available (2.1.0). Install now?", kind: "info" };
const UPDATING = { title: "Warning", message: "Updating, please wait. The application will be restarted.", kind: "info" };
const CANCELLED = { title: "Info", message: "Update cancelled", kind: "info" };
const FAILED = { title: "Error", message: "Failed to check for updates.", kind: "error" };

let packageFolder;
let nextPackage;
let standIn;
let sandbox;
let host;
let launcher;
let program;

before(async () => {
  // The test build with its one version text changed: a launcher that
  // answers 2.1.0.
  const original = await readFile(binaries.automation);
  const at = original.indexOf(Buffer.from("Tovrel Halvet\u00002.0.2\u0000"));
  assert.ok(at >= 0, "the version text is in the program");
  const patched = Buffer.from(original);
  patched.write("2.1.0", at + "Tovrel Halvet\u0000".length, "latin1");
  const sandboxForPackage = await makeSandbox();
  packageFolder = sandboxForPackage;
  nextPackage = path.join(sandboxForPackage.root, "tovrel-halvet-2.1.0");
  await writeFile(nextPackage, patched, { mode: 0o755 });
  standIn = await startStandIn({ args: ["--launcher-package", nextPackage] });
});

after(async () => {
  await standIn?.stop();
  await packageFolder?.remove();
});

beforeEach(async () => {
  sandbox = await makeSandbox();
  await standIn.control({ action: "reset" });
});

// Ends the launchers and the tray host of a case, and drops its sandbox.
async function tearDown() {
  await endRestarted();
  await launcher?.stop();
  await host?.stop();
  launcher = host = program = undefined;
  await sandbox.remove();
}

// The next case of a test, in a sandbox of its own.
async function startOver() {
  await tearDown();
  sandbox = await makeSandbox();
}

afterEach(tearDown);

// A case that fails says what its launchers wrote (the first one's and the
// restarted one's output alike), which names what went wrong in them.
function withOutput(body) {
  return async () => {
    try {
      await body();
    } catch (error) {
      const output = await readFile(path.join(sandbox.root, "launcher.log"), "utf8").catch(() => "(none)");
      error.message += "\nthe launchers' output:\n" + output;
      throw error;
    }
  };
}

// A restarted launcher is nobody's child here: it is found by its program.
// It goes first, so that the first launcher's tree ends on its own. The
// next case starts only once it has gone: until then it may still hold
// what the next launcher's single-instance checks look for. Its program's
// link in /proc goes as soon as it starts to end, before it lets go of its
// sockets, so it counts as gone only once its process has.
async function endRestarted() {
  const others = async () =>
    (await processesOf(program)).filter((pid) => !(pid === launcher?.pid && launcher.child.exitCode === null));
  const ending = new Set();
  await until("the restarted launcher's end", 60_000, async () => {
    for (const pid of await others()) {
      ending.add(pid);
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // gone meanwhile
      }
    }
    for (const pid of ending) if (await isRunning(pid)) return false;
    return true;
  });
}

// Whether process `pid` still runs. Its main thread shows as a zombie while
// the other threads are still ending, with the sockets open; once it is
// the last one left, everything has gone.
async function isRunning(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    // pid (comm) state ...; comm may hold spaces and parentheses.
    if (!"ZX".includes(stat[stat.lastIndexOf(")") + 2])) return true;
    return (await readdir(`/proc/${pid}/task`)).length > 1;
  } catch {
    return false; // reaped
  }
}

// Process ids of the processes running `file`.
async function processesOf(file) {
  if (!file) return [];
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = (await readlink(`/proc/${entry}/exe`)).replace(/ \(deleted\)$/, "");
      if (exe === file) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// A copy of the test build in the sandbox, started with `settings` on a
// desktop with a tray, its inspector open at `inspector`.
async function startCopy(settings) {
  host = await startTrayHost();
  await writeConfig(sandbox, { settings: { locale: "en", ...settings }, lastGame: null, installedGames: {} });
  program = path.join(sandbox.root, "bin", "tovrel-halvet");
  await mkdir(path.dirname(program));
  await copyFile(binaries.automation, program);
  await chmod(program, 0o755);
  const inspector = `127.0.0.1:${await freePort()}`;
  launcher = Launcher.start({
    binary: program,
    sandbox,
    env: { DBUS_SESSION_BUS_ADDRESS: host.bus, WEBKIT_INSPECTOR_SERVER: inspector },
    output: path.join(sandbox.root, "launcher.log"),
  });
  await launcher.window();
  await host.registered();
  await sleep(1000); // the start sequence's last step after the tray
  return { before: await readFile(program), inspector };
}

// Answers the dialogs titled `answers` ([title, keys] pairs) in order.
async function answer(...answers) {
  for (const [title, keys] of answers) await answerDialog(launcher.pid, title, keys);
}

async function assertNoRestart(before) {
  await sleep(2000);
  assert.equal(launcher.child.exitCode, null, "the launcher still runs");
  assert.equal(host.registrations(), 1, "no second launcher came up");
  assert.ok((await readFile(program)).equals(before), "the program is unchanged byte for byte");
}

// The update was installed over the copy and the launcher came back as 2.1.0.
async function assertRestartedAsNewVersion(inspector) {
  const { code } = await until("the old launcher's exit", 60_000, () =>
    launcher.child.exitCode === null ? undefined : { code: launcher.child.exitCode },
  );
  assert.equal(code, 0);
  assert.ok((await readFile(program)).equals(await readFile(nextPackage)), "the package is installed");
  await host.registered(60_000, 2); // the new launcher's tray icon
  const session = await Session.attach({ sandbox, inspector });
  try {
    await session.reachPage();
    assert.equal(await session.invoke("plugin:app|version"), "2.1.0");
  } finally {
    await session.stop();
  }
}

test("an offered update, accepted, is installed and the launcher restarts as the new version", withOutput(async () => {
  const { inspector } = await startCopy({ askForUpdate: true });
  await host.command(CHECK_ITEM);
  await answer(["Update", "alt+y"], ["Warning", "alt+o"]);
  await assertRestartedAsNewVersion(inspector);
  assert.deepEqual(await recordedDialogs(sandbox), [QUESTION, UPDATING]);
}));

test("without askForUpdate, false or absent, the update installs with no question", withOutput(async () => {
  for (const settings of [{ askForUpdate: false }, {}]) {
    const { inspector } = await startCopy(settings);
    await host.command(CHECK_ITEM);
    await answer(["Warning", "alt+o"]);
    await assertRestartedAsNewVersion(inspector);
    assert.deepEqual(await recordedDialogs(sandbox), [UPDATING], JSON.stringify(settings));
    await startOver();
  }
}));

test("answering No cancels, and nothing changes", withOutput(async () => {
  const { before } = await startCopy({ askForUpdate: true });
  await host.command(CHECK_ITEM);
  await answer(["Update", "alt+n"], ["Info", "alt+o"]);
  await assertNoRestart(before);
  assert.deepEqual(await recordedDialogs(sandbox), [QUESTION, CANCELLED]);
}));

test("a package that fails its check is never installed, and the launcher stays", withOutput(async () => {
  // The other ways a package fails (another key, no key, a cut-off
  // download) are the updater's own tests (tests/shell/logic/updater_test.cpp).
  const faults = [
    ["a tampered package", { action: "update", signature: "tampered" }],
    ["a cut-off download", { action: "fault", path: "/halvet/updates/*", cut_after: 100_000 }],
  ];
  for (const [name, fault] of faults) {
    await standIn.control({ action: "reset" });
    await standIn.control(fault);
    const { before } = await startCopy({ askForUpdate: false });
    await host.command(CHECK_ITEM);
    await answer(["Warning", "alt+o"], ["Error", "alt+o"]);
    await assertNoRestart(before);
    assert.deepEqual(await recordedDialogs(sandbox), [UPDATING, FAILED], name);
    await startOver();
  }
}));

test("a manifest that is not JSON, or nested 300,000 levels deep, fails the check and the launcher answers", withOutput(async () => {
  const levels = 300_000;
  const manifests = [
    ["not JSON", "not json"],
    [
      "nested 300,000 levels deep",
      '{"version": "2.1.0", "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": "S", "extra": ' +
        "[".repeat(levels) +
        "]".repeat(levels) +
        "}}}",
    ],
  ];
  for (const [name, body] of manifests) {
    await standIn.control({ action: "reset" });
    for (const path of ["/halvet/manifest.json", "/backup/tovrel-halvet/manifest.json"])
      await standIn.control({ action: "fault", path, body });
    const { before, inspector } = await startCopy({ askForUpdate: true });
    await host.command(CHECK_ITEM);
    await answer(["Error", "alt+o"]);
    await assertNoRestart(before);
    assert.deepEqual(await recordedDialogs(sandbox), [FAILED], name);
    const session = await Session.attach({ sandbox, inspector });
    try {
      await session.reachPage();
      assert.equal(await session.invoke("plugin:app|version"), "2.0.2", name);
    } finally {
      await session.stop();
    }
    await startOver();
  }
}));
