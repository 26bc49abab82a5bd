// The bridge runs only the calls of the launcher's own bridge script. An
// address that names a command (a news picture and a game icon from the
// publisher, and a picture, a frame, a style sheet or a plain request made
// by the page) runs nothing: the launcher stays, answers calls and shows its
// screens, and a news picture that cannot load looks as any broken picture
// does.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, test } from "node:test";

import { Session, makeSandbox, startStandIn, until, writeConfig } from "./launcher.mjs";
import { ScreenDriver, baseConfig, installedRecord } from "./screens.mjs";

// A command that needs no arguments and ends the launcher when it runs.
const EXIT = "halvet-ipc://localhost/" + encodeURIComponent("plugin:process|exit");
const WAIT = 30_000;

let sandbox;
let standIn;
let session;
let screen;

// Gone, or a zombie nobody has reaped yet.
async function processEnded(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// The launcher is still there and answers a call through its bridge.
async function stillAnswers(after) {
  assert.equal(await processEnded(await session.launcherPid()), false, `the launcher ended after ${after}`);
  assert.equal(await session.invoke("plugin:app|version"), "2.0.2", `no answer after ${after}`);
}

// Waits until every picture matching `css` has loaded or failed.
function picturesSettled(css) {
  return screen.waitUntil(`the pictures ${css} settled`, () =>
    screen.execute(
      "const found = [...document.querySelectorAll(arguments[0])]; return found.length > 0 && found.every((i) => i.complete)",
      css,
    ),
  );
}

before(async () => {
  sandbox = await makeSandbox();
  standIn = await startStandIn();
  // The publisher's data names the bridge before the launcher first starts:
  // its Home screen asks for the news (and the last game's icon) at once.
  const { news } = await standIn.json("/halvet/news.json");
  news[0].image = EXIT;
  await standIn.put("/halvet/news.json", { news });
  const catalogue = await standIn.json("/halvet/projects.json");
  catalogue.games[0].icon = EXIT;
  await standIn.put("/halvet/projects.json", catalogue);
  const first = catalogue.games[0];
  const config = {
    ...baseConfig(),
    lastGame: first.id,
    installedGames: { [first.id]: installedRecord(first.id, first.current_version) },
  };
  await writeConfig(sandbox, config);
  session = await Session.open({ sandbox });
  await session.reachPage();
  screen = new ScreenDriver(session);
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

test("a news picture and a game icon that name a command run nothing", async () => {
  await screen.waitFor(".news-list");
  await picturesSettled("img.news-image");
  await picturesSettled(".last-game-card img.game-icon");
  assert.equal(await screen.attribute("img.news-image", "src"), EXIT);
  // Longer than the launcher took to end when such a picture ran its command.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  await stillAnswers("the Home screen's pictures");
  assert.equal((await screen.all(".news-item")).length, 3);
  await screen.screenshot("bridge-proof-home-broken-news-picture");

  await screen.open("/projects");
  await screen.waitFor(".game-card");
  await picturesSettled(".game-card img.game-icon");
  await stillAnswers("the Projects screen's icons");
  const titles = await screen.execute(
    'return [...document.querySelectorAll(".game-card .game-title")].map((e) => e.textContent)',
  );
  assert.ok(titles.length >= 2, JSON.stringify(titles));
  await screen.open("/");
  await screen.waitFor(".news-list");
});

test("a picture, a frame, a style sheet and a plain request made by the page run nothing", async () => {
  const outcome = await session.inPage(async (address) => {
    // Resolves once the element has loaded or failed, or after a while
    // should the engine not load it at all.
    const placed = (element) =>
      new Promise((done) => {
        element.onload = () => done("loaded");
        element.onerror = () => done("error");
        setTimeout(() => done("no event"), 5000);
        document.body.appendChild(element);
      });
    const make = (tag, attributes) => Object.assign(document.createElement(tag), attributes);
    const status = (request) => request.then((response) => response.status, (error) => `failed: ${error}`);
    return {
      image: await placed(make("img", { src: address })),
      frame: await placed(make("iframe", { src: address })),
      styleSheet: await placed(make("link", { rel: "stylesheet", href: address })),
      get: await status(fetch(address)),
      post: await status(fetch(address, { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } })),
    };
  }, EXIT);
  assert.equal(outcome.image, "error");
  assert.equal(outcome.styleSheet, "error");
  assert.equal(outcome.get, 405);
  assert.equal(outcome.post, 403);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  await stillAnswers("the page's own requests");
  await until("the Home screen", WAIT, async () => (await screen.all(".news-item")).length === 3);
});
