// Starting and deleting an installed game, with the dialogs that explain
// what happened.
import { get } from "svelte/store";

import { ask, message, type DialogKind } from "./bindings/dialog";
import { exists, remove } from "./bindings/fs";
import { join } from "./bindings/path";
import { spawn } from "./bindings/shell";
import { platformKey } from "./catalogue";
import { getConfig, saveConfig } from "./config";
import { t } from "./i18n";
import { checkGameId } from "./install";

function notify(text: string, title: string, kind: DialogKind): Promise<void> {
  return message(text, { title, kind });
}

// A page's own failures read "Error: " and their message; a facility's
// rejection is its plain text.
function failureText(error: unknown): string {
  return String(error);
}

// The program path travels as the shell's $0, never inside the command
// text, so no character of it can act as shell syntax.
const UNIX_START = 'exec "$0"';

export async function launchGame(id: string): Promise<void> {
  const tr = get(t);
  const config = getConfig();
  try {
    checkGameId(id);
  } catch (error) {
    await notify(tr("games.launchError", { error: failureText(error) }), "Error", "error");
    return;
  }
  const record = config.installedGames[id];
  if (!record) {
    await notify(tr("games.notInstalled"), "Error", "error");
    return;
  }
  const program = await join(record.path, record.executable);
  if (!(await exists(program))) {
    await notify(tr("games.fileNotFound", { path: program }), "Error", "error");
    return;
  }
  config.lastGame = id;
  await saveConfig(config);
  const key = platformKey();
  try {
    let args: string[];
    let scoped: string;
    if (key.startsWith("windows")) {
      scoped = "run-windows";
      args = ["/c", "start", "", program];
    } else if (key.startsWith("linux")) {
      scoped = "run-unix";
      args = ["-c", UNIX_START, program];
    } else {
      throw new Error("Unsupported platform");
    }
    // Nobody follows the game: its output and end are dropped.
    await spawn(scoped, args, () => {}, {});
  } catch (error) {
    console.error("Launch error:", error);
    await notify(tr("games.launchError", { error: failureText(error) }), "Error", "error");
  }
}

export async function deleteGame(id: string, name: string): Promise<boolean> {
  const tr = get(t);
  try {
    checkGameId(id);
  } catch (error) {
    await notify(tr("games.deleteError", { error: failureText(error) }), "Error", "error");
    return false;
  }
  if (!(await ask(tr("games.deleteConfirm", { name }), { title: "Warning", kind: "warning" }))) return false;
  try {
    const config = getConfig();
    const record = config.installedGames[id];
    if (record && (await exists(record.path))) {
      await remove(record.path, { recursive: true });
    }
    delete config.installedGames[id];
    await saveConfig(config);
    await notify(tr("games.deleted", { name }), "OK", "info");
    return true;
  } catch (error) {
    console.error(error);
    await notify(tr("games.deleteError", { error: failureText(error) }), "Error", "error");
    return false;
  }
}
