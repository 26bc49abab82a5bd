// The tray icon on a real session bus, with a StatusNotifierWatcher written
// for the tests (sni_watcher.py) in the role of the desktop's tray: the icon
// registers, its exported menu reads and clicks as a tray host would; it
// registers with the older library too, and with a host that comes late; a
// close request hides the window only while the icon shows, and without an
// indicator library or a tray the launcher still starts and closes on it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { copyFile, readdir } from "node:fs/promises";
import path from "node:path";
import { afterEach, beforeEach, test } from "node:test";

import {
  Launcher,
  answerDialog,
  binaries,
  isVisible,
  makeSandbox,
  recordedDialogs,
  requestClose,
  startStandIn,
  startTrayHost,
  until,
  writeConfig,
} from "./launcher.mjs";

const ENGLISH = ["Show", "Check halvet updates", "Check game updates", "Quit"];
const RUSSIAN = ["Показать", "Проверить обновления халвета", "Проверить обновления игр", "Закрыть"];
// The usual indicator library first, then the older one (on many systems a
// link to the first).
const INDICATOR_LIBRARIES = ["libayatana-appindicator3.so.1", "libappindicator3.so.1"].map(
  (name) => `/usr/lib/x86_64-linux-gnu/${name}`,
);

let sandbox;
let launcher;
let host;
let standIn;

beforeEach(async () => {
  sandbox = await makeSandbox();
});

afterEach(async () => {
  await launcher?.stop();
  await host?.stop();
  await standIn?.stop();
  launcher = host = standIn = undefined;
  await sandbox.remove();
});

// A launcher of the test build on a session bus whose tray is `host`.
async function startOnDesktop({ locale, watcher = true, binary = binaries.automation, args = [], env = {} } = {}) {
  host = await startTrayHost({ watcher });
  if (locale !== undefined) await writeConfig(sandbox, { settings: { locale, askForUpdate: true } });
  launcher = Launcher.start({ binary, args, sandbox, env: { ...env, DBUS_SESSION_BUS_ADDRESS: host.bus } });
  return launcher.window();
}

test("the icon registers with its four items, which show the window, check for an update and quit", async () => {
  standIn = await startStandIn();
  const window = await startOnDesktop({ locale: "en" });
  await host.registered();
  const { item, menu } = await host.command("item");
  assert.equal(item.Status, "Active");
  assert.deepEqual(menu.map((entry) => entry.label), ENGLISH);
  for (const entry of menu) {
    assert.deepEqual([entry.type, entry.enabled, entry.visible, entry.children], ["standard", true, true, ""]);
  }
  // The icon is a PNG in a private folder of the launcher's own.
  const iconFiles = await readdir(item.IconThemePath);
  assert.deepEqual(iconFiles, [`${item.IconName}.png`]);

  // Close-to-hide is on once the tray exists (the start sequence's next
  // step); each item first shows the window.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await until("close-to-hide", 20_000, async () => {
    await requestClose(window);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return !(await isVisible(launcher.pid));
  });
  await host.command("click Show");
  await until("the window shown", 20_000, () => isVisible(launcher.pid));

  await requestClose(window);
  await until("the window hidden", 20_000, async () => !(await isVisible(launcher.pid)));
  await host.command("click Check game updates");
  await until("the window shown", 20_000, () => isVisible(launcher.pid));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(await recordedDialogs(sandbox), []);

  await requestClose(window);
  await until("the window hidden", 20_000, async () => !(await isVisible(launcher.pid)));
  await standIn.control({ action: "update", version: "2.0.2" });
  await host.command("click Check halvet updates");
  await until("the window shown", 20_000, () => isVisible(launcher.pid));
  await answerDialog(launcher.pid, "Info", "alt+o");
  assert.deepEqual(await recordedDialogs(sandbox), [{ title: "Info", message: "You have the latest version.", kind: "info" }]);

  await host.command("click Quit");
  const { code, stderr } = await launcher.wait();
  assert.equal(code, 0, stderr);
  assert.equal(existsSync(item.IconThemePath), false, "the icon folder is removed at exit");
});

test("the menu speaks the stored language, Russian when none is stored", async () => {
  for (const [locale, labels] of [["ru", RUSSIAN], [undefined, RUSSIAN], ["de", RUSSIAN]]) {
    await startOnDesktop({ locale });
    await host.registered();
    const { menu } = await host.command("item");
    assert.deepEqual(menu.map((entry) => entry.label), labels, `stored language ${locale}`);
    await host.command(`click ${labels[3]}`);
    assert.equal((await launcher.wait()).code, 0);
    await host.stop();
    launcher = host = undefined;
  }
});

