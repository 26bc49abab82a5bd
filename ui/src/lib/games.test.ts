import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./catalogue", () => ({ platformKey: vi.fn(() => "linux-x86_64") }));

import { platformKey } from "./catalogue";
import { getConfig, loadConfig, resetConfigCache } from "./config";
import { deleteGame, launchGame } from "./games";
import { locale } from "./stores";
import { APP_DATA_DIR, installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

const GAMES = `${APP_DATA_DIR}/games`;
// A program path that a shell would read as syntax if it were spliced into
// the command text.
const ODD = `${GAMES}/odd/it's "$(touch x)" \`y\` \\z.sh`;

let shell: FakeBridge;
let answer: string;

const record = (path: string, executable: string) => ({
  version: "1.0",
  channel: "stable",
  path,
  executable,
  installedAt: 1,
});

function dialogs() {
  return shell.callsOf("plugin:dialog|message").map((call) => call.args);
}

function savedConfig() {
  return JSON.parse(shell.fileText(`${APP_DATA_DIR}/config.json`)!);
}

beforeEach(async () => {
  resetConfigCache();
  locale.set("en");
  vi.mocked(platformKey).mockReturnValue("linux-x86_64");
  shell = installFakeBridge().useFakeFiles();
  answer = "Yes";
  shell.on("plugin:dialog|message", (args: { buttons: string }) => (args.buttons === "YesNo" ? answer : "Ok"));
  shell.on("plugin:shell|spawn", 4242);
  shell.on("plugin:fs|remove", ({ path }: { path: string }) => {
    for (const dir of [...shell.dirs]) if (dir === path || dir.startsWith(path + "/")) shell.dirs.delete(dir);
    for (const file of [...shell.files.keys()]) if (file.startsWith(path + "/")) shell.files.delete(file);
    return null;
  });
  await loadConfig();
  const config = getConfig();
  config.installedGames.ember = record(`${GAMES}/ember`, "bin/run.sh");
  config.installedGames.odd = record(`${GAMES}/odd`, ODD.slice(`${GAMES}/odd/`.length));
  shell.putFile(`${GAMES}/ember/bin/run.sh`, "#!/bin/sh\n");
  shell.putFile(ODD, "#!/bin/sh\n");
  shell.calls.length = 0;
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("launchGame", () => {
  it.each([
    ["linux-x86_64", "run-unix", ["-c", 'exec "$0"', ODD]],
    ["linux-aarch64", "run-unix", ["-c", 'exec "$0"', ODD]],
    ["windows-x86_64", "run-windows", ["/c", "start", "", ODD]],
  ])("on %s starts %s with the path as its own argument, after saving lastGame", async (key, program, args) => {
    vi.mocked(platformKey).mockReturnValue(key);
    await launchGame("odd");
    expect(shell.commands()).toEqual([
      "plugin:path|join",
      "plugin:fs|exists",
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|write_text_file",
      "plugin:shell|spawn",
    ]);
    expect(shell.callsOf("plugin:path|join")[0].args).toEqual({ paths: [`${GAMES}/odd`, ODD.slice(GAMES.length + 5)] });
    const spawn = shell.callsOf("plugin:shell|spawn")[0].args as { onEvent: unknown };
    expect(spawn).toMatchObject({ program, args, options: {} });
    expect(String(spawn.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
    expect(savedConfig().lastGame).toBe("odd");
    expect(dialogs()).toEqual([]);
  });

  it("on another platform saves lastGame, then says the launch failed", async () => {
    vi.mocked(platformKey).mockReturnValue("darwin-aarch64");
    await launchGame("ember");
    expect(savedConfig().lastGame).toBe("ember");
    expect(shell.commands()).not.toContain("plugin:shell|spawn");
    expect(dialogs()).toEqual([
      { message: "Failed to launch game: Error: Unsupported platform", title: "Error", kind: "error", buttons: "Ok" },
    ]);
  });

  it("a refused start shows the facility's text", async () => {
    shell.fail("plugin:shell|spawn", "program not allowed on the configured shell scope: run-unix");
    await launchGame("ember");
    expect(savedConfig().lastGame).toBe("ember");
    expect(dialogs()).toEqual([
      {
        message: "Failed to launch game: program not allowed on the configured shell scope: run-unix",
        title: "Error",
        kind: "error",
        buttons: "Ok",
      },
    ]);
  });

  it.each([
    ["a game without a record", "glass", "Game is not installed"],
    ["a game whose program is gone", "ember", `File not found:\n${GAMES}/ember/bin/run.sh`],
    ["an id of ..", "..", 'Failed to launch game: Error: Unsafe game id: ".."'],
  ])("%s shows its dialog and neither saves nor starts", async (_what, id, text) => {
    shell.files.delete(`${GAMES}/ember/bin/run.sh`);
    await launchGame(id);
    expect(dialogs()).toEqual([{ message: text, title: "Error", kind: "error", buttons: "Ok" }]);
    expect(shell.commands()).not.toContain("plugin:fs|write_text_file");
    expect(shell.commands()).not.toContain("plugin:shell|spawn");
  });
});

describe("deleteGame", () => {
  const question = {
    message: 'Are you sure you want to delete "Ember Trail"?',
    title: "Warning",
    kind: "warning",
    buttons: "YesNo",
  };

  it("after Yes removes the folder and the record, saves, and tells", async () => {
    expect(await deleteGame("ember", "Ember Trail")).toBe(true);
    expect(shell.commands()).toEqual([
      "plugin:dialog|message",
      "plugin:fs|exists",
      "plugin:fs|remove",
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|write_text_file",
      "plugin:dialog|message",
    ]);
    expect(shell.callsOf("plugin:fs|remove")[0].args).toEqual({ path: `${GAMES}/ember`, options: { recursive: true } });
    expect(savedConfig().installedGames).not.toHaveProperty("ember");
    expect(shell.files.has(`${GAMES}/ember/bin/run.sh`)).toBe(false);
    expect(dialogs()).toEqual([
      question,
      { message: 'Game "Ember Trail" deleted', title: "OK", kind: "info", buttons: "Ok" },
    ]);
  });

  it("after No changes nothing", async () => {
    answer = "No";
    expect(await deleteGame("ember", "Ember Trail")).toBe(false);
    expect(shell.commands()).toEqual(["plugin:dialog|message"]);
    expect(getConfig().installedGames.ember).toBeDefined();
  });

  it("a game whose folder is gone, or that has no record, is deleted all the same", async () => {
    shell.dirs.delete(`${GAMES}/ember`);
    expect(await deleteGame("ember", "Ember Trail")).toBe(true);
    expect(await deleteGame("glass", "Glass")).toBe(true);
    expect(shell.commands()).not.toContain("plugin:fs|remove");
    expect(savedConfig().installedGames).not.toHaveProperty("ember");
  });

  it("a failing removal keeps the record and shows the facility's text", async () => {
    shell.fail("plugin:fs|remove", "Permission denied (os error 13)");
    expect(await deleteGame("ember", "Ember Trail")).toBe(false);
    expect(getConfig().installedGames.ember).toBeDefined();
    expect(dialogs().at(-1)).toEqual({
      message: "Delete error: Permission denied (os error 13)",
      title: "Error",
      kind: "error",
      buttons: "Ok",
    });
  });

  it("an unsafe id is refused before the question", async () => {
    expect(await deleteGame("..", "Everything")).toBe(false);
    expect(dialogs()).toEqual([
      { message: 'Delete error: Error: Unsafe game id: ".."', title: "Error", kind: "error", buttons: "Ok" },
    ]);
    expect(shell.commands()).toEqual(["plugin:dialog|message"]);
  });
});
