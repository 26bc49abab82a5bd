// Driving the launcher's screens as a user does: tabs, controls and native
// dialogs, for the screen tests and their screenshots.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import webdriver from "selenium-webdriver";

import { answerDialogAndWait, readConfig, recordedDialogs, windowsNamed, writeConfig, TITLE } from "./launcher.mjs";

const { By } = webdriver;

const WAIT = 30_000;

// The settings file as a first run writes it.
const DEFAULT_CONFIG = await readFile(new URL("../../ui/src/lib/testing/default-config.json", import.meta.url), "utf8");

export function baseConfig() {
  return JSON.parse(DEFAULT_CONFIG);
}

// An installed-game record as an install writes it; the screens read only
// its version and channel.
export function installedRecord(id, version, channel = "stable") {
  return {
    version,
    channel,
    path: `/nonexistent/games/${id}`,
    executable: "bin/run.sh",
    installedAt: 1735689600000,
  };
}

export class ScreenDriver {
  constructor(session) {
    this.session = session;
    this.driver = session.driver;
  }

  execute(script, ...args) {
    return this.session.execute(script, ...args);
  }

  // The page's address within the interface: path and query.
  location() {
    return this.execute("return location.pathname + location.search");
  }

  async waitUntil(what, probe, ms = WAIT) {
    await this.driver.wait(probe, ms, what);
  }

  // The first element matching `css`. A look-up that fails while the page
  // is being replaced (the driver then answers with an error) counts as
  // not found yet.
  waitFor(css, ms = WAIT) {
    const located = async () => {
      try {
        return (await this.driver.findElements(By.css(css)))[0] ?? false;
      } catch {
        return false;
      }
    };
    return this.driver.wait(located, ms, `"${css}" on the page`);
  }

  waitGone(css, ms = WAIT) {
    return this.waitUntil(`"${css}" gone`, async () => (await this.all(css)).length === 0, ms);
  }

  all(css) {
    return this.driver.findElements(By.css(css));
  }

  async text(css) {
    return this.textOf(await this.waitFor(css));
  }

  async textOf(element) {
    return (await element.getText()).replace(/\s+/g, " ").trim();
  }

  async attribute(css, name) {
    return (await this.waitFor(css)).getAttribute(name);
  }

  // Clicks as a user would, with the element in the middle of the view: the
  // sticky title bar would cover one that was only scrolled to the edge.
  async click(css) {
    const element = await this.waitFor(css);
    await this.execute('arguments[0].scrollIntoView({ block: "center" })', element);
    await element.click();
  }

  // Opens a screen through its tab, as a click would.
  async open(path) {
    await this.click(`a.tab[href="${path}"]`);
    await this.waitUntil(`the page ${path}`, async () => (await this.location()) === path);
  }

  // Resizes the window and waits until the page is laid out and painted at
  // the new width.
  async resize(width, height) {
    await this.session.resize(width, height);
    await this.waitUntil(`a page ${width} px wide`, async () => (await this.execute("return window.innerWidth")) === width);
    await this.session.inPage(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }

  // Saves a screenshot as screens/NAME.png in the build tree's screenshots
  // folder (HALVET_SCREENSHOT_DIR, else the test artefacts), once
  // the pointer rests on the title bar (no hover look), the pictures in view
  // have loaded and the tabs' transitions have ended.
  async screenshot(name) {
    await this.driver.actions().move({ x: 300, y: 12 }).perform();
    await this.waitUntil("the pictures in view", () =>
      this.execute(`return [...document.images].every((image) => {
        const box = image.getBoundingClientRect();
        return image.complete || box.top > innerHeight || box.bottom < 0;
      })`),
    ).catch(() => {}); // a picture that never loads is what the screenshot shows
    await sleep(400);
    const folder = process.env.HALVET_SCREENSHOT_DIR ?? process.env.HALVET_ARTIFACTS ?? path.join(process.cwd(), "artifacts");
    return this.session.screenshot(path.join(folder, "screens", `${name}.png`));
  }

  // Writes the settings file and loads the page anew at Home (not at the
  // current address, which may hold an action), so that the settings are
  // read again.
  async reloadWith(sandbox, config) {
    await writeConfig(sandbox, config);
    await this.execute('window.__oldPage = true; location.replace(location.origin + "/")');
    await this.waitUntil("the page loaded again", () =>
      this.execute('return !window.__oldPage && document.readyState === "complete" && !!window.__HALVET__').catch(() => false),
    );
    await this.waitFor("main");
  }

  // Settings controls.
  async select(language) {
    const select = await this.waitFor("select");
    await select.findElement(By.css(`option[value="${language}"]`)).click();
  }

  async setLanguage(language) {
    await this.open("/settings");
    await this.waitFor(".settings-content");
    if ((await this.attribute("select", "value")) !== language) await this.select(language);
    // Stored at once, but without waiting: a test that writes the settings
    // file next must not meet this save.
    await this.waitUntil("the stored language", async () => (await readConfig(this.session.sandbox))?.settings?.locale === language);
  }

  checkbox(key) {
    // The boxes stand in the order of their settings.
    const order = ["backgroundUpdates", "askForUpdate", "allowDowngrade", "autoUpdateHalvet", "autoUpdateGames"];
    return this.driver.findElements(By.css(".settings-section input[type=checkbox]")).then((boxes) => boxes[order.indexOf(key)]);
  }

  async toggle(key) {
    await (await this.checkbox(key)).click();
  }

  async checked(key) {
    return (await this.checkbox(key)).isSelected();
  }

  async typeInterval(text) {
    const field = await this.waitFor("input[type=number]");
    await field.clear();
    if (text) await field.sendKeys(text);
  }

  // Presses the Projects screen's update button and answers the dialogs
  // that follow, in order: [{title, keys}]. Answers what they said:
  // [{title, message, kind}].
  async checkUpdates(dialogs) {
    const pid = await this.session.launcherPid();
    const before = (await recordedDialogs(this.session.sandbox)).length;
    await this.click(".page-header button.primary");
    for (const { title, keys } of dialogs) await answerDialogAndWait(pid, title, keys);
    return (await recordedDialogs(this.session.sandbox)).slice(before);
  }

  // The launcher that a restart started: a window of another process.
  // Answers {pid, stop()}.
  async restartedLauncher(previousPid, ms = 2 * WAIT) {
    let found;
    await this.waitUntil("the restarted launcher's window", async () => {
      found = (await windowsNamed(TITLE)).find(({ pid }) => pid && pid !== previousPid);
      return Boolean(found);
    }, ms);
    const { pid } = found;
    return {
      pid,
      async stop() {
        for (const signal of ["SIGTERM", "SIGKILL"]) {
          try {
            process.kill(pid, signal);
          } catch {
            return; // gone
          }
          for (let i = 0; i < 50; i++) {
            try {
              process.kill(pid, 0);
            } catch {
              return;
            }
            await sleep(100);
          }
        }
      },
    };
  }
}
