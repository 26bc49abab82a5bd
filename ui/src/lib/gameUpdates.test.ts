import { beforeEach, describe, expect, test, vi } from "vitest";

import { normalizeCatalogue, type Game } from "./catalogue";
import { getConfig, loadConfig, resetConfigCache } from "./config";
import { checkGameUpdates, pendingUpdates } from "./gameUpdates";
import { locale } from "./stores";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

function game(id: string, name: unknown, current: string, versions: [string, string][]) {
  return { id, name, current_version: current, versions: versions.map(([version, channel]) => ({ version, channel, platforms: [] })) };
}

const games: Game[] = normalizeCatalogue({
  games: [
    game("ember", { ru: "Тропа", en: "Trail" }, "1.1", [["1.0", "stable"], ["1.1", "stable"], ["2.0-beta", "beta"]]),
    game("kite", "Kite", "0.3", [["0.3", "stable"], ["0.4", "beta"]]),
    game("7", "Seven", "2", [["2", "stable"]]),
    game("12", "Twelve", "3", [["3", "stable"]]),
  ],
});

function record(version: unknown, channel = "stable") {
  return { version, channel, path: "/x", executable: "run", installedAt: 0 };
}

describe("pendingUpdates", () => {
  test("entries in registry order (integer keys first), gone and current games left out", () => {
    const installed = {
      kite: record("0.3", "beta"),
      gone: record("0.1"),
      ember: record("1.1"),
      "12": record("1"),
      "7": record("1"),
      broken: null,
    };
    expect(pendingUpdates(installed, games, "en")).toEqual([
      { id: "7", name: "Seven", from: "1", to: "2" },
      { id: "12", name: "Twelve", from: "1", to: "3" },
      { id: "kite", name: "Kite", from: "0.3", to: "0.4" },
    ]);
    expect(pendingUpdates({ ember: record("1.0") }, games, "ru")).toEqual([{ id: "ember", name: "Тропа", from: "1.0", to: "1.1" }]);
    expect(pendingUpdates({ ember: record(undefined) }, games, "ru")).toEqual([]);
  });
});

describe("checkGameUpdates", () => {
  let shell: FakeBridge;
  let answer: string;
  const open = vi.fn();

  beforeEach(async () => {
    shell = installFakeBridge().useFakeFiles();
    answer = "Yes";
    shell.on("plugin:dialog|message", ({ buttons }: { buttons: string }) => (buttons === "YesNo" ? answer : "Ok"));
    resetConfigCache();
    await loadConfig();
    locale.set("en");
    open.mockReset();
  });

  function dialogs() {
    return shell.callsOf("plugin:dialog|message").map((call) => call.args);
  }

  const installed = { ember: record("1.0"), kite: record("0.3", "beta") };

  test("nothing due: one message, no navigation", async () => {
    await checkGameUpdates({ ember: record("1.1") }, games, open);
    expect(dialogs()).toEqual([{ message: "All games are up to date.", title: "Info", buttons: "Ok" }]);
    expect(open).not.toHaveBeenCalled();
  });

  test("one question listing every game; Yes hands the first game over with the update action", async () => {
    await checkGameUpdates(installed, games, open);
    expect(dialogs()).toEqual([
      {
        message: "Updates available:\nTrail: 1.0 → 1.1\nKite: 0.3 → 0.4\n\nInstall now?",
        title: "Game updates",
        kind: "info",
        buttons: "YesNo",
      },
    ]);
    expect(open).toHaveBeenCalledExactlyOnceWith("/project/ember?action=update");
  });

  test("No cancels with a message", async () => {
    answer = "No";
    await checkGameUpdates(installed, games, open);
    expect(dialogs().at(-1)).toEqual({ message: "Game update cancelled", title: "Info", buttons: "Ok" });
    expect(open).not.toHaveBeenCalled();
  });

  test.each([
    [false, 0],
    [true, 1],
    [undefined, 1],
    ["no", 1],
  ])("askForUpdate %j asks %i times", async (ask, questions) => {
    const settings = getConfig().settings as unknown as Record<string, unknown>;
    if (ask === undefined) delete settings.askForUpdate;
    else settings.askForUpdate = ask;
    await checkGameUpdates(installed, games, open);
    expect(dialogs()).toHaveLength(questions);
    expect(open).toHaveBeenCalledExactlyOnceWith("/project/ember?action=update");
  });

  test("without a loaded settings file it ends at getConfig, with no dialog", async () => {
    resetConfigCache();
    await expect(checkGameUpdates(installed, games, open)).rejects.toThrow("Config not loaded");
    expect(dialogs()).toEqual([]);
  });
});
