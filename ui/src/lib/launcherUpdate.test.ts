import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadConfig, resetConfigCache } from "./config";
import { locale } from "./stores";
import { APP_DATA_DIR, FakeBridge, installFakeBridge } from "./testing/fakeBridge";
import { checkLauncherUpdate } from "./launcherUpdate";

let shell: FakeBridge;
const update = { rid: 11, available: true, currentVersion: "2.0.2", version: "2.1.0", date: null, body: null, rawJson: {} };

async function withSettings(settings: Record<string, unknown>): Promise<void> {
  shell.putFile(`${APP_DATA_DIR}/config.json`, JSON.stringify({ settings, lastGame: null, installedGames: {} }));
  await loadConfig();
}

// The dialogs shown, in order: [message, title, kind?, buttons].
function dialogs(): unknown[][] {
  return shell.callsOf("plugin:dialog|message").map(({ args }) => {
    const { message, title, kind, buttons } = args as Record<string, string>;
    return kind === undefined ? [message, title, buttons] : [message, title, kind, buttons];
  });
}

let answer: string;
beforeEach(() => {
  resetConfigCache();
  locale.set("en");
  answer = "Yes";
  shell = installFakeBridge().useFakeFiles();
  shell.on("plugin:updater|check", update).on("plugin:dialog|message", () => answer);
  shell.on("plugin:window|show", null).on("plugin:updater|download_and_install", null).on("plugin:process|restart", null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

const afterCheck = () => shell.commands().filter((cmd) => !cmd.startsWith("plugin:fs|") && !cmd.startsWith("plugin:path|"));

describe("checkLauncherUpdate", () => {
  it("says so when nothing is offered, and sends allowDowngrades as stored", async () => {
    await withSettings({ allowDowngrade: true });
    shell.on("plugin:updater|check", null);
    expect(await checkLauncherUpdate()).toBe(false);
    expect(shell.callsOf("plugin:updater|check")[0].args).toEqual({ allowDowngrades: true });
    expect(dialogs()).toEqual([["You have the latest version.", "Info", "Ok"]]);
  });

  it("asks when askForUpdate is set, then shows the window, warns, installs and restarts", async () => {
    await withSettings({ askForUpdate: true });
    expect(await checkLauncherUpdate()).toBe(true);
    expect(shell.callsOf("plugin:updater|check")[0].args).toEqual({});
    expect(afterCheck()).toEqual([
      "plugin:updater|check",
      "plugin:dialog|message",
      "plugin:window|show",
      "plugin:dialog|message",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
    ]);
    expect(dialogs()).toEqual([
      ["New version available (2.1.0). Install now?", "Update", "info", "YesNo"],
      ["Updating, please wait. The application will be restarted.", "Warning", "Ok"],
    ]);
    const install = shell.callsOf("plugin:updater|download_and_install")[0].args as { rid: number; onEvent: string };
    expect(install.rid).toBe(11);
    expect(install.onEvent).toMatch(/^__CHANNEL__:\d+$/);
  });

  it.each([[{ askForUpdate: false }], [{}], [{ askForUpdate: "" }], [{ askForUpdate: 0 }]])(
    "installs without a question when askForUpdate is %j",
    async (settings) => {
      await withSettings(settings);
      expect(await checkLauncherUpdate()).toBe(true);
      expect(dialogs()).toEqual([["Updating, please wait. The application will be restarted.", "Warning", "Ok"]]);
    },
  );

  it("says the update was cancelled when the answer is No", async () => {
    await withSettings({ askForUpdate: true });
    answer = "No";
    expect(await checkLauncherUpdate()).toBe(false);
    expect(dialogs().at(-1)).toEqual(["Update cancelled", "Info", "Ok"]);
    expect(shell.callsOf("plugin:updater|download_and_install")).toEqual([]);
  });

  it.each([
    ["the check", "plugin:updater|check"],
    ["the window", "plugin:window|show"],
    ["the install", "plugin:updater|download_and_install"],
    ["the restart", "plugin:process|restart"],
  ])("reports a failure of %s in the error dialog", async (_step, command) => {
    await withSettings({ askForUpdate: false });
    shell.fail(command, "the update's signature does not match its content");
    expect(await checkLauncherUpdate()).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Update failed:", "the update's signature does not match its content");
    expect(dialogs().at(-1)).toEqual(["Failed to check for updates.", "Error", "error", "Ok"]);
  });

  it("fails without a loaded configuration, and keeps the language it started in", async () => {
    locale.set("ru");
    const running = checkLauncherUpdate();
    locale.set("en");
    expect(await running).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Update failed:", new Error("Config not loaded"));
    expect(dialogs()).toEqual([["Не удалось проверить обновления.", "Error", "error", "Ok"]]);
  });

  it("rejects when the failure dialog cannot be shown", async () => {
    await withSettings({});
    shell.fail("plugin:updater|check", "offline").fail("plugin:dialog|message", "no window");
    await expect(checkLauncherUpdate()).rejects.toBe("no window");
  });
});
