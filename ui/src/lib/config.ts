// The settings file `config.json` in the application data directory: the
// user's settings, the game started last and the installed-games registry.
// Loaded once per page load and cached; every change is made on the cached
// record and written back whole with `saveConfig`.
import { exists, mkdir, readTextFile, writeTextFile } from "./bindings/fs";
import { appDataDir, join } from "./bindings/path";

// A type rather than an interface, so that it is a plain record of members:
// the Settings screen edits a copy member by member and hands it back whole.
export type Settings = {
  backgroundUpdates: boolean;
  autoUpdateHalvet: boolean;
  autoUpdateGames: boolean;
  askForUpdate: boolean;
  allowDowngrade: boolean;
  updateCheckInterval: number | null;
  locale: string;
};

export interface InstalledGame {
  version: string;
  channel: string;
  path: string;
  executable: string;
  installedAt: number;
}

export interface Config {
  settings: Settings;
  lastGame: string | null;
  installedGames: Record<string, InstalledGame>;
}

export const CONFIG_FILE = "config.json";
export const CORRUPTED = "Cannot start: config file is corrupted";

export function defaultConfig(): Config {
  return {
    settings: {
      backgroundUpdates: true,
      autoUpdateHalvet: false,
      autoUpdateGames: false,
      askForUpdate: true,
      allowDowngrade: false,
      updateCheckInterval: 60,
      locale: "ru",
    },
    lastGame: null,
    installedGames: {},
  };
}

// Two-space indentation, members in the record's order, no final newline.
export function configText(config: Config): string {
  return JSON.stringify(config, null, 2);
}

let cached: Config | null = null;
// A load under way: the layout and the first screen both load at start, and
// share one read (and on a first run one write of the defaults).
let loading: Promise<Config> | null = null;
// Saves are written one after another, in the order they were asked for, so
// the file ends with the snapshot of the save started last.
let saving: Promise<unknown> = Promise.resolve();

async function configPath(): Promise<{ dir: string; file: string }> {
  const dir = await appDataDir();
  return { dir, file: await join(dir, CONFIG_FILE) };
}

// Deepest nesting of arrays and objects a settings file may have, as for
// every JSON the launcher reads. The engine reads deeper files, but its JSON
// writer gives up on them (its stack runs out), so every later save of such
// a record would fail and the user's changes with it.
const MAX_DEPTH = 512;

// Whether `text` nests arrays and objects deeper than MAX_DEPTH, counting
// brackets outside strings in one pass.
function nestsTooDeep(text: string): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (inString) {
      if (c === "\\") ++i;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "[" || c === "{") {
      if (++depth > MAX_DEPTH) return true;
    } else if ((c === "]" || c === "}") && depth > 0) {
      --depth;
    }
  }
  return false;
}

async function parseConfig(file: string): Promise<Config> {
  try {
    const text = await readTextFile(file);
    if (nestsTooDeep(text)) throw new RangeError(`the file is nested deeper than ${MAX_DEPTH} levels`);
    const parsed = JSON.parse(text);
    const settings = parsed.settings;
    if (typeof settings !== "object" || settings === null) throw new TypeError("the file has no settings object");
    if (settings.locale === undefined || settings.locale === null || settings.locale === "") settings.locale = "ru";
    return parsed as Config;
  } catch (error) {
    console.error("Config corrupted:", error);
    throw new Error(CORRUPTED);
  }
}

async function readOrCreate(): Promise<Config> {
  const { dir, file } = await configPath();
  await mkdir(dir, { recursive: true });
  let config: Config;
  if (await exists(file)) {
    config = await parseConfig(file);
  } else {
    config = defaultConfig();
    await writeTextFile(file, configText(config));
  }
  cached = config;
  return config;
}

export function loadConfig(): Promise<Config> {
  if (cached) return Promise.resolve(cached);
  if (!loading) {
    loading = readOrCreate().finally(() => {
      loading = null;
    });
  }
  return loading;
}

export function getConfig(): Config {
  if (!cached) throw new Error("Config not loaded");
  return cached;
}

export function saveConfig(config: Config): Promise<void> {
  const save = saving.then(async () => {
    const { file } = await configPath();
    // The text is taken now, so it holds every change made until this point.
    await writeTextFile(file, configText(config));
    cached = config;
  });
  saving = save.catch(() => {});
  return save;
}

// Forgets the cached record, as a new page load would. For tests.
export function resetConfigCache(): void {
  cached = null;
  loading = null;
  saving = Promise.resolve();
}
