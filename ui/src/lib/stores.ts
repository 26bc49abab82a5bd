// The interface's state, one place for all of it: each store here has the
// writers named beside it, and every other module only reads it. None of it
// is saved; each page load starts from these values.
import { writable } from "svelte/store";

// The interface's language ("ru" or "en"); every page load starts in Russian.
// Written by `setLocale` and `initLocale` (i18n.ts).
export const locale = writable<string>("ru");

// "..." until the application facility answers. Written by the start sequence.
export const launcherVersion = writable("...");
// True while the tray icon can be seen: only then can a hidden window come
// back. Written by the tray menu (trayMenu.ts), from what its icon reports.
export const trayShown = writable(false);

// Through these two an install reports to the frame. The Project screen
// writes them; the frame only reads them.
export const isInstalling = writable(false);
export const installProgress = writable(0);
