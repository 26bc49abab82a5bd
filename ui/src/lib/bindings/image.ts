// "image": images the shell holds for the page by resource id.
import { invoke, type Rid } from "./core";

// The application's default window icon, or null when it has none.
export function defaultWindowIcon(): Promise<Rid | null> {
  return invoke<Rid | null>("plugin:app|default_window_icon");
}
