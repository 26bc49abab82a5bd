import { describe, expect, test } from "vitest";

import { compareVersions, latestInChannel, updateTarget } from "./versions";

describe("compareVersions", () => {
  // a, b, result
  const table: [string, string, number][] = [
    ["1.10", "1.9", 1],
    ["2.0", "10.0", -1],
    ["1.0", "1.0.0", 0],
    ["1.01", "1.1", 0],
    ["1.0.0", "1.0.0-1", -1],
    ["1.0.0-beta", "1.0.0", 1],
    ["1.0.0-beta", "1.0.0-1", 1],
    ["1.0.0-alpha", "1.0.0-beta", -1],
    ["1.0.0-rc1", "1.0.0-RC1", 0],
    ["1.0.0-beta.2", "1.0.0-beta.10", -1],
    ["1.2a", "1.2b", 0],
    ["V1", "1", 1],
    ["V10", "V9", -1],
    ["1..2", "1.0.2", -1],
    ["", "0", -1],
    ["", "", 0],
    // Beyond the worked results: leading white space and "+", digit runs
    // longer than a double holds, a text that is a prefix of another.
    [" 2.+3", "2.3", 0],
    ["1.12345678901234567890", "1.12345678901234567891", -1],
    ["1.0-rc", "1.0-rc1", -1],
    ["1.007", "1.7", 0],
  ];
  test.each(table)("%j against %j gives %i", (a, b, result) => {
    expect(compareVersions(a, b)).toBe(result);
    expect(compareVersions(b, a)).toBe(-result || 0);
  });
});

function game(current: unknown, versions: [unknown, string][]) {
  return { current_version: current, versions: versions.map(([version, channel]) => ({ version, channel })) };
}

describe("latestInChannel", () => {
  test.each([
    ["the greatest of the channel, not the last listed", game("1.0", [["1.2", "stable"], ["1.10", "stable"], ["2.0", "beta"], ["1.9", "stable"]]), "stable", "1.10"],
    ["of equal versions the one listed first", game("1.0", [["1.0", "stable"], ["1.0.0", "stable"]]), "stable", "1.0"],
    ["a channel no record has", game("1.0", [["1.0", "stable"]]), "beta", null],
    ["no versions", { current_version: "1.0", versions: [] }, "stable", null],
    ["versions not an array", { current_version: "1.0" }, "stable", null],
    ["a record without a version text takes no part", game("1.0", [[7, "stable"], ["0.5", "stable"]]), "stable", "0.5"],
  ])("%s", (_, g, channel, expected) => {
    expect(latestInChannel(g, channel)).toBe(expected);
  });
});

describe("updateTarget", () => {
  test.each([
    ["the newest of the installed channel first", game("2.0", [["0.9", "beta"], ["1.1", "beta"], ["2.0", "stable"]]), "1.0", "beta", "1.1"],
    ["then the current version", game("2.0", [["1.1", "beta"], ["2.0", "stable"]]), "1.1", "beta", "2.0"],
    ["nothing when up to date", game("2.0", [["2.0", "stable"]]), "2.0", "stable", null],
    ["nothing when newer than the catalogue", game("2.0", [["2.0", "stable"]]), "3.0", "stable", null],
    ["a suffix counts as newer", game("1.0.0", [["1.0.0", "stable"]]), "1.0.0-beta", "stable", null],
    ["an unknown channel falls back to the current version", game("1.5", [["1.5", "stable"]]), "1.0", "nightly", "1.5"],
    ["never a downgrade", game("1.0", [["0.5", "stable"], ["1.0", "stable"]]), "1.2", "stable", null],
    ["an installed record without a version text", game("2.0", [["2.0", "stable"]]), undefined, "stable", null],
    ["a current version that is not a text", game(2, [["1.0", "stable"]]), "1.0", "stable", null],
  ])("%s", (_, g, version, channel, expected) => {
    expect(updateTarget(g, version, channel)).toBe(expected);
  });
});
