// "path": the user's directories and path joining. The page never writes a
// separator itself: every path is built here, one name at a time.
import { invoke } from "./core";

export enum BaseDirectory {
  AppData = 14,
}

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory });
}

export function appDataDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.AppData);
}

export function join(...paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|join", { paths });
}