// Where the indicator library comes from: the usual one; only the older
// library's name (a stand-in that passes the calls on to a copy of the real
// library, the usual names hidden); or none. The library files read as empty
// in a mount namespace of the launcher's own.
async function libraryOptions(library) {
  if (library === "ayatana") return {};
  const hide = INDICATOR_LIBRARIES.map((file) => `[ ! -e ${file} ] || mount --bind /dev/null ${file}`).join(" && ");
  const options = { binary: "unshare", args: ["-m", "sh", "-c", `${hide} && exec "$0"`, binaries.automation] };
  if (library === "older") {
    const behind = path.join(sandbox.root, "libayatana-appindicator3.so.1");
    await copyFile(INDICATOR_LIBRARIES[0], behind);
    options.env = { LD_LIBRARY_PATH: process.env.HALVET_OLDER_INDICATOR_DIR, HALVET_INDICATOR_BEHIND: behind };
  }
  return options;
}

// The tray's icon folder once the launcher has made its tray (it is made
// whenever a library loads, host or not).
const iconFolder = () =>
  until("the tray's icon folder", 20_000, async () => (await readdir(sandbox.tmp)).find((name) => name.startsWith("halvet-tray-")));

// Asks the window to close until it is hidden, the launcher still running:
// the page settles a close request once its start sequence has reached the
// tray.
async function closeHides(window) {
  const assertRunning = async () => {
    if (launcher.child.exitCode !== null || launcher.child.signalCode !== null) {
      throw new Error(`a close request ended the launcher: ${JSON.stringify(await launcher.exited)}`);
    }
  };
  await until("close-to-hide", 20_000, async () => {
    await requestClose(window);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await assertRunning();
    return !(await isVisible(launcher.pid));
  });
  // A window that went with its process is not hidden.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await assertRunning();
}

// Asks the window to close until the launcher has ended with status 0.
async function closeEnds(window, name) {
  let ended;
  launcher.exited.then(() => (ended = true));
  await until(`${name}: the launcher's end on a close request`, 20_000, async () => {
    if (!ended) await requestClose(window).catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 300));
    return ended;
  });
  const { code, stderr } = await launcher.wait();
  assert.equal(code, 0, `${name}: ${stderr}`);
}

test("the icon shows with either indicator library once a tray host is there, and a close request hides only then", async () => {
  // [library, host]: the host is there at the start, never comes, comes
  // after the launcher has made its tray, or goes away after the icon has
  // shown; a StatusNotifierWatcher, or an X tray manager (which the icon
  // does not dock into here, so only the close request tells). The usual
  // library with a watcher from the start is the first test.
  const cases = [
    ["ayatana", "never"],
    ["ayatana", "later"],
    ["ayatana", "going away"],
    ["ayatana", "X tray later, going away"],
    ["older", "present"],
    ["none", "present"],
    ["none", "later"],
  ];
  for (const [library, hostCase] of cases) {
    const name = `${library} library, host ${hostCase}`;
    const options = await libraryOptions(library);
    const window = await startOnDesktop({ locale: "en", watcher: hostCase === "present" || hostCase === "going away", ...options });
    if (hostCase.startsWith("X tray")) {
      await iconFolder();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const owner = spawn(process.env.HALVET_X_TRAY_OWNER, [], { stdio: ["ignore", "pipe", "inherit"] });
      try {
        await new Promise((resolve, reject) => {
          owner.stdout.once("data", resolve);
          owner.once("exit", () => reject(new Error("the X tray owner ended")));
        });
        await closeHides(window);
      } finally {
        owner.kill();
      }
      await closeEnds(window, name);
    } else if (library === "none") {
      // No tray is made, and a host that comes later changes nothing.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      if (hostCase === "later") await host.command("own");
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await closeEnds(window, name);
      assert.deepEqual((await host.command("items")).items, [], name);
    } else if (hostCase === "never") {
      // The tray exists but nothing shows it: closing would strand a hidden
      // window, so it closes for good.
      const folder = path.join(sandbox.tmp, await iconFolder());
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await closeEnds(window, name);
      assert.deepEqual((await host.command("items")).items, [], name);
      assert.equal(existsSync(folder), false, `${name}: the icon folder is removed at exit`);
    } else {
      if (hostCase === "later") {
        await iconFolder();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        assert.deepEqual((await host.command("items")).items, [], name);
        await host.command("own");
      }
      await host.registered();
      const { menu } = await host.command("item");
      assert.deepEqual(menu.map((entry) => entry.label), ENGLISH, name);
      await closeHides(window);
      if (hostCase === "going away") {
        // The window is hidden; with the icon gone the next close request
        // ends the launcher.
        await host.command("disown");
        await closeEnds(window, name);
      } else {
        await host.command("click Quit");
        const { code, stderr } = await launcher.wait();
        assert.equal(code, 0, `${name}: ${stderr}`);
      }
    }
    await host.stop();
    launcher = host = undefined;
  }
});
