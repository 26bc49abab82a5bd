// "fs": files beneath the application data directory. Paths are absolute,
// built with ./path; the shell refuses anything outside its scope.
import { closeResource, invoke, type Rid } from "./core";

export interface MkdirOptions {
  recursive?: boolean;
  mode?: number;
}

export interface OpenOptions {
  read?: boolean;
  write?: boolean;
  append?: boolean;
  truncate?: boolean;
  create?: boolean;
  createNew?: boolean;
  mode?: number;
}

export interface WriteTextFileOptions {
  append?: boolean;
  create?: boolean;
  createNew?: boolean;
  mode?: number;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  return invoke<void>("plugin:fs|mkdir", options ? { path, options } : { path });
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>("plugin:fs|exists", { path });
}

// The shell answers with the file's bytes; they are decoded here as UTF-8,
// dropping a leading byte-order mark and replacing malformed bytes.
export async function readTextFile(path: string): Promise<string> {
  const bytes = await invoke<ArrayBuffer>("plugin:fs|read_text_file", { path });
  return new TextDecoder("utf-8").decode(bytes);
}

// The text travels as the raw body, the path (percent-encoded) in a header.
export function writeTextFile(path: string, text: string, options?: WriteTextFileOptions): Promise<void> {
  const headers: Record<string, string> = { path: encodeURIComponent(path) };
  if (options) headers.options = encodeURIComponent(JSON.stringify(options));
  return invoke<void>("plugin:fs|write_text_file", new TextEncoder().encode(text), { headers });
}

export function remove(path: string, options?: { recursive?: boolean }): Promise<void> {
  return invoke<void>("plugin:fs|remove", options ? { path, options } : { path });
}

export function rename(oldPath: string, newPath: string): Promise<void> {
  return invoke<void>("plugin:fs|rename", { oldPath, newPath });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

// An open file: bytes are appended at its position; close it when done.
export interface FileHandle {
  rid: Rid;
  write(data: Uint8Array | ArrayBuffer): Promise<number>;
  close(): Promise<void>;
}

export async function open(path: string, options?: OpenOptions): Promise<FileHandle> {
  const rid = await invoke<Rid>("plugin:fs|open", options ? { path, options } : { path });
  return {
    rid,
    write: (data) => invoke<number>("plugin:fs|write", data, { headers: { rid: String(rid) } }),
    close: () => closeResource(rid),
  };
}
