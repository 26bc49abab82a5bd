// The game-update check of the Projects screen: one question about every
// installed game that has an update target, then the first of them is
// handed to its Project screen, which carries the update out.

import { get } from "svelte/store";

import { ask, message } from "./bindings/dialog";
import { localize, type Game } from "./catalogue";
import { getConfig } from "./config";
import { tNow } from "./i18n";
import { locale } from "./stores";
import { updateTarget } from "./versions";

export interface UpdateEntry {
  id: string;
  name: string;
  from: string;
  to: string;
}

type Registry = Record<string, { version?: unknown; channel?: unknown } | null | undefined>;

/**
 * One entry per installed game that the catalogue still lists and that has
 * an update target, in the registry's key order.
 */
export function pendingUpdates(installed: Registry, games: Game[], language: string): UpdateEntry[] {
  const entries: UpdateEntry[] = [];
  for (const id of Object.keys(installed)) {
    const record = installed[id];
    const game = games.find((g) => g.id === id);
    if (!game || typeof record !== "object" || record === null) continue;
    const to = updateTarget(game, record.version, record.channel);
    if (to !== null) entries.push({ id, name: localize(game.name, language), from: String(record.version), to });
  }
  return entries;
}

/**
 * Asks about the pending updates (unless the user turned the question off)
 * and opens the first game's Project screen with the update action through
 * `open`. `installed` and `games` are the screen's state as it was loaded.
 */
export async function checkGameUpdates(
  installed: Registry,
  games: Game[],
  open: (address: string) => unknown,
): Promise<void> {
  const config = getConfig();
  const entries = pendingUpdates(installed, games, get(locale));
  if (entries.length === 0) {
    await message(tNow("projects.allGamesUpToDate"), { title: "Info" });
    return;
  }
  let accepted = config.settings?.askForUpdate === false;
  if (!accepted) {
    const list = entries.map((entry) => tNow("projects.updateList", { ...entry })).join("\n");
    accepted = await ask(tNow("projects.updatePrompt", { list }), { title: tNow("projects.updatesTitle"), kind: "info" });
  }
  if (accepted) {
    await open(`/project/${entries[0].id}?action=update`);
  } else {
    await message(tNow("projects.updateCancelled"), { title: "Info" });
  }
}
