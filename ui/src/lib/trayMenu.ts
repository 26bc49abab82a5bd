// The tray icon and its menu: created once per page load by the start
// sequence, in the language of that moment, and kept until the process
// ends. The menu brings a hidden window back, starts the launcher's update
// check and quits. The icon shows only while the desktop has a tray, which
// may come after the launcher or go away; `trayShown` follows it.
import { get } from "svelte/store";
import { defaultWindowIcon } from "./bindings/image";
import { newMenu } from "./bindings/menu";
import { newTrayIcon } from "./bindings/tray";
import { getCurrentWindow } from "./bindings/window";
import { t } from "./i18n";
import { trayShown } from "./stores";
import { checkLauncherUpdate } from "./launcherUpdate";

let trayCreated = false;

// A failing window command in an item's action changes nothing the user
// could act on; the menu stays usable.
function ignore(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

export async function setupTray(): Promise<void> {
  if (trayCreated) return;
  const window = getCurrentWindow();
  const translate = get(t);
  const menu = await newMenu([
    { id: "show", text: translate("tray.show"), action: () => ignore(window.show()) },
    {
      id: "checkHalvet",
      text: translate("tray.checkHalvet"),
      action: () =>
        ignore(
          (async () => {
            await window.show();
            await checkLauncherUpdate();
          })(),
        ),
    },
    { id: "checkGames", text: translate("tray.checkGames"), action: () => ignore(window.show()) },
    { id: "quit", text: translate("tray.quit"), action: () => ignore(window.destroy()) },
  ]);
  const icon = await defaultWindowIcon();
  await newTrayIcon({ menu, icon, menuOnLeftClick: true }, (shown) => trayShown.set(shown));
  trayCreated = true;
}

// Forgets the icon, as a new page load would. For tests.
export function resetTrayForTests(): void {
  trayCreated = false;
  trayShown.set(false);
}
