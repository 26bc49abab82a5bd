import { describe, expect, test } from "vitest";

import { groupByLineup, lineupKey, lineupTitle, localize, normalizeCatalogue, type Game } from "./catalogue";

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
