// Putting one version of a game on disk: download its build into the game's
// staging folder, unpack it there, and only then replace the install folder
// and register it in config.json. Every path is made with the path
// facility's join, one name at a time, under the application data folder.
import { invoke } from "./bindings/core";
import { exists, mkdir, open, readDir, remove, rename, type FileHandle } from "./bindings/fs";
import { fetch } from "./bindings/http";
import { appDataDir, join } from "./bindings/path";
import { execute } from "./bindings/shell";
import { platformKey, type Build, type Game, type Version } from "./catalogue";
import { getConfig, saveConfig, type InstalledGame } from "./config";

export type ArchiveKind = "zip" | undefined;

// A game id names a folder beside every other game's and a route segment,
// so it must be one plain name: not empty, not "." or "..", not the
// staging folder of another game, and free of separators and control
// characters.
export function checkGameId(id: unknown): string {
  if (
    typeof id !== "string" ||
    id === "" ||
    id === "." ||
    id === ".." ||
    id.startsWith("staging-") ||
    /[/\\\u0000-\u001f\u007f-\u009f]/.test(id)
  ) {
    throw new Error(`Unsafe game id: ${JSON.stringify(id)}`);
  }
  return id;
}

// A build's program path is joined under the install folder and run, so it
// follows the rule for names inside an archive: relative, no NUL, no drive
// prefix, and never climbing above its start with "..".
export function checkExecutable(executable: string): string {
  const parts = executable.split("/");
  let unsafe = executable.includes("\0") || executable.startsWith("/") || /^[A-Za-z]:$/.test(parts[0]);
  let depth = 0;
  for (const part of parts) {
    if (part === "..") {
      if (depth === 0) unsafe = true;
      depth--;
    } else if (part !== "" && part !== ".") {
      depth++;
    }
  }
  if (unsafe) throw new Error(`Unsafe executable path: ${JSON.stringify(executable)}`);
  return executable;
}

export function archiveKind(url: string, archive: unknown): ArchiveKind {
  if (archive === "zip") return "zip";
  if (archive === "none") return undefined;
  return url.split("?")[0].toLowerCase().endsWith(".zip") ? "zip" : undefined;
}

export function fileNameFromUrl(url: string, fallback: string): string {
  const pieces = url.split("?")[0].split("/");
  return pieces[pieces.length - 1] || fallback;
}

async function makeDirectory(path: string): Promise<void> {
  await mkdir(path, { recursive: true });
}

export async function removeIfExists(path: string): Promise<void> {
  if (await exists(path)) await remove(path, { recursive: true });
}

// How many of a move's renames may be under way at once. The shell runs a
// page's file calls in the order they were sent, so a rename sent before the
// last one answered still sees the folders made before it, and the calls
// queue in the shell instead of each waiting for a round trip.
export const RENAMES_IN_FLIGHT = 32;

// Files move one at a time by rename; folders are made anew, so a target
// that already holds some of the tree is merged into, not replaced. The
// first failure ends the move: nothing more is sent once it is known, and the
// move fails with its error once the renames under way have answered.
export async function moveTree(source: string, target: string): Promise<void> {
  let underway = 0;
  let failure: { error: unknown } | undefined;
  let answered = () => {};
  // Resolves at the next answer; one waiter at a time, so each answer costs
  // the same however many renames are under way.
  const nextAnswer = () => new Promise<void>((resolve) => (answered = resolve));
  // Every call of the move goes out through here. Calls sent before a failure
  // was known may fail after it; theirs is not the reason the move stopped.
  const send = async <T>(call: () => Promise<T>): Promise<T> => {
    if (failure) throw failure.error;
    try {
      return await call();
    } catch (error) {
      failure ??= { error };
      throw failure.error;
    }
  };
  const move = async (from: string, to: string): Promise<void> => {
    for (const entry of await send(() => readDir(from))) {
      const inner = await send(() => join(from, entry.name));
      const outer = await send(() => join(to, entry.name));
      if (entry.isDirectory) {
        await send(() => makeDirectory(outer));
        await move(inner, outer);
        continue;
      }
      underway++;
      send(() => rename(inner, outer))
        .catch(() => {})
        .finally(() => {
          underway--;
          answered();
        });
      while (underway >= RENAMES_IN_FLIGHT) await nextAnswer();
    }
  };
  try {
    await move(source, target);
  } catch (error) {
    failure ??= { error };
  }
  while (underway) await nextAnswer();
  if (failure) throw failure.error;
}

