// A stand-in for the shell's `window.__HALVET__` in Vitest: it records every
// command the page sends, in order, and answers from handlers the test gives
// (a value, a function of the arguments, or a thrown rejection). Commands
// without a handler reject with "Command <cmd> not found", as the shell does.
//
//   const shell = installFakeBridge();           // before the module under test runs
//   shell.on("plugin:app|version", "2.0.2");
//   shell.fail("plugin:fs|exists", "forbidden path: /x");
//   ... run the code ...
//   expect(shell.commands()).toEqual(["plugin:app|version", ...]);
//
// `useFakeFiles()` adds an in-memory application data directory behind the
// path and fs commands, so settings and install code run unchanged.
import type { ChannelLike, HalvetBridge, InvokeOptions } from "../bindings/core";

export interface RecordedCall {
  cmd: string;
  args: unknown;
  headers: Record<string, string>;
  // The raw body of a bytes call, decoded as UTF-8 for convenience.
  text?: string;
  bytes?: Uint8Array;
}

export type Handler = (args: any, call: RecordedCall) => unknown;

export const APP_DATA_DIR = "/home/user/.local/share/com.tovrel.halvet";

// The launcher's path join (tests/shared/path_join_cases.json holds the
// cases that it, the bridge script and this copy answer alike): the
// non-empty parts with "/" between them, then "." and empty segments dropped
// and ".." taking back the segment before it (never above the root).
// Arguments that are not a list of strings are refused.
export function joinPaths(args: unknown): string {
  const paths = args !== null && typeof args === "object" && !Array.isArray(args) ? (args as any).paths : undefined;
  if (!Array.isArray(paths) || paths.some((part) => typeof part !== "string"))
    throw "invalid args `paths` for command `plugin:path|join`: expected a list of strings";
  const joined = (paths as string[]).filter((part) => part !== "").join("/");
  if (joined === "") return ".";
  const absolute = joined.startsWith("/");
  const kept: string[] = [];
  for (const segment of joined.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === ".." && kept.length !== 0 && kept[kept.length - 1] !== "..") kept.pop();
    else if (segment === ".." && absolute) continue;
    else kept.push(segment);
  }
  const out = (absolute ? "/" : "") + kept.join("/");
  return out === "" ? "." : out;
}

export class FakeBridge {
  calls: RecordedCall[] = [];
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, { fn: (message: any) => void; once: boolean }>();
  private nextId = 1;
  readonly files = new Map<string, Uint8Array>();
  readonly dirs = new Set<string>();

  // Answers `cmd` with a fixed value or the result of a function.
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  // Rejects `cmd` with the shell's plain text.
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  // Sends a message to a page callback or channel, as native code does.
  dispatch(id: number, message: unknown): void {
    const entry = this.callbacks.get(id);
    if (!entry) return;
    if (entry.once) this.callbacks.delete(id);
    entry.fn(message);
  }

  // Whether page callback or channel `id` is still registered.
  holds(id: number): boolean {
    return this.callbacks.has(id);
  }

  // The id of a channel argument ("__CHANNEL__:<id>") of a recorded call.
  static channelId(value: unknown): number {
    const text = typeof value === "string" ? value : JSON.parse(JSON.stringify(value));
    return Number(String(text).replace("__CHANNEL__:", ""));
  }

  // An in-memory application data directory behind the path and fs commands.
  useFakeFiles(appDataDir = APP_DATA_DIR): this {
    const parent = (path: string) => path.slice(0, path.lastIndexOf("/")) || "/";
    this.on("plugin:path|resolve_directory", ({ directory }: { directory: number }) => {
      if (directory !== 14) throw `unknown directory ${directory}`;
      return appDataDir;
    });
    this.on("plugin:path|join", joinPaths);
    this.on("plugin:fs|mkdir", ({ path, options }: { path: string; options?: { recursive?: boolean } }) => {
      if (!options?.recursive && !this.dirs.has(parent(path))) throw "No such file or directory (os error 2)";
      for (let dir = path; dir !== "/"; dir = parent(dir)) this.dirs.add(dir);
      return null;
    });
    this.on("plugin:fs|exists", ({ path }: { path: string }) => this.files.has(path) || this.dirs.has(path));
    this.on("plugin:fs|read_text_file", ({ path }: { path: string }) => {
      const bytes = this.files.get(path);
      if (!bytes) throw "No such file or directory (os error 2)";
      return bytes.slice().buffer;
    });
    this.on("plugin:fs|write_text_file", (_args: unknown, call: RecordedCall) => {
      const path = decodeURIComponent(call.headers.path);
      if (!this.dirs.has(parent(path))) throw "No such file or directory (os error 2)";
      this.files.set(path, call.bytes!.slice());
      return null;
    });
    return this;
  }

  fileText(path: string): string | undefined {
    const bytes = this.files.get(path);
    return bytes && new TextDecoder().decode(bytes);
  }

  putFile(path: string, content: string | Uint8Array): void {
    this.files.set(path, typeof content === "string" ? new TextEncoder().encode(content) : content);
    for (let dir = path.slice(0, path.lastIndexOf("/")); dir; dir = dir.slice(0, dir.lastIndexOf("/"))) this.dirs.add(dir);
  }

  asBridge(): HalvetBridge {
    const fake = this;
    class Channel<T> implements ChannelLike<T> {
      id: number;
      onmessage: (message: T) => void;
      constructor(onmessage?: (message: T) => void) {
        this.onmessage = onmessage ?? (() => {});
        this.id = fake.transformCallback((message) => this.onmessage(message), false);
      }
      toJSON() {
        return "__CHANNEL__:" + this.id;
      }
    }
    return {
      invoke: (cmd, args, options) => this.invoke(cmd, args, options),
      transformCallback: (fn, once) => this.transformCallback(fn, !!once),
      unregisterCallback: (id) => void this.callbacks.delete(id),
      Channel: Channel as HalvetBridge["Channel"],
      os: { platform: "linux", arch: "x86_64", family: "unix", eol: "\n" },
    };
  }

  private transformCallback(fn: (message: any) => void, once: boolean): number {
    const id = this.nextId++;
    this.callbacks.set(id, { fn, once });
    return id;
  }

  private async invoke(cmd: string, args: unknown, options?: InvokeOptions): Promise<unknown> {
    const call: RecordedCall = { cmd, args, headers: { ...options?.headers } };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      call.bytes = view.slice();
      call.text = new TextDecoder().decode(call.bytes);
      call.args = undefined;
    } else {
      // What the shell receives is the JSON text: channels become their ids.
      call.args = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    }
    this.calls.push(call);
    // An answer never arrives within the caller's own task.
    await Promise.resolve();
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(call.args, call);
  }
}

// Puts a fresh fake bridge in place of `window.__HALVET__`.
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  (globalThis as { __HALVET__?: HalvetBridge }).__HALVET__ = fake.asBridge();
  return fake;
}
