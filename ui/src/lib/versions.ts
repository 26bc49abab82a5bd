// Ordering of the publisher's version texts, the newest version of a release
// channel, and the version an installed game should be updated to.
//
// This is not semantic versioning: a text part compares as text against a
// number written in decimal, so "1.0.0-beta" sorts after "1.0.0". The
// publisher's catalogue relies on this order, so it is kept as it is.

/** The parts of a catalogue game record that the version rules read. */
export interface VersionedGame {
  current_version?: unknown;
  versions?: unknown;
}

type PartValue = bigint | string;

// A part is a number when it starts (after white space and an optional "+")
// with decimal digits; whatever follows them is ignored ("10abc" is 10).
// BigInt keeps long digit runs exact.
function partValue(part: string): PartValue {
  const digits = /^\s*\+?(\d+)/.exec(part);
  return digits ? BigInt(digits[1]) : part.toLowerCase();
}

function parts(version: string): PartValue[] {
  return version.split(/[.-]/).map(partValue);
}

/** 1 when a is the greater version, -1 when it is the smaller, 0 when equal. */
export function compareVersions(a: string, b: string): number {
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = left[i] ?? 0n;
    const y = right[i] ?? 0n;
    if (typeof x === "bigint" && typeof y === "bigint") {
      if (x !== y) return x > y ? 1 : -1;
      continue;
    }
    // String comparison is by UTF-16 code unit, a proper prefix first.
    const sx = x.toString();
    const sy = y.toString();
    if (sx !== sy) return sx > sy ? 1 : -1;
  }
  return 0;
}

function versionRecords(game: VersionedGame): Record<string, unknown>[] {
  if (!Array.isArray(game.versions)) return [];
  return game.versions.filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null);
}

/**
 * The greatest version text among the game's versions of `channel`, or null.
 * Of versions that compare equal, the one listed first wins. Records whose
 * `version` is not a text take no part.
 */
export function latestInChannel(game: VersionedGame, channel: string): string | null {
  let best: string | null = null;
  for (const record of versionRecords(game)) {
    if (record.channel !== channel || typeof record.version !== "string") continue;
    if (best === null || compareVersions(record.version, best) === 1) best = record.version;
  }
  return best;
}

/**
 * The version an installed game should move to: the newest of its own
 * channel when that is newer than the installed one, else the catalogue's
 * current version when that is newer; null when neither is. Never a version
 * lower than or equal to the installed one.
 */
export function updateTarget(game: VersionedGame, installedVersion: unknown, installedChannel: unknown): string | null {
  if (typeof installedVersion !== "string") return null;
  const latest = typeof installedChannel === "string" ? latestInChannel(game, installedChannel) : null;
  if (latest && compareVersions(latest, installedVersion) === 1) return latest;
  const current = game.current_version;
  if (typeof current === "string" && current !== installedVersion && compareVersions(current, installedVersion) === 1) {
    return current;
  }
  return null;
}
