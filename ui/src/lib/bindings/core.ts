// The page's side of the shell's command bridge: `window.__HALVET__`, which
// the shell injects into every page of its windows before any page script.
// Every facility module goes through `invoke` here, so a test can swap the
// bridge for a fake one (see ../testing/fakeBridge.ts).

export interface ChannelLike<T = unknown> {
  id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface HalvetBridge {
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  transformCallback(callback: (message: any) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  Channel: new <T>(onmessage?: (message: T) => void) => ChannelLike<T>;
  os?: { platform: string; arch: string; family: string; eol: string };
}

export function bridge(): HalvetBridge {
  const shell = (globalThis as { __HALVET__?: HalvetBridge }).__HALVET__;
  if (!shell) throw new Error("the shell's command bridge is not in this page");
  return shell;
}

// Sends one command ("plugin:<facility>|<command>"). JSON arguments travel
// as the body; bytes (ArrayBuffer or typed array) as a raw body with the
// other arguments in `options.headers`. A rejection carries the shell's
// plain text.
export function invoke<T = unknown>(cmd: string, args?: unknown, options?: InvokeOptions): Promise<T> {
  try {
    return bridge().invoke(cmd, args, options) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// A page callback that native code calls through the bridge; serialises
// into a command's arguments. Messages arrive in the order they were sent.
export function createChannel<T = unknown>(onmessage: (message: T) => void): ChannelLike<T> {
  return new (bridge().Channel)<T>(onmessage);
}

export function transformCallback(callback: (message: any) => void, once = false): number {
  return bridge().transformCallback(callback, once);
}

export function unregisterCallback(id: number): void {
  bridge().unregisterCallback(id);
}

// Resources (open files, requests, responses) are plain numbers handed out
// by the shell; a resource the page no longer needs is closed here.
export type Rid = number;

export function closeResource(rid: Rid): Promise<void> {
  return invoke<void>("plugin:resources|close", { rid });
}

// The operating system values the shell places in the page.
export function osInfo(): { platform: string; arch: string; family: string; eol: string } {
  const os = bridge().os;
  if (!os) throw new Error("the shell placed no os values in this page");
  return os;
}
