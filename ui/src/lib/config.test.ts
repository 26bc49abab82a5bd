import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CORRUPTED, getConfig, loadConfig, resetConfigCache, saveConfig } from "./config";
// The first run's file, byte for byte.
import DEFAULTS from "./testing/default-config.json?raw";
import { APP_DATA_DIR, installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

const FILE = `${APP_DATA_DIR}/config.json`;

let shell: FakeBridge;

beforeEach(() => {
  resetConfigCache();
  shell = installFakeBridge().useFakeFiles();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("loadConfig", () => {
  it("writes the defaults on a first run, after making the directory", async () => {
    const config = await loadConfig();
    expect(shell.fileText(FILE)).toBe(DEFAULTS);
    expect(DEFAULTS.split("\n")).toHaveLength(13);
    expect(config.lastGame).toBeNull();
    expect(shell.commands()).toEqual([
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|mkdir",
      "plugin:fs|exists",
      "plugin:fs|write_text_file",
    ]);
    expect(shell.callsOf("plugin:fs|mkdir")[0].args).toEqual({ path: APP_DATA_DIR, options: { recursive: true } });
    const write = shell.callsOf("plugin:fs|write_text_file")[0];
    expect(write.headers.path).toBe(encodeURIComponent(FILE));
    expect(write.headers.options).toBeUndefined();
  });

  it("answers from the cache once loaded, with the same record and no command", async () => {
    const first = await loadConfig();
    const sent = shell.calls.length;
    expect(await loadConfig()).toBe(first);
    expect(getConfig()).toBe(first);
    expect(shell.calls).toHaveLength(sent);
  });

  it("reads a file with a byte-order mark, and malformed bytes become replacement characters", async () => {
    const text = `{"settings":{"locale":"en"},"lastGame":"caf\u00e9 X","installedGames":{}}`;
    const bytes = new TextEncoder().encode(text);
    const marked = new Uint8Array([0xef, 0xbb, 0xbf, ...bytes]);
    // "X" is replaced by a lone continuation byte.
    marked[marked.lastIndexOf(0x58)] = 0x80;
    shell.putFile(FILE, marked);
    const config = await loadConfig();
    expect(config.settings.locale).toBe("en");
    expect(config.lastGame).toBe("caf\u00e9 \ufffd");
  });

  it("repairs an empty or absent language in memory only", async () => {
    for (const settings of [`{"locale":""}`, `{}`]) {
      resetConfigCache();
      const text = `{"settings":${settings},"lastGame":null,"installedGames":{}}`;
      shell.putFile(FILE, text);
      expect((await loadConfig()).settings.locale).toBe("ru");
      expect(shell.fileText(FILE)).toBe(text);
    }
  });

  it("reads a file nested 512 levels deep, brackets and escaped quotes in texts not counted", async () => {
    const inner = String.raw`"\"[[[[\\"`;
    const text = `{"settings":{"locale":"en"},"lastGame":${"[".repeat(511)}${inner}${"]".repeat(511)}}`;
    shell.putFile(FILE, text);
    const config = await loadConfig();
    expect(JSON.stringify(config)).toBe(text);
  });

  it("keeps absent members absent", async () => {
    shell.putFile(FILE, `{"settings":{"locale":"en"}}`);
    const config = await loadConfig();
    expect(config).toEqual({ settings: { locale: "en" } });
  });

  it.each([
    ["text that is not JSON", "{ not json"],
    ["JSON null", "null"],
    ["JSON without settings", `{"lastGame":null,"installedGames":{}}`],
    ["settings that are not an object", `{"settings":"ru"}`],
    ["an empty file", ""],
    // The engine reads these but could never write them back.
    ["a member nested 513 levels deep", `{"settings":{},"lastGame":${"[".repeat(512)}${"]".repeat(512)}}`],
    ["a member nested 300,000 levels deep", `{"settings":{},"lastGame":${"[".repeat(300_000)}${"]".repeat(300_000)}}`],
  ])("rejects %s as corrupted, every time, and leaves the file alone", async (_name, text) => {
    shell.putFile(FILE, text);
    await expect(loadConfig()).rejects.toThrow(CORRUPTED);
    await expect(loadConfig()).rejects.toThrow(CORRUPTED);
    expect(() => getConfig()).toThrow("Config not loaded");
    expect(shell.fileText(FILE)).toBe(text);
    expect(shell.callsOf("plugin:fs|write_text_file")).toHaveLength(0);
    expect(console.error).toHaveBeenCalledWith("Config corrupted:", expect.anything());
  });

  it("passes a facility's refusal on unchanged and starts again next time", async () => {
    shell.fail("plugin:fs|mkdir", "forbidden path: /nowhere");
    await expect(loadConfig()).rejects.toBe("forbidden path: /nowhere");
    shell.useFakeFiles();
    await expect(loadConfig()).resolves.toMatchObject({ lastGame: null });
  });

  it("joins two overlapping loads into one read and one record", async () => {
    const [a, b] = await Promise.all([loadConfig(), loadConfig()]);
    expect(a).toBe(b);
    expect(shell.callsOf("plugin:fs|write_text_file")).toHaveLength(1);
  });
});

describe("saveConfig", () => {
  it("writes the whole record, never merging with the file", async () => {
    shell.putFile(FILE, `{"settings":{"locale":"ru"},"extra":1}`);
    const config = await loadConfig();
    delete (config as unknown as Record<string, unknown>).extra;
    config.lastGame = "game-1";
    await saveConfig(config);
    expect(shell.fileText(FILE)).toBe(`{\n  "settings": {\n    "locale": "ru"\n  },\n  "lastGame": "game-1"\n}`);
    expect(shell.commands().slice(-3)).toEqual([
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|write_text_file",
    ]);
  });

  it("writes overlapping saves in the order they were started; the last one stands", async () => {
    const config = await loadConfig();
    config.settings.locale = "en";
    const first = saveConfig(config);
    const second = saveConfig({ ...config, lastGame: "later" });
    await Promise.all([first, second]);
    expect(JSON.parse(shell.fileText(FILE)!).lastGame).toBe("later");
    expect(getConfig().lastGame).toBe("later");
  });

  it("rejects with the facility's error and leaves the cache, but the change stays in memory", async () => {
    const config = await loadConfig();
    shell.fail("plugin:fs|write_text_file", "No space left on device (os error 28)");
    config.settings.locale = "en";
    await expect(saveConfig(config)).rejects.toBe("No space left on device (os error 28)");
    expect(getConfig().settings.locale).toBe("en");
    expect(JSON.parse(shell.fileText(FILE)!).settings.locale).toBe("ru");
    // A later save still runs after a failed one.
    shell.useFakeFiles();
    await saveConfig(config);
    expect(JSON.parse(shell.fileText(FILE)!).settings.locale).toBe("en");
  });

  it("writes text outside ASCII as it is", async () => {
    const config = await loadConfig();
    config.lastGame = "Игра ✕";
    await saveConfig(config);
    expect(shell.fileText(FILE)).toContain(`"lastGame": "Игра ✕"`);
  });
});

it("getConfig throws before any load", () => {
  expect(() => getConfig()).toThrow("Config not loaded");
});
