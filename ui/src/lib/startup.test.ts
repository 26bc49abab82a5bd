import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { windowHandle } from "./bindings/window";
import { getConfig, resetConfigCache } from "./config";
import { closeOrHide, runStartSequence } from "./startup";
import { launcherVersion, locale, trayShown } from "./stores";
import { APP_DATA_DIR, FakeBridge, installFakeBridge } from "./testing/fakeBridge";
import * as tray from "./trayMenu";

let shell: FakeBridge;
const main = windowHandle("main");

beforeEach(() => {
  resetConfigCache();
  locale.set("ru");
  launcherVersion.set("...");
  trayShown.set(false);
  shell = installFakeBridge().useFakeFiles().on("plugin:app|version", "2.0.2");
  shell.on("plugin:event|listen", 7).on("plugin:window|hide", null).on("plugin:window|destroy", null);
  shell.putFile(`${APP_DATA_DIR}/config.json`, `{"settings":{"locale":"en"},"lastGame":null,"installedGames":{}}`);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("start sequence", () => {
  it("runs version, settings, language, tray and the close handler in that order", async () => {
    const setupTray = vi.spyOn(tray, "setupTray").mockImplementation(async () => {
      expect(get(locale)).toBe("en");
    });
    await runStartSequence(main);
    expect(setupTray).toHaveBeenCalledOnce();
    expect(get(launcherVersion)).toBe("2.0.2");
    expect(shell.commands()).toEqual([
      "plugin:app|version",
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|mkdir",
      "plugin:fs|exists",
      "plugin:fs|read_text_file",
      "plugin:event|listen",
    ]);
    const listen = shell.callsOf("plugin:event|listen")[0].args as Record<string, unknown>;
    expect(listen).toMatchObject({ event: "halvet://close-requested", target: { kind: "Window", label: "main" } });

    // A close request now hides the window while the tray icon shows, and
    // closes it while the desktop has no tray to show it in.
    const closeRequest = () => shell.dispatch(listen.handler as number, { event: "halvet://close-requested", id: 7, payload: null });
    trayShown.set(true);
    closeRequest();
    await vi.waitFor(() => expect(shell.callsOf("plugin:window|hide")[0]?.args).toEqual({ label: "main" }));
    trayShown.set(false);
    closeRequest();
    await vi.waitFor(() => expect(shell.callsOf("plugin:window|destroy")[0]?.args).toEqual({ label: "main" }));
    expect(shell.callsOf("plugin:window|hide").length).toBe(1);
  });

  it.each([
    ["the version", () => shell.fail("plugin:app|version", "boom"), "...", "ru", ["plugin:app|version"]],
    ["the settings file", () => shell.on("plugin:fs|read_text_file", new TextEncoder().encode("{").buffer), "2.0.2", "ru", null],
    ["the tray", () => {}, "2.0.2", "en", null],
  ])("stops at a failure of %s, with no tray and no close handler", async (_step, breakIt, version, language, commands) => {
    breakIt();
    await runStartSequence(main);
    expect(get(launcherVersion)).toBe(version);
    expect(get(locale)).toBe(language);
    expect(shell.commands()).not.toContain("plugin:event|listen");
    if (commands) expect(shell.commands()).toEqual(commands);
    expect(console.error).toHaveBeenCalled();
  });

  it("does not wait for the close handler's registration", async () => {
    vi.spyOn(tray, "setupTray").mockResolvedValue();
    shell.on("plugin:event|listen", () => new Promise(() => {}));
    await runStartSequence(main);
    expect(getConfig().settings.locale).toBe("en");
  });
});

describe("the ✕ button", () => {
  it.each([
    [true, "plugin:window|hide"],
    [false, "plugin:window|destroy"],
  ])("with the tray icon shown %s sends %s", async (withTray, command) => {
    await closeOrHide(main, withTray);
    expect(shell.calls).toEqual([expect.objectContaining({ cmd: command, args: { label: "main" } })]);
  });
});

it("□ restores a maximised window and maximises any other", async () => {
  for (const [maximised, command] of [[true, "plugin:window|unmaximize"], [false, "plugin:window|maximize"]] as const) {
    shell.calls = [];
    shell.on("plugin:window|is_maximized", maximised).on(command, null);
    await main.toggleMaximize();
    expect(shell.commands()).toEqual(["plugin:window|is_maximized", command]);
  }
});
