// "event": listening to the shell's events. A handler is a page callback
// that the shell calls with {event, id, payload}.
import { invoke, transformCallback, unregisterCallback } from "./core";

export const CLOSE_REQUESTED = "halvet://close-requested";

export type EventTarget = { kind: "Any" } | { kind: "Window" | "Webview" | "WebviewWindow"; label: string };

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
  target: EventTarget = { kind: "Any" },
): Promise<Unlisten> {
  const callback = transformCallback(handler);
  try {
    const eventId = await invoke<number>("plugin:event|listen", { event, target, handler: callback });
    return async () => {
      unregisterCallback(callback);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
}

// From the moment the listener is registered, a close request of the window
// no longer closes it: the shell cancels it and calls `handler` instead.
export function onCloseRequested(label: string, handler: () => void): Promise<Unlisten> {
  return listen(CLOSE_REQUESTED, () => handler(), { kind: "Window", label });
}
