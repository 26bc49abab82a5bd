import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import {
  getGame,
  getGames,
  groupByLineup,
  hasBuildFor,
  lineupKey,
  lineupTitle,
  loadManifest,
  localize,
  normalizeCatalogue,
  platformKey,
  type Game,
} from "./catalogue";
import { BodyTooLarge, WHOLE_BODY_LIMIT } from "./bindings/http";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { expectFailure, serveHttp } from "./testing/fakeHttp";

const CATALOGUE = "https://halvet.marbryn.games/halvet/projects.json";

function build(system: string, extra: Record<string, unknown> = {}) {
  return { system, url: `https://site/${system}.zip`, size: 10, executable: "bin/run", ...extra };
}

describe("normalizeCatalogue", () => {
  test("plain texts become {ru, en}, channels default to stable, platforms come from the display version", () => {
    const [game] = normalizeCatalogue({
      generator: "ignored",
      games: [
        {
          id: "kite",
          name: "Kite",
          description: { en: "only English" },
          lineup: "Labs",
          extra: [1, 2],
          current_version: "1.1",
          versions: [
            { version: "1.0", platforms: [build("linux-x86_64")] },
            { version: "1.1", channel: "", platforms: [build("linux-x86_64", { url: "a" }), build("windows-x86_64"), build("linux-x86_64", { url: "b", archive: "zip" })] },
            { version: "2.0", channel: "beta", platforms: [] },
            { version: "2.1", channel: 0, platforms: [] },
            { version: "2.2", channel: null, platforms: [] },
            { version: "2.3", channel: false, platforms: [] },
          ],
        },
      ],
    });
    expect(game.name).toEqual({ ru: "Kite", en: "Kite" });
    expect(game.description).toEqual({ en: "only English" });
    expect(game.lineup).toEqual({ ru: "Labs", en: "Labs" });
    expect(game.extra).toEqual([1, 2]);
    expect((game.versions as { channel: unknown }[]).map((v) => v.channel)).toEqual(
      ["stable", "stable", "beta", "stable", "stable", "stable"],
    );
    // The later build of a system wins; only url, size and executable are copied.
    expect(game.platforms).toEqual({
      "linux-x86_64": { url: "b", size: 10, executable: "bin/run" },
      "windows-x86_64": { url: "https://site/windows-x86_64.zip", size: 10, executable: "bin/run" },
    });
  });

  test("the display version is matched as text, else the first", () => {
    const games = normalizeCatalogue({
      games: [
        { id: "a", current_version: "1.0.0", versions: [{ version: "1.0", platforms: [build("x")] }, { version: "1.0.0", platforms: [build("y")] }] },
        { id: "b", current_version: "9", versions: [{ version: "1", platforms: [build("first")] }, { version: "2", platforms: [build("second")] }] },
      ],
    });
    expect(Object.keys(games[0].platforms as object)).toEqual(["y"]);
    expect(Object.keys(games[1].platforms as object)).toEqual(["first"]);
  });

  test("a game without a versions array keeps its own platforms and is no failure", () => {
    const [game] = normalizeCatalogue({ games: [{ id: "a", platforms: "kept", versions: "later" }] });
    expect(game.platforms).toBe("kept");
    expect(normalizeCatalogue({ games: [] })).toEqual([]);
  });

  test("a system named __proto__ stays an ordinary entry", () => {
    const [game] = normalizeCatalogue({ games: [{ id: "a", versions: [{ version: "1", platforms: [build("__proto__")] }] }] });
    expect(Object.keys(game.platforms as object)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(game.platforms)).toBe(Object.prototype);
  });

  test.each([
    ["a top level that is not an object", [1]],
    ["no games array", { games: {} }],
    ["null", null],
    ["a game that is not an object", { games: ["kite"] }],
    ["a game without id", { games: [{ name: "Kite" }] }],
    ["an id of another type", { games: [{ id: 7 }] }],
    ["an empty id", { games: [{ id: "" }] }],
    ["an id that climbs", { games: [{ id: ".." }] }],
    ["an id with a slash", { games: [{ id: "a/b" }] }],
    ["an id with a query mark", { games: [{ id: "a?action=update" }] }],
    ["a version that is not an object", { games: [{ id: "a", versions: ["1.0"] }] }],
    ["an empty versions array", { games: [{ id: "a", versions: [] }] }],
    ["a display version without platforms", { games: [{ id: "a", versions: [{ version: "1" }] }] }],
    ["a null build", { games: [{ id: "a", versions: [{ version: "1", platforms: [null] }] }] }],
  ])("%s is a malformed catalogue", (_, document) => {
    expect(() => normalizeCatalogue(document)).toThrow(/^Malformed catalogue/);
  });
});

describe("localize", () => {
  test.each([
    ["Kite", "en", "Kite"],
    [{ ru: "Змей", en: "Kite" }, "ru", "Змей"],
    [{ ru: "Змей", en: "Kite" }, "en", "Kite"],
    [{ ru: "", en: "Kite" }, "ru", "Kite"],
    [{ en: "Kite" }, "ru", "Kite"],
    [{ ru: "Змей" }, "en", "Змей"],
    [{}, "ru", ""],
    [undefined, "ru", ""],
    [0, "ru", ""],
    [false, "en", ""],
    // What a screen cannot show as text is no text.
    [42, "ru", ""],
    [{ ru: 5, en: "Kite" }, "ru", "Kite"],
    [{ ru: { b: 1 } }, "ru", ""],
    [["Kite"], "ru", ""],
  ])("%j in %s gives %j", (value, language, expected) => {
    expect(localize(value, language)).toBe(expected);
  });
});

