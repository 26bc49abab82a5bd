// The tray icon on a real session bus, with a StatusNotifierWatcher written
// for the tests (sni_watcher.py) in the role of the desktop's tray: the icon
// registers, its exported menu reads and clicks as a tray host would, and
// without an indicator library or a tray the launcher still starts and "✕"
// closes it.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir } from "node:fs/promises";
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
const INDICATOR_LIBRARY = "/usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1";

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
async function startOnDesktop({ locale, watcher = true, binary = binaries.automation, args = [] } = {}) {
  host = await startTrayHost({ watcher });
  if (locale !== undefined) await writeConfig(sandbox, { settings: { locale, askForUpdate: true } });
  launcher = Launcher.start({ binary, args, sandbox, env: { DBUS_SESSION_BUS_ADDRESS: host.bus } });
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

test("without a tray or without the indicator library the launcher starts and ✕ closes it", async () => {
  const cases = [
    ["no watcher and no tray manager", { watcher: false }],
    [
      "no indicator library",
      {
        // The library file reads as empty in a mount namespace of the launcher's own.
        binary: "unshare",
        args: ["-m", "sh", "-c", `mount --bind /dev/null ${INDICATOR_LIBRARY} && exec "$0"`, binaries.automation],
      },
    ],
  ];
  for (const [name, options] of cases) {
    const window = await startOnDesktop({ locale: "en", ...options });
    // The start sequence has stopped at the tray by the time the page has
    // drawn; a close request then ends the process.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await requestClose(window);
    const { code, stderr } = await launcher.wait();
    assert.equal(code, 0, `${name}: ${stderr}`);
    assert.deepEqual((await host.command("items")).items, [], name);
    await host.stop();
    launcher = host = undefined;
  }
});
