// The launcher's own update, on request (the Projects screen's button and
// the tray item): check, ask, download and install, restart. Every dialog
// of one call speaks the language current when it started.
import { get } from "svelte/store";
import { message, ask } from "./bindings/dialog";
import { relaunch } from "./bindings/process";
import { check, downloadAndInstall, type CheckOptions } from "./bindings/updater";
import { getCurrentWindow } from "./bindings/window";
import { getConfig } from "./config";
import { t } from "./i18n";

// True: an update was installed and the restart asked for. False: nothing
// was offered, the user declined, or a step failed (after a dialog saying
// so). Rejects only when that failure dialog itself cannot be shown.
export async function checkLauncherUpdate(): Promise<boolean> {
  const translate = get(t);
  try {
    const { settings } = getConfig();
    const options: CheckOptions = {};
    if ("allowDowngrade" in settings) options.allowDowngrades = settings.allowDowngrade;
    const update = await check(options);
    if (!update) {
      await message(translate("updater.upToDate"), { title: "Info" });
      return false;
    }
    const accepted = settings.askForUpdate
      ? await ask(translate("updater.available", { version: update.version }), { title: "Update", kind: "info" })
      : true;
    if (!accepted) {
      await message(translate("updater.cancelled"), { title: "Info" });
      return false;
    }
    await getCurrentWindow().show();
    await message(translate("updater.updating"), { title: "Warning" });
    await downloadAndInstall(update, () => {});
    await relaunch();
    return true;
  } catch (error) {
    console.error("Update failed:", error);
    await message(translate("updater.error"), { title: "Error", kind: "error" });
    return false;
  }
}
