// Screenshots of the Home, Projects and Settings screens in both languages,
// at the window's own 1000 x 700 and at 700 px wide, with their loading,
// error and empty states. They are saved under the build tree
// (HALVET_SCREENSHOT_DIR) for a person to look at; the test checks only
// that each state was reached.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Session, makeSandbox, startStandIn, writeConfig } from "./launcher.mjs";
import { ScreenDriver, baseConfig, installedRecord } from "./screens.mjs";

let sandbox;
let standIn;
let session;
let screen;

before(async () => {
  sandbox = await makeSandbox();
  standIn = await startStandIn();
  await writeConfig(sandbox, baseConfig());
  session = await Session.open({ sandbox });
  await session.reachPage();
  screen = new ScreenDriver(session);
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

function config(language, extra = {}) {
  const base = baseConfig();
  return {
    ...base,
    settings: { ...base.settings, locale: language },
    lastGame: "ember-trail",
    installedGames: {
      "ember-trail": installedRecord("ember-trail", "1.0.0"),
      "paper-kite": installedRecord("paper-kite", "0.2.0", "beta"),
    },
    ...extra,
  };
}

const CATALOGUE = "/halvet/projects.json";
const NEWS = "/halvet/news.json";

// name, route, what the stand-in does, the element that shows the state,
// the settings file when it differs, whether to look at the screen's end.
const states = [
  { name: "home", route: "/", ready: ".news-list" },
  { name: "home-end", route: "/", ready: ".news-list", scrollEnd: true },
  { name: "home-not-played-no-news", route: "/", put: [NEWS, { news: [] }], ready: ".no-news", extra: { lastGame: null } },
  { name: "home-news-error", route: "/", fault: [NEWS, { status: 404 }], ready: ".error-news" },
  { name: "home-loading", route: "/", fault: [CATALOGUE, { status: 500 }], ready: ".loading-news", settle: 1500 },
  { name: "home-news-loading", route: "/", fault: [NEWS, { delay: 8 }], ready: ".loading-news", settle: 1500 },
  { name: "projects", route: "/projects", ready: ".game-card" },
  { name: "projects-end", route: "/projects", ready: ".game-card", scrollEnd: true },
  { name: "projects-loading", route: "/projects", fault: [CATALOGUE, { delay: 8 }], ready: "main .loading" },
  { name: "projects-error", route: "/projects", fault: [CATALOGUE, { status: 500 }], ready: "main .error" },
  { name: "projects-empty", route: "/projects", put: [CATALOGUE, { games: [] }], ready: "main .warning" },
  { name: "settings", route: "/settings", ready: ".settings-content" },
];

for (const width of [1000, 700]) {
  for (const language of ["ru", "en"]) {
    test(`each screen and state in ${language} at ${width} px`, async () => {
      await screen.reloadWith(sandbox, config(language));
      await screen.resize(width, 700);
      let current = config(language);
      for (const state of states) {
        await standIn.control({ action: "reset" });
        if (state.fault) await standIn.fault(state.fault[0], state.fault[1]);
        if (state.put) await standIn.put(state.put[0], state.put[1]);
        const wanted = config(language, state.extra);
        if (JSON.stringify(wanted) !== JSON.stringify(current)) {
          await screen.reloadWith(sandbox, wanted);
          current = wanted;
        }
        // Away and back, so that the screen opens anew.
        await screen.open(state.route === "/settings" ? "/" : "/settings");
        await screen.open(state.route);
        await screen.waitFor(state.ready);
        if (state.settle) await new Promise((resolve) => setTimeout(resolve, state.settle));
        await screen.execute(state.scrollEnd ? "window.scrollTo(0, document.body.scrollHeight)" : "window.scrollTo(0, 0)");
        await screen.screenshot(`${state.name}-${language}-${width}`);
      }
      await standIn.control({ action: "reset" });
    });
  }
}

test("the Settings screen while the settings file cannot be read", async () => {
  await screen.resize(1000, 700);
  await screen.reloadWith(sandbox, "{ not json");
  await screen.open("/settings");
  assert.ok(await screen.waitFor(".settings-page .loading"));
  await screen.screenshot("settings-loading-ru-1000");
  await screen.resize(700, 700);
  await screen.screenshot("settings-loading-ru-700");
});