// Leading digits of a content-length value; a value without any gives no
// total.
function contentLength(value: string | null): number | undefined {
  if (value === null) return undefined;
  const digits = /^\d+/.exec(value);
  return digits ? Number(digits[0]) : 0;
}

// Statuses whose answer has no body at all.
const BODILESS = new Set([101, 103, 204, 205, 304]);

// Streams `url` into the file at `dest`: each part is written as it comes,
// with the next part already asked for while the last one is written (one
// part ahead at most, written in order). Resolves with the bytes received.
export async function downloadFile(
  url: string,
  dest: string,
  size: unknown,
  onProgress: (received: number, total: number) => void,
): Promise<number> {
  const response = await fetch(url);
  if (!response.ok) {
    await response.cancel();
    throw new Error(`Download error: ${response.status}`);
  }
  if (BODILESS.has(response.status)) {
    await response.cancel();
    throw new Error("Empty response body");
  }
  const total = contentLength(response.header("content-length")) ?? (typeof size === "number" ? size : 0);

  let file: FileHandle;
  try {
    file = await open(dest, { write: true, create: true, truncate: true });
  } catch (error) {
    await response.cancel();
    throw error;
  }
  let received = 0;
  const parts = response.chunks();
  let ahead = parts.next();
  try {
    for (;;) {
      const part = await ahead;
      if (part.done) break;
      ahead = parts.next();
      await file.write(part.value);
      received += part.value.byteLength;
      if (total) onProgress(received, total);
    }
  } catch (error) {
    // The read still under way goes with the response.
    ahead.catch(() => {});
    await response.cancel().catch(() => {});
    await file.close().catch(() => {});
    throw error;
  }
  await file.close();
  if (size && received !== size) throw new Error(`Size mismatch: got ${received}, expected ${size}`);
  return received;
}

export async function installGame(
  game: Game,
  version: Version,
  onProgress: (percent: number) => void,
): Promise<void> {
  const id = checkGameId(game.id);
  const key = platformKey();
  if (!Array.isArray(version.platforms)) throw new Error(`Version ${version.version} has no builds`);
  const build = (version.platforms as Build[]).find((candidate) => candidate?.system === key);
  if (!build) throw new Error(`Platform ${key} not supported`);
  const url = build.url;
  if (typeof url !== "string" || url === "") throw new Error(`The ${key} build has no download address`);
  const kind = archiveKind(url, build.archive);
  const executable = typeof build.executable === "string" ? build.executable : "";
  if (kind === "zip" && !executable) {
    throw new Error("For zip archives, `executable` must be set in the manifest");
  }
  if (executable) checkExecutable(executable);

  const data = await appDataDir();
  const gamesDir = await join(data, "games");
  const installDir = await join(gamesDir, id);
  const staging = await join(gamesDir, `staging-${id}`);
  await makeDirectory(gamesDir);
  await removeIfExists(staging);
  await makeDirectory(staging);
  const name =
    kind === "zip"
      ? fileNameFromUrl(url, "archive.zip")
      : executable || fileNameFromUrl(url, "game.exe");
  const file = await join(staging, name);

  try {
    await downloadFile(url, file, build.size, (received, total) =>
      onProgress(Math.min(90, Math.round((received / total) * 90))),
    );
    onProgress(90);
    const unpacked = await join(staging, "extracted");
    await makeDirectory(unpacked);
    let program: string;
    if (kind === "zip") {
      program = executable;
      await invoke("extract_zip", { archivePath: file, destDir: unpacked });
      if (!(await exists(await join(unpacked, program)))) {
        throw new Error(`Executable not found in archive: ${program}`);
      }
    } else {
      program = name;
      await rename(file, await join(unpacked, name));
    }
    onProgress(95);
    if (key.startsWith("linux")) {
      const programPath = await join(unpacked, program);
      try {
        await execute("chmod", ["+x", programPath], {});
      } catch (error) {
        console.warn("chmod failed:", error);
      }
    }
    await removeIfExists(installDir);
    await makeDirectory(installDir);
    await moveTree(unpacked, installDir);
    onProgress(100);
    const config = getConfig();
    const record: InstalledGame = {
      version: version.version as string,
      channel: version.channel as string,
      path: installDir,
      executable: program,
      installedAt: Date.now(),
    };
    config.installedGames[id] = record;
    await saveConfig(config);
  } finally {
    await removeIfExists(staging);
  }
}
