// Only when WebDriver drives the page (the test build): the frame's stores
// and language switch, so that end-to-end tests can put the frame into a
// state that no screen reaches yet, as a screen would. A user's window never
// has these.
import { get } from "svelte/store";
import { goto } from "$app/navigation";
import { setLocale } from "./i18n";
import { installProgress, isInstalling, locale } from "./stores";

export function exposeToAutomation(): void {
  if (!navigator.webdriver) return;
  Object.defineProperty(window, "__HALVET_AUTOMATION__", {
    value: Object.freeze({
      setLocale,
      locale: () => get(locale),
      setInstalling: (on: boolean, progress = 0) => {
        installProgress.set(progress);
        isInstalling.set(on);
      },
      goto: (address: string) => goto(address),
    }),
  });
}
