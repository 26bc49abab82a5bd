// The launcher's side of visits_bench.py: opens the test build over
// WebDriver against the running stand-in (HALVET_STANDIN_BASE), with a
// settings file whose last game is installed, and visits the tabs: Home and
// Projects in turn, Settings every tenth visit, each lasting at least
// --pace milliseconds. It talks to the script over its standard streams:
//   out {"ready": true, "pid": LAUNCHER_PID}     the first screen has loaded
//   in  "go"                                      make the next batch of visits
//   out {"visits": N, "seconds": S, "page": {}}   N visits made so far, the batch
//                                                 took S seconds; what the page holds
//   in  "stop"                                    clean up
// Any failure prints {"error": TEXT}.
//
// Two ways to drive the tabs (--drive):
// - page: each batch is one script in the page that clicks the tab links and
//   waits, in the page, for each screen to load; WebDriver holds none of the
//   page's elements.
// - webdriver: as the screen tests drive: WebDriver clicks each tab and looks
//   the loaded screen up; the driver's own work in the web process (its
//   scripts, the elements it hands out) then counts in the figures too.
import readline from "node:readline";
import { parseArgs } from "node:util";

import { Session, makeSandbox, writeConfig } from "../tests/e2e/launcher.mjs";
import { ScreenDriver, baseConfig, installedRecord } from "../tests/e2e/screens.mjs";

const { values: options } = parseArgs({
  options: {
    batch: { type: "string", default: "100" },
    drive: { type: "string", default: "page" },
    pace: { type: "string", default: "150" },
  },
});
const batch = Number(options.batch);
const pace = Number(options.pace);
if (!(batch > 0) || !(pace >= 0) || !["page", "webdriver"].includes(options.drive))
  throw new Error("bad --batch, --pace or --drive");

const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

// Visit n (from 1): Settings every tenth, otherwise Home and Projects in turn.
const screenOf = (n) => (n % 10 === 0 ? "/settings" : n % 2 === 1 ? "/" : "/projects");

// What shows once a screen has loaded all it loads: Home its last game and
// its news (or their failure), Projects its cards, Settings its controls.
const LOADED = {
  "/": ".last-game-section:not(:has(.loading)) ~ .news-widget :is(.news-list, .no-news, .error-news)",
  "/projects": ":is(.games-grid, .error, .warning)",
  "/settings": ".settings-content",
};

// One batch in the page: `visits` [[path, loaded selector], ...], each a
// click on its tab, as the router sees a user's click, then a wait until
// the screen has loaded and the pictures in view have come. A visit lasts at
// least `pace` ms: the engine refuses a page more than 100 history entries
// in 10 seconds, and the router's navigation would fail with them.
async function visitInPage(visits, pace) {
  const until = (what, probe) =>
    new Promise((resolve, reject) => {
      const deadline = performance.now() + 30_000;
      const check = () => {
        if (probe()) resolve();
        else if (performance.now() > deadline) reject(new Error(`${what}: nothing within 30 s`));
        else setTimeout(check, 5);
      };
      check();
    });
  const picturesInView = () =>
    [...document.images].every((image) => {
      const box = image.getBoundingClientRect();
      return image.complete || box.top > innerHeight || box.bottom < 0;
    });
  for (const [path, loaded] of visits) {
    const began = performance.now();
    document.querySelector(`a.tab[href="${path}"]`).click();
    await until(`the page ${path}`, () => location.pathname === path && document.querySelector(loaded));
    await until(`the pictures of ${path}`, picturesInView);
    const rest = pace - (performance.now() - began);
    if (rest > 0) await new Promise((resolve) => setTimeout(resolve, rest));
  }
}

// What the page holds after a batch: elements in the document, history
// entries, and how many bridge callbacks were ever made (each probe makes
// one, counted out). The figures are of one page load: a page loaded anew
// would start from nothing, so that ends the run.
let probes = 0;
async function pageFigures(session) {
  probes += 1;
  const figures = await session.execute(`
    const first = !window.__visitsBench;
    window.__visitsBench = true;
    const id = window.__HALVET__.transformCallback(() => {});
    window.__HALVET__.unregisterCallback(id);
    return { first, elements: document.getElementsByTagName("*").length, history: history.length, callbacks: id };`);
  if (figures.first !== (probes === 1)) throw new Error("the page was loaded anew during the visits");
  delete figures.first;
  figures.callbacks -= probes;
  return figures;
}

let sandbox;
let session;
try {
  sandbox = await makeSandbox();
  await writeConfig(sandbox, {
    ...baseConfig(),
    lastGame: "ember-trail",
    installedGames: { "ember-trail": installedRecord("ember-trail", "1.1.0") },
  });
  session = await Session.open({ sandbox });
  await session.reachPage();
  const screen = new ScreenDriver(session);
  await screen.waitFor(LOADED["/"]);
  say({ ready: true, pid: await session.launcherPid(), page: await pageFigures(session) });

  let made = 0;
  for (;;) {
    const { value } = await lines.next();
    if (value !== "go") break;
    const started = performance.now();
    const visits = [];
    for (let i = 0; i < batch; i++) visits.push(screenOf(++made));
    if (options.drive === "page") {
      await session.inPage(
        visitInPage,
        visits.map((path) => [path, LOADED[path]]),
        pace,
      );
    } else {
      for (const path of visits) {
        const began = performance.now();
        await screen.open(path);
        await screen.waitFor(LOADED[path]);
        const rest = pace - (performance.now() - began);
        if (rest > 0) await new Promise((resolve) => setTimeout(resolve, rest));
      }
    }
    say({ visits: made, seconds: (performance.now() - started) / 1000, page: await pageFigures(session) });
  }
} catch (error) {
  say({ error: String(error?.stack ?? error) });
} finally {
  await session?.stop();
  await sandbox?.remove();
  process.exit(0);
}