describe("lineups", () => {
  test.each([
    [{ ru: "Аркады", en: "Arcade" }, "Аркады", "Аркады", "Arcade"],
    [{ ru: "", en: "Arcade" }, "Arcade", "Arcade", "Arcade"],
    [undefined, "other", "Прочие проекты", "Other projects"],
    [{}, "other", "Прочие проекты", "Other projects"],
    [{ ru: 3 }, "other", "Прочие проекты", "Other projects"],
  ])("%j: key %j, titles %j and %j", (lineup, key, ru, en) => {
    expect(lineupKey(lineup)).toBe(key);
    expect(lineupTitle(lineup, "ru")).toBe(ru);
    expect(lineupTitle(lineup, "en")).toBe(en);
  });

  test("groupByLineup keeps first appearance and catalogue order; a lineup called other joins the games without one", () => {
    const games = normalizeCatalogue({
      games: [
        { id: "a", lineup: { ru: "Аркады", en: "Arcade" } },
        { id: "b" },
        { id: "c", lineup: { ru: "Головоломки", en: "Puzzles" } },
        { id: "d", lineup: { ru: "Аркады", en: "Arcade games" } },
        { id: "e", lineup: "other" },
      ],
    });
    const groups = groupByLineup(games).map(([key, list]) => [key, list.map((g: Game) => g.id)]);
    expect(groups).toEqual([
      ["Аркады", ["a", "d"]],
      ["other", ["b", "e"]],
      ["Головоломки", ["c"]],
    ]);
  });
});

describe("loadManifest", () => {
  let shell: FakeBridge;
  let consoleError: ReturnType<typeof vi.spyOn>;

  const catalogue = {
    games: [
      { id: "kite", name: "Kite", current_version: "1", versions: [{ version: "1", platforms: [build("linux-x86_64")] }] },
      { id: "meadow", name: "Meadow", current_version: "1", versions: [{ version: "1", platforms: [build("windows-x86_64")] }] },
    ],
  };

  beforeEach(async () => {
    shell = installFakeBridge();
    consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    serveHttp(shell, { [CATALOGUE]: { body: JSON.stringify(catalogue) } });
    await loadManifest();
    shell.calls.length = 0;
  });

  afterEach(() => consoleError.mockRestore());

  test("a load replaces the list; games are found by id and by platform", () => {
    expect(getGames().map((g) => g.id)).toEqual(["kite", "meadow"]);
    expect(getGame("meadow")?.name).toEqual({ ru: "Meadow", en: "Meadow" });
    expect(getGame("missing")).toBeUndefined();
    expect(platformKey()).toBe("linux-x86_64");
    expect(getGames().filter((g) => hasBuildFor(g, platformKey())).map((g) => g.id)).toEqual(["kite"]);
  });

  test("sends one request and reads the body to its end", async () => {
    await loadManifest();
    expect(shell.commands()).toEqual(["plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body"]);
    expect(shell.calls[0].args).toEqual({ clientConfig: { url: CATALOGUE, method: "GET" } });
  });

  test.each([
    ["a status outside 200..299", { status: 404, statusText: "Not Found", body: "gone" }, new Error("HTTP 404: Not Found")],
    ["a body that is not JSON", { body: "{ games: [" }, SyntaxError],
    ["a malformed catalogue", { body: JSON.stringify({ games: [{ id: "a", versions: [] }] }) }, /^Malformed catalogue/],
    ["a body over the size cap", { headers: { "Content-Length": String(WHOLE_BODY_LIMIT + 1) }, body: "{}" }, new BodyTooLarge()],
    ["the facility's refusal", "url not allowed on the configured scope: " + CATALOGUE, "url not allowed on the configured scope: " + CATALOGUE],
  ])("%s fails the load, is logged, and keeps the list loaded before", async (_, answer, failure) => {
    serveHttp(shell, { [CATALOGUE]: answer });
    await expectFailure(loadManifest(), failure);
    expect(consoleError).toHaveBeenCalledWith("Failed to load manifest:", expect.anything());
    expect(getGames().map((g) => g.id)).toEqual(["kite", "meadow"]);
  });

  test("an empty games list loads and empties the list", async () => {
    serveHttp(shell, { [CATALOGUE]: { body: '{"games": []}' } });
    await loadManifest();
    expect(getGames()).toEqual([]);
  });

  test.each([
    ["macos", "aarch64", "darwin-aarch64"],
    ["windows", "x86_64", "windows-x86_64"],
    ["freebsd", "x86_64", "freebsd-x86_64"],
  ])("the platform %s on %s gives %s", (platform, arch, key) => {
    (globalThis as { __HALVET__?: { os?: unknown } }).__HALVET__!.os = { platform, arch, family: "unix", eol: "\n" };
    expect(platformKey()).toBe(key);
  });
});
