// Launches that meet on one session bus (the test runs under
// dbus-run-session): a later launch hands over to the running instance and
// ends silently; without the bus, or with a stranger holding the name, a
// launch goes on to the single-window guard; a restarted launcher waits for
// the old process. Later launches run on a terminal, where the guard would
// print its duplicate-launch notice, so that silence shows that the guard
// never ran.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { afterEach, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Launcher, NO_BUS, TITLE, makeSandbox, until } from "./launcher.mjs";

const BUS_NAME = "com.tovrel.halvet.SingleInstance";
const GUARD_NAME = "vesko-plugin-single-window-tovrel halvet";
const LATER_LAUNCH = 20_000; // ms: generous; a later launch takes well under a second

let sandbox;
const started = [];

function start(options) {
  const launcher = Launcher.start({ sandbox, ...options });
  started.push(launcher);
  return launcher;
}

afterEach(async () => {
  for (const launcher of started.splice(0)) await launcher.stop();
  await sandbox?.remove();
  sandbox = undefined;
});

// The guard's PID file: its text and when it was last written.
async function pidFile() {
  const file = path.join(sandbox.tmp, `${GUARD_NAME}.pid`);
  return { text: (await readFile(file, "utf8")).trim(), mtime: (await stat(file)).mtimeMs };
}

// The inode of the guard's listening socket (abstract names start with "@").
async function guardSocket() {
  for (const line of (await readFile("/proc/net/unix", "utf8")).split("\n").slice(1)) {
    // Num RefCount Protocol Flags Type St Inode Path; 00010000 marks a
    // listener, and the path runs to the end of the line.
    const fields = line.trim().match(/^(\S+\s+){3}(?<flags>\S+)\s+\S+\s+\S+\s+(?<inode>\S+)\s+(?<path>.*)$/);
    if (fields?.groups.path === `@${GUARD_NAME}` && fields.groups.flags === "00010000") return fields.groups.inode;
  }
  return undefined;
}

// Every visible window titled as the launcher's, whichever process owns it.
// The launchers' visible windows. A search fails now and then while other
// windows come and go on the display (a launcher's own short-lived ones),
// which says nothing of the launchers' windows, so a failed or empty search
// is asked again; one that finds windows is the answer.
function launcherWindows() {
  const search = () =>
    new Promise((resolve) =>
      execFile("xdotool", ["search", "--all", "--onlyvisible", "--name", `^${TITLE}$`], (error, stdout) =>
        resolve(error ? undefined : stdout.split(/\s+/).filter(Boolean)),
      ),
    );
  return until("the launchers' windows", 10_000, async () => {
    const found = await search();
    return found?.length ? found : undefined;
  });
}

test("a later launch on the same bus hands over and ends silently; the running instance keeps everything", async () => {
  sandbox = await makeSandbox({ sessionBus: true });
  const first = start({});
  await first.window();
  const before = { pidFile: await pidFile(), socket: await guardSocket() };
  assert.equal(before.pidFile.text, String(first.pid));
  assert.ok(before.socket, "the guard's socket");

  const later = start({ args: ["--minimized", "a b"], cwd: sandbox.home, terminal: true });
  const { code, stdout, stderr } = await later.wait(LATER_LAUNCH);
  assert.equal(code, 0, stderr);
  assert.equal(stdout + stderr, "");

  assert.equal(first.child.exitCode, null, "the running instance ended");
  assert.equal((await launcherWindows()).length, 1);
  assert.ok(await first.window(1000));
  assert.deepEqual({ pidFile: await pidFile(), socket: await guardSocket() }, before);
});

test("without a session bus, or with one that is not there, a later launch goes on to the guard", async () => {
  sandbox = await makeSandbox({ sessionBus: true });
  const first = start({});
  await first.window();
  // Had the later launch reached the running instance over the bus, it would
  // have ended silently; the guard's notice shows that the guard stopped it.
  // Without any address, a desktop's dbus-launch (dbus-x11) would start a
  // bus on the display; an address no program can use stands for none.
  for (const address of [NO_BUS, `unix:path=${path.join(sandbox.root, "no-bus")}`]) {
    const env = { ...sandbox.env, DBUS_SESSION_BUS_ADDRESS: address };
    const later = Launcher.start({ sandbox: { ...sandbox, env }, terminal: true });
    started.push(later);
    const { code, stdout } = await later.wait(LATER_LAUNCH);
    assert.equal(code, 0, `${address}: ${stdout}`);
    assert.match(stdout, new RegExp(`Detected existing process '${TITLE}' \\(pid ${first.pid}\\)`), String(address));
  }
  assert.equal(first.child.exitCode, null);
});

test("a name held by another program lets the launch through, which says why and comes up", async () => {
  sandbox = await makeSandbox({ sessionBus: true });
  const holder = spawn(process.env.HALVET_BUS_NAME_HOLDER, [BUS_NAME], { stdio: ["ignore", "pipe", "inherit"] });
  const holderExited = new Promise((resolve) => holder.on("exit", resolve));
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.once("data", resolve);
      holderExited.then((code) => reject(new Error(`the bus name holder ended with ${code}`)));
    });
    const launcher = start({});
    await launcher.window();
    assert.equal((await pidFile()).text, String(launcher.pid));
    await launcher.stop();
    const { stderr } = await launcher.wait();
    assert.ok(
      stderr.includes(`single-instance: the session bus name ${BUS_NAME} is held by a program that is not this application (`),
      stderr,
    );
  } finally {
    holder.kill();
    await holderExited;
  }
});

test("a restarted launcher waits for the old process to end, then becomes the running instance", async () => {
  sandbox = await makeSandbox({ sessionBus: true });
  const old = start({});
  await old.window();

  const restarted = start({ env: { HALVET_RESTART_AFTER_PID: String(old.pid) } });
  await sleep(1500);
  assert.equal(restarted.child.exitCode, null, "the restarted launcher gave up while the old one ran");
  assert.deepEqual(await launcherWindows(), [await old.window(1000)]);

  await old.stop();
  await restarted.window();
  assert.equal((await pidFile()).text, String(restarted.pid));

  // It holds the bus name too: the next launch hands over to it silently.
  const later = start({ terminal: true });
  const { code, stdout } = await later.wait(LATER_LAUNCH);
  assert.deepEqual({ code, stdout }, { code: 0, stdout: "" });
  assert.equal(restarted.child.exitCode, null);
});
