import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadConfig, resetConfigCache } from "./config";
import { locale } from "./stores";
import { APP_DATA_DIR, FakeBridge, installFakeBridge } from "./testing/fakeBridge";
import { get } from "svelte/store";
import { trayShown } from "./stores";
import { resetTrayForTests, setupTray } from "./trayMenu";

let shell: FakeBridge;

interface MenuArgs {
  kind: string;
  options: { items: { id: string; text: string; handler: string }[] };
  handler: string;
}

beforeEach(async () => {
  resetTrayForTests();
  resetConfigCache();
  locale.set("en");
  shell = installFakeBridge().useFakeFiles();
  shell.on("plugin:menu|new", [3, "menu-1"]).on("plugin:app|default_window_icon", 4).on("plugin:tray|new", [5, "tray-1"]);
  shell.on("plugin:window|show", null).on("plugin:window|destroy", null);
  shell.putFile(`${APP_DATA_DIR}/config.json`, `{"settings":{"locale":"en","askForUpdate":true},"lastGame":null,"installedGames":{}}`);
  await loadConfig();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

function menuArgs(): MenuArgs {
  return shell.callsOf("plugin:menu|new")[0].args as MenuArgs;
}

// Chooses the menu item `id` of the built menu, as the menu facility reports it.
let built: MenuArgs;
function choose(id: string): void {
  const item = built.options.items.find((entry) => entry.id === id)!;
  shell.dispatch(FakeBridge.channelId(item.handler), id);
}

describe("setupTray", () => {
  it("builds the four items in the language of the moment, then the icon and the tray, once", async () => {
    await setupTray();
    expect(shell.commands().slice(-3)).toEqual(["plugin:menu|new", "plugin:app|default_window_icon", "plugin:tray|new"]);
    const menu = menuArgs();
    expect(menu.kind).toBe("Menu");
    expect(menu.options.items.map(({ id, text }) => [id, text])).toEqual([
      ["show", "Show"],
      ["checkHalvet", "Check halvet updates"],
      ["checkGames", "Check game updates"],
      ["quit", "Quit"],
    ]);
    expect(menu.handler).toMatch(/^__CHANNEL__:\d+$/);
    const tray = shell.callsOf("plugin:tray|new")[0].args as { options: unknown; handler: string };
    expect(tray.options).toEqual({ menu: [3, "Menu"], menuOnLeftClick: true, icon: 4 });
    expect(tray.handler).toMatch(/^__CHANNEL__:\d+$/);

    const sent = shell.calls.length;
    await setupTray();
    expect(shell.calls.length).toBe(sent);

    // A later change of language leaves the built menu as it is.
    locale.set("ru");
    expect(menuArgs().options.items[0].text).toBe("Show");
  });

  it("reads Russian texts when Russian is current, and passes a missing icon on as null", async () => {
    locale.set("ru");
    shell.on("plugin:app|default_window_icon", null);
    await setupTray();
    expect(menuArgs().options.items.map(({ text }) => text)).toEqual([
      "Показать",
      "Проверить обновления халвета",
      "Проверить обновления игр",
      "Закрыть",
    ]);
    expect((shell.callsOf("plugin:tray|new")[0].args as { options: { icon: unknown } }).options.icon).toBeNull();
  });

  it.each(["plugin:menu|new", "plugin:app|default_window_icon", "plugin:tray|new"])(
    "rejects with the facility's error when %s fails, and starts again on the next call",
    async (command) => {
      shell.fail(command, "cannot show a tray icon");
      await expect(setupTray()).rejects.toBe("cannot show a tray icon");
      shell.on(command, command === "plugin:app|default_window_icon" ? 4 : [9, "x"]);
      await setupTray();
      expect(shell.callsOf("plugin:tray|new").length).toBe(command === "plugin:tray|new" ? 2 : 1);
    },
  );
});

it("follows the tray channel's reports of whether the icon shows, and nothing else it carries", async () => {
  await setupTray();
  const channel = FakeBridge.channelId((shell.callsOf("plugin:tray|new")[0].args as { handler: string }).handler);
  expect(get(trayShown)).toBe(false);
  const seen: boolean[] = [];
  for (const message of [{ shown: true }, { click: "left" }, { shown: false }, "shown", { shown: true }]) {
    shell.dispatch(channel, message);
    seen.push(get(trayShown));
  }
  expect(seen).toEqual([true, true, false, false, true]);
});

describe("tray items", () => {
  beforeEach(async () => {
    await setupTray();
    built = menuArgs();
    shell.calls.length = 0;
  });

  it.each([
    ["show", ["plugin:window|show"]],
    ["checkGames", ["plugin:window|show"]],
    ["quit", ["plugin:window|destroy"]],
  ])("%s sends only its window command", async (id, commands) => {
    choose(id);
    await vi.waitFor(() => expect(shell.commands()).toEqual(commands));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(shell.commands()).toEqual(commands);
    expect(shell.calls[0].args).toEqual({ label: "main" });
  });

  it("checkHalvet shows the window first, then runs the launcher update check", async () => {
    shell.on("plugin:updater|check", null).on("plugin:dialog|message", "Ok");
    choose("checkHalvet");
    await vi.waitFor(() => expect(shell.commands()).toEqual(["plugin:window|show", "plugin:updater|check", "plugin:dialog|message"]));
  });

  it("drops a failing window command and stays usable", async () => {
    shell.fail("plugin:window|show", "window not found: main");
    choose("show");
    choose("show");
    await vi.waitFor(() => expect(shell.commands()).toEqual(["plugin:window|show", "plugin:window|show"]));
  });
});
