// The frame's start sequence, run once when the layout is first shown:
// version, settings file, language, tray icon, close-to-hide. Each step
// waits for the one before; the first failure stops it, and the window
// then keeps closing for good on a close request.
import { get } from "svelte/store";
import { getVersion } from "./bindings/app";
import { onCloseRequested } from "./bindings/event";
import type { WindowHandle } from "./bindings/window";
import { loadConfig } from "./config";
import { initLocale } from "./i18n";
import { launcherVersion, trayShown } from "./stores";
import { setupTray } from "./trayMenu";

export async function runStartSequence(window: WindowHandle): Promise<void> {
  try {
    launcherVersion.set(await getVersion());
    await loadConfig();
    initLocale();
    await setupTray();
    // The request is settled here from now on: hidden while the tray icon
    // shows, closed for good while it does not.
    onCloseRequested(window.label, () => {
      closeOrHide(window, get(trayShown)).catch((error) => console.error(error));
    }).catch((error) => console.error(error));
  } catch (error) {
    console.error("start sequence stopped:", error);
  }
}

// "✕" and a close request: hide the window while the tray icon shows and
// can bring it back; while none shows nothing could, so the window closes
// and the process ends.
export function closeOrHide(window: WindowHandle, withTray: boolean): Promise<void> {
  return withTray ? window.hide() : window.destroy();
}
