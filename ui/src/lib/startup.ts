// The frame's start sequence, run once when the layout is first shown:
// version, settings file, language, tray icon, close-to-hide. Each step
// waits for the one before; the first failure stops it, and the window
// then keeps closing for good on a close request.
import { getVersion } from "./bindings/app";
import { onCloseRequested } from "./bindings/event";
import type { WindowHandle } from "./bindings/window";
import { loadConfig } from "./config";
import { initLocale } from "./i18n";
import { launcherVersion, trayReady } from "./stores";
import { setupTray } from "./tray";

export async function runStartSequence(window: WindowHandle): Promise<void> {
  try {
    launcherVersion.set(await getVersion());
    await loadConfig();
    initLocale();
    await setupTray();
    trayReady.set(true);
    onCloseRequested(window.label, () => {
      window.hide().catch((error) => console.error(error));
    }).catch((error) => console.error(error));
  } catch (error) {
    console.error("start sequence stopped:", error);
  }
}

// "✕": hides the window while the tray can bring it back; without a tray
// icon nothing could, so the window closes and the process ends.
export function closeOrHide(window: WindowHandle, withTray: boolean): Promise<void> {
  return withTray ? window.hide() : window.destroy();
}
