// "window": the page's own window. Every command names the window by its
// label; the launcher has one window, `main`.
import { invoke } from "./core";

export const MAIN_WINDOW = "main";

export interface WindowHandle {
  label: string;
  minimize(): Promise<void>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  toggleMaximize(): Promise<void>;
  hide(): Promise<void>;
  show(): Promise<void>;
  destroy(): Promise<void>;
}

export function windowHandle(label: string): WindowHandle {
  const send = <T = void>(command: string) => invoke<T>(`plugin:window|${command}`, { label });
  return {
    label,
    minimize: () => send("minimize"),
    maximize: () => send("maximize"),
    unmaximize: () => send("unmaximize"),
    isMaximized: () => send<boolean>("is_maximized"),
    async toggleMaximize() {
      if (await send<boolean>("is_maximized")) await send("unmaximize");
      else await send("maximize");
    },
    hide: () => send("hide"),
    show: () => send("show"),
    destroy: () => send("destroy"),
  };
}

// The window that shows this page.
export function getCurrentWindow(): WindowHandle {
  return windowHandle(MAIN_WINDOW);
}
