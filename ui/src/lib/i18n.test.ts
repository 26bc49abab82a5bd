import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadConfig, resetConfigCache } from "./config";
import { dictionary } from "./dictionary";
import { initLocale, setLocale, t, translate } from "./i18n";
import { locale } from "./stores";
import { APP_DATA_DIR, installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

const FILE = `${APP_DATA_DIR}/config.json`;
let shell: FakeBridge;

beforeEach(() => {
  resetConfigCache();
  locale.set("ru");
  shell = installFakeBridge().useFakeFiles();
});

afterEach(() => vi.restoreAllMocks());

function shape(tree: object, prefix = ""): string[] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === "object" ? [prefix + name + "/", ...shape(value, prefix + name + ".")] : [prefix + name],
  );
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

describe("dictionary", () => {
  it("holds the same groups and keys, in the same order, in both languages", () => {
    expect(shape(dictionary.en)).toEqual(shape(dictionary.ru));
    expect(Object.keys(dictionary.ru)).toEqual(["nav", "home", "projects", "project", "settings", "install", "updater", "tray", "games"]);
    const sizes = Object.values(dictionary.ru).map((group) => Object.keys(group).length);
    expect(sizes).toEqual([3, 9, 12, 14, 15, 2, 5, 4, 6]);
  });

  it("has the same placeholders in both languages, and no text is empty", () => {
    for (const key of shape(dictionary.ru).filter((k) => !k.endsWith("/"))) {
      const ru = translate("ru", key);
      const en = translate("en", key);
      expect(ru, key).not.toBe(key);
      expect(en, key).not.toBe(key);
      expect(placeholders(en), key).toEqual(placeholders(ru));
    }
  });

  it("keeps the texts whose shape matters", () => {
    expect(translate("en", "projects.updatePrompt")).toBe("Updates available:\n{list}\n\nInstall now?");
    expect(translate("ru", "settings.language")).toBe("Язык: ");
    expect(translate("en", "settings.language")).toBe("Language: ");
    expect(translate("ru", "games.deleteConfirm")).toBe('Вы уверены, что хотите удалить игру "{name}"?');
    expect(translate("en", "projects.updateList")).toBe("{name}: {from} \u2192 {to}");
  });
});

describe("t", () => {
  it("follows the language store", () => {
    expect(get(t)("nav.home")).toBe("Главная");
    locale.set("en");
    expect(get(t)("nav.home")).toBe("Home");
  });

  it.each([
    ["a group", "nav", undefined, "nav"],
    ["a missing name", "nav.nowhere", undefined, "nav.nowhere"],
    ["a missing group", "nowhere.home", undefined, "nowhere.home"],
    ["a key through a text", "nav.home.more", undefined, "nav.home.more"],
    ["no parameters", "home.gameNotInstalled", undefined, "Последняя игра ({name}) больше не установлена."],
    ["a parameter", "home.gameNotInstalled", { name: "Ферма" }, "Последняя игра (Ферма) больше не установлена."],
    ["a null parameter", "home.gameNotInstalled", { name: null }, "Последняя игра ({name}) больше не установлена."],
    ["an absent parameter", "home.gameNotInstalled", { other: 1 }, "Последняя игра ({name}) больше не установлена."],
    ["zero and false", "projects.updateList", { name: 0, from: false, to: "2" }, "0: false → 2"],
    ["a value holding a placeholder", "project.updateTo", { version: "{version}" }, "Обновить до {version}"],
    ["an inherited name", "project.updateTo", {}, "Обновить до {version}"],
  ])("with %s", (_case, key, params, expected) => {
    expect(translate("ru", key, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  it("returns every key unchanged for a language without texts", () => {
    locale.set("de");
    expect(get(t)("nav.home")).toBe("nav.home");
  });
});

describe("setLocale and initLocale", () => {
  it("setLocale shows the language at once and stores it", async () => {
    await loadConfig();
    setLocale("en");
    expect(get(t)("nav.settings")).toBe("Settings");
    await vi.waitFor(() => expect(JSON.parse(shell.fileText(FILE)!).settings.locale).toBe("en"));
  });

  it("setLocale without a loaded configuration changes the screen and throws", () => {
    expect(() => setLocale("en")).toThrow("Config not loaded");
    expect(get(locale)).toBe("en");
    expect(shell.callsOf("plugin:fs|write_text_file")).toHaveLength(0);
  });

  it("setLocale does not report a failed save", async () => {
    await loadConfig();
    shell.fail("plugin:fs|write_text_file", "Permission denied (os error 13)");
    setLocale("en");
    await vi.waitFor(() => expect(shell.callsOf("plugin:fs|write_text_file")).toHaveLength(2));
    expect(get(locale)).toBe("en");
  });

  it.each([
    ["en", "en"],
    ["de", "ru"],
    ["", "ru"],
  ])("initLocale with a stored %j shows %j and never saves", async (stored, shown) => {
    shell.putFile(FILE, JSON.stringify({ settings: { locale: stored }, lastGame: null, installedGames: {} }));
    await loadConfig();
    initLocale();
    expect(get(locale)).toBe(shown);
    expect(shell.callsOf("plugin:fs|write_text_file")).toHaveLength(0);
  });

  it("initLocale before a load warns and keeps the language", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(() => initLocale()).not.toThrow();
    expect(get(locale)).toBe("ru");
    expect(warn).toHaveBeenCalledWith("initLocale: config not loaded yet", expect.any(Error));
  });
});
