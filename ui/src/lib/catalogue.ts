// The publisher's catalogue: fetched anew by every screen that shows it,
// normalised once at load, and read through the small helpers below.
//
// Everything in it comes from the network: screens show its values as plain
// text only, and a value of an unexpected type never reaches string code
// (`localize` answers text whatever it is given).

import { osInfo } from "./bindings/core";
import { fetch } from "./bindings/http";
import { publisherBase } from "./site";

/** A localised text as normalised: {ru, en}; the publisher may also send a plain string. */
export type Localized = { ru?: unknown; en?: unknown };

export interface Build {
  system?: unknown;
  url?: unknown;
  size?: unknown;
  executable?: unknown;
  archive?: unknown;
  [member: string]: unknown;
}

export interface Version {
  version?: unknown;
  channel?: unknown;
  name?: unknown;
  platforms?: unknown;
  [member: string]: unknown;
}

export interface Game {
  id: string;
  name?: unknown;
  description?: unknown;
  lineup?: unknown;
  icon?: unknown;
  screenshots?: unknown;
  current_version?: unknown;
  versions?: unknown;
  /** Builds of the display version by platform key (own properties only). */
  platforms?: unknown;
  [member: string]: unknown;
}

let games: Game[] = [];

export class MalformedCatalogue extends Error {
  constructor(detail: string) {
    super(`Malformed catalogue: ${detail}`);
    this.name = "MalformedCatalogue";
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An id becomes a route segment and the name of the game's install folder:
// nothing that ends a segment or a file name, or that names another folder.
// eslint-disable-next-line no-control-regex
const UNSAFE_ID = /[/\\?#%\u0000-\u001f\u007f]/;

function usableId(id: unknown): id is string {
  return typeof id === "string" && id !== "" && id !== "." && id !== ".." && !UNSAFE_ID.test(id);
}

function toLocalized(value: unknown): unknown {
  return typeof value === "string" ? { ru: value, en: value } : value;
}

function normalizeGame(element: unknown, index: number): Game {
  if (!isRecord(element)) throw new MalformedCatalogue(`game ${index} is not an object`);
  const { id } = element;
  if (!usableId(id)) {
    throw new MalformedCatalogue(`game ${index} has no usable id`);
  }
  const game: Game = { ...element, id };
  game.name = toLocalized(game.name);
  game.description = toLocalized(game.description);
  game.lineup = toLocalized(game.lineup);
  if (!Array.isArray(game.versions)) return game;

  const versions = game.versions.map((version, v): Version => {
    if (!isRecord(version)) throw new MalformedCatalogue(`game ${id}: version ${v} is not an object`);
    return version.channel ? { ...version } : { ...version, channel: "stable" };
  });
  game.versions = versions;
  if (versions.length === 0) throw new MalformedCatalogue(`game ${id} has no versions`);
  const display = versions.find((v) => v.version === game.current_version) ?? versions[0];
  if (!Array.isArray(display.platforms)) throw new MalformedCatalogue(`game ${id}: its version has no platforms`);
  const platforms: Record<string, unknown> = {};
  for (const build of display.platforms) {
    if (!isRecord(build)) throw new MalformedCatalogue(`game ${id}: a build is not an object`);
    // defineProperty: a system named "__proto__" stays an ordinary entry.
    Object.defineProperty(platforms, String(build.system), {
      value: { url: build.url, size: build.size, executable: build.executable },
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  game.platforms = platforms;
  return game;
}

/** Normalises a parsed `projects.json`; throws MalformedCatalogue. */
export function normalizeCatalogue(document: unknown): Game[] {
  if (!isRecord(document) || !Array.isArray(document.games)) {
    throw new MalformedCatalogue("no games list");
  }
  return document.games.map(normalizeGame);
}

/** Fetches and normalises the catalogue; the list changes only when all of it loaded. */
export async function loadManifest(): Promise<void> {
  try {
    const response = await fetch(`${publisherBase()}/projects.json`);
    if (!response.ok) {
      await response.cancel().catch(() => {}); // the shell keeps an unread body
      throw new Error(`HTTP ${response.status}: ${response.statusText}`);
    }
    games = normalizeCatalogue(JSON.parse(await response.text()));
  } catch (error) {
    console.error("Failed to load manifest:", error);
    throw error;
  }
}

/** The catalogue list as last loaded; callers only read it. */
export function getGames(): Game[] {
  return games;
}

export function getGame(id: unknown): Game | undefined {
  return games.find((game) => game.id === id);
}

/** Whether a normalised game has a build for the platform key. */
export function hasBuildFor(game: Game, key: string): boolean {
  return isRecord(game.platforms) && Object.hasOwn(game.platforms, key);
}

const OS_PART: Record<string, string> = { windows: "windows", linux: "linux", macos: "darwin" };

/** The platform key of the running system: "linux-x86_64" on this build. */
export function platformKey(): string {
  const { platform, arch } = osInfo();
  return `${Object.hasOwn(OS_PART, platform) ? OS_PART[platform] : platform}-${arch}`;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The text of a localised value for the language; always a string. */
export function localize(value: unknown, language: string): string {
  if (!value) return "";
  if (typeof value === "string") return value;
  if (typeof value !== "object") return "";
  const record = value as Record<string, unknown>;
  return text(record[language]) || text(record.ru) || text(record.en);
}

/** The group a lineup belongs to, the same in both languages. */
export function lineupKey(lineup: unknown): string {
  if (!isRecord(lineup)) return "other";
  return text(lineup.ru) || text(lineup.en) || "other";
}

export function lineupTitle(lineup: unknown, language: string): string {
  return localize(lineup, language) || (language === "en" ? "Other projects" : "Прочие проекты");
}

/** Games grouped by lineup key, groups and games in catalogue order. */
export function groupByLineup(list: Game[]): [string, Game[]][] {
  const groups = new Map<string, Game[]>();
  for (const game of list) {
    const key = lineupKey(game.lineup);
    const group = groups.get(key);
    if (group) group.push(game);
    else groups.set(key, [game]);
  }
  return [...groups];
}
