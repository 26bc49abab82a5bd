// The interface's frame in the real window of the test build: the first
// run's settings file, the title bar's buttons acting on the window, the
// language switch, routes and the error page, the start sequence's failure
// paths, and screenshots of every route in both languages.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { Session, makeSandbox, requestClose, until as untilWithin } from "./launcher.mjs";

const run = promisify(execFile);

// The first run's file, byte for byte (shared with the interface's own tests).
const DEFAULT_CONFIG = await readFile(new URL("../../ui/src/lib/testing/default-config.json", import.meta.url), "utf8");

const until = (what, probe) => untilWithin(what, 20_000, probe);

const SCREENSHOTS = process.env.HALVET_SCREENSHOT_DIR ?? path.join(process.cwd(), "screenshots");

// Minimising and maximising are the window manager's: this test's display
// (its own, see isolated.sh) gets one.
let windowManager;
before(async () => {
  windowManager = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  await sleep(500);
});
after(() => windowManager?.kill());


async function xprop(window, property) {
  return (await run("xprop", ["-id", window, property])).stdout;
}

async function mapState(window) {
  return /Map State: (\w+)/.exec((await run("xwininfo", ["-id", window])).stdout)[1];
}

// Gone, or a zombie nobody has reaped yet.
async function processEnded(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// A close request, as a window manager sends it, ends the launcher.
async function closeEndsProcess(session, window) {
  const pid = await session.launcherPid();
  await requestClose(window);
  await until("the launcher's end", () => processEnded(pid));
}

// Clicks "─", "□" or "✕" (0, 1, 2) as the page sees a click.
async function clickTitleBarButton(session, index) {
  await session.execute("document.querySelectorAll('.titlebar-buttons .titlebar-button')[arguments[0]].click()", index);
}

// What the frame shows, read from the page.
function frame(session) {
  return session.inPage(async () => {
    // Let a change of a store reach the page first.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const text = (selector) => document.querySelector(selector)?.textContent ?? null;
    const overlay = document.querySelector(".install-overlay");
    return {
      lang: document.documentElement.lang,
      title: text(".titlebar .titlebar-drag-area .title"),
      buttons: [...document.querySelectorAll(".titlebar-buttons .titlebar-button")].map((b) => b.textContent),
      heading: text("header .header-container .logo-section h1"),
      version: text("header .logo-section .version"),
      tabs: [...document.querySelectorAll(".tabs-container .tabs a.tab")].map((a) => ({
        href: a.getAttribute("href"),
        label: a.textContent,
        active: a.classList.contains("active"),
        disabled: a.classList.contains("disabled"),
      })),
      bandDisabled: document.querySelector(".tabs-container").classList.contains("disabled"),
      main: document.querySelector("main")?.innerText.trim() ?? null,
      overlay: overlay && {
        text: overlay.querySelector(".install-spinner p").innerText,
        width: overlay.querySelector(".progress-container .progress-bar").style.width,
      },
    };
  });
}

// The page's test hooks (present only under WebDriver).
async function hook(session, method, ...args) {
  return session.inPage(
    async (method, args) => {
      const hooks = window.__HALVET_AUTOMATION__;
      if (!hooks) throw new Error("no automation hooks in the page");
      return (await hooks[method](...args)) ?? null;
    },
    method,
    args,
  );
}

// Loads `address` into the window anew, as a reload would.
async function open(session, address) {
  await session.driver.get(`halvet://localhost${address}`);
  await session.reachPage();
  await until("the page's hooks", () => session.execute("return !!window.__HALVET_AUTOMATION__"));
}

async function startedFrame({ sandbox, config } = {}) {
  sandbox ??= await makeSandbox();
  if (config !== undefined) {
    await mkdir(sandbox.appDataDir, { recursive: true });
    await writeFile(path.join(sandbox.appDataDir, "config.json"), config);
  }
  const session = await Session.open({ sandbox });
  await session.reachPage();
  const window = await session.window();
  // The start sequence has run as far as it goes once the version shows.
  await until("the version in the header", async () => (await frame(session)).version === "2.0.2");
  return { sandbox, session, window };
}

const RU_TABS = ["Главная", "Проекты", "Настройки"];
const EN_TABS = ["Home", "Projects", "Settings"];

describe("a first run", () => {
  let sandbox, session, window;
  before(async () => ({ sandbox, session, window } = await startedFrame()));
  after(async () => {
    await session?.stop();
    await sandbox?.remove();
  });

  test("writes the default config.json byte for byte", async () => {
    const file = path.join(sandbox.appDataDir, "config.json");
    const text = await until("config.json", () => readFile(file, "utf8").catch(() => null));
    assert.equal(text, DEFAULT_CONFIG);
  });

  test("shows the frame in Russian with the version, the Home tab active and the Home screen in the main area", async () => {
    const shown = await frame(session);
    assert.deepEqual(
      { lang: shown.lang, title: shown.title, buttons: shown.buttons, heading: shown.heading, main: shown.main.split("\n")[0] },
      { lang: "ru", title: "Tovrel Halvet", buttons: ["─", "□", "✕"], heading: "Tovrel Halvet", main: "Главная" },
    );
    assert.deepEqual(shown.tabs.map((tab) => [tab.href, tab.label, tab.active, tab.disabled]), [
      ["/", "Главная", true, false],
      ["/projects", "Проекты", false, false],
      ["/settings", "Настройки", false, false],
    ]);
    assert.equal(shown.overlay, null);
  });

  test("marks only the tab whose address is the path, none on a project", async () => {
    for (const [address, active] of [["/projects", ["/projects"]], ["/project/demo-game", []], ["/settings", ["/settings"]], ["/", ["/"]]]) {
      await hook(session, "goto", address);
      const shown = await frame(session);
      assert.deepEqual(shown.tabs.filter((tab) => tab.active).map((tab) => tab.href), active, address);
    }
  });

  test("shows 404 and Not Found inside the frame for an unknown address", async () => {
    // No route matches, so the router loads the address anew: the window
    // answers it with the boot page, which then shows the error.
    await open(session, "/no/such/screen");
    await until("the error page", async () => (await frame(session)).main === "404\nNot Found");
    const shown = await frame(session);
    assert.equal(shown.heading, "Tovrel Halvet");
    assert.deepEqual(shown.tabs.map((tab) => [tab.label, tab.active]), RU_TABS.map((label) => [label, false]));
    // A screen's address loaded anew shows that screen.
    await open(session, "/projects");
    assert.deepEqual((await frame(session)).tabs.filter((tab) => tab.active).map((tab) => tab.href), ["/projects"]);
    await open(session, "/");
  });

  test("the overlay follows the install stores and dims the tabs", async () => {
    await hook(session, "setInstalling", true, 37);
    const shown = await frame(session);
    assert.deepEqual(shown.overlay, { text: "Идёт установка игры...\nНе закрывайте приложение", width: "37%" });
    assert.ok(shown.bandDisabled);
    assert.ok(shown.tabs.every((tab) => tab.disabled));
    await hook(session, "setInstalling", false);
    const after = await frame(session);
    assert.equal(after.overlay, null);
    assert.ok(!after.bandDisabled && after.tabs.every((tab) => !tab.disabled));
  });

  test("a language switch relabels the tabs and the overlay at once and is stored", async () => {
    await hook(session, "setInstalling", true, 50);
    await hook(session, "setLocale", "en");
    const shown = await frame(session);
    assert.deepEqual(shown.tabs.map((tab) => tab.label), EN_TABS);
    assert.equal(shown.overlay.text, "Installing game...\nDo not close the application");
    assert.equal(shown.lang, "ru");
    const file = path.join(sandbox.appDataDir, "config.json");
    await until("the stored language", async () => JSON.parse(await readFile(file, "utf8")).settings.locale === "en");
    await hook(session, "setInstalling", false);
    await hook(session, "setLocale", "ru");
  });

  test("screenshots of every route in both languages, 1000 × 700 and 700 wide", async () => {
    const folder = path.join(SCREENSHOTS, "frame");
    await mkdir(folder, { recursive: true });
    const routes = [["home", "/"], ["projects", "/projects"], ["project", "/project/demo-game"], ["settings", "/settings"], ["not-found", "/no/such/screen"]];
    for (const [width, height] of [[1000, 700], [700, 700]]) {
      await run("xdotool", ["windowsize", window, String(width), String(height)]);
      await until(`a ${width} px wide page`, async () => (await session.execute("return innerWidth")) === width);
      for (const language of ["ru", "en"]) {
        await hook(session, "setLocale", language);
        // The error page is loaded anew and takes its language from the file.
        const file = path.join(sandbox.appDataDir, "config.json");
        await until("the stored language", async () => JSON.parse(await readFile(file, "utf8")).settings.locale === language);
        for (const [name, address] of routes) {
          if (name === "not-found") await open(session, address);
          else await hook(session, "goto", address);
          await frame(session);
          const png = await session.driver.takeScreenshot();
          await writeFile(path.join(folder, `${name}-${language}-${width}.png`), png, "base64");
        }
        await hook(session, "goto", "/");
        await hook(session, "setInstalling", true, 62);
        await sleep(400); // the bar's width transition
        await writeFile(path.join(folder, `installing-${language}-${width}.png`), await session.driver.takeScreenshot(), "base64");
        await hook(session, "setInstalling", false);
      }
    }
    await hook(session, "setLocale", "ru");
    await run("xdotool", ["windowsize", window, "1000", "700"]);
  });

  test("□ maximises and restores the window, ─ minimises it", async () => {
    await clickTitleBarButton(session, 1);
    await until("a maximised window", async () => (await xprop(window, "_NET_WM_STATE")).includes("_NET_WM_STATE_MAXIMIZED_HORZ"));
    assert.equal(await session.invoke("plugin:window|is_maximized", { label: "main" }), true);
    await clickTitleBarButton(session, 1);
    await until("a restored window", async () => !(await xprop(window, "_NET_WM_STATE")).includes("MAXIMIZED"));
    assert.equal(await session.invoke("plugin:window|is_maximized", { label: "main" }), false);

    await clickTitleBarButton(session, 0);
    await until("a minimised window", async () => /window state: Iconic/.test(await xprop(window, "WM_STATE")));
    await run("xdotool", ["windowactivate", window]).catch(() => {});
    await until("the window back", async () => (await mapState(window)) === "IsViewable");
  });

  test("✕ with no tray to show the icon closes the window and the process ends", async () => {
    const pid = await session.launcherPid();
    await clickTitleBarButton(session, 2).catch(() => {}); // the window may go before the script answers
    await until("the launcher's end", () => processEnded(pid));
  });
});

describe("the close request", () => {
  test("during the start sequence ends the process", async () => {
    const sandbox = await makeSandbox();
    const session = await Session.open({ sandbox });
    try {
      await closeEndsProcess(session, await session.window());
    } finally {
      await session.stop();
      await sandbox.remove();
    }
  });

  test("after the start sequence, with no tray to show the icon, ends the process too", async () => {
    const { sandbox, session, window } = await startedFrame();
    try {
      await closeEndsProcess(session, window);
    } finally {
      await session.stop();
      await sandbox.remove();
    }
  });
});

test("a corrupted config.json leaves the interface in Russian with the version, and the file as it was", async () => {
  const corrupted = '{"settings": {"locale": "en"'; // cut short
  const { sandbox, session, window } = await startedFrame({ config: corrupted });
  try {
    const shown = await frame(session);
    assert.equal(shown.version, "2.0.2");
    assert.deepEqual(shown.tabs.map((tab) => tab.label), RU_TABS);
    assert.equal(await readFile(path.join(sandbox.appDataDir, "config.json"), "utf8"), corrupted);
    // No tray icon, no close handler: a close request ends the process.
    await closeEndsProcess(session, window);
  } finally {
    await session.stop();
    await sandbox.remove();
  }
});
