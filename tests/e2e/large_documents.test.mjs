// The publisher's news and catalogue redirected (inside the site's scope) to
// the stand-in's 1 GiB game build, sent with its length or chunked without
// one: the interface reads a document whole only up to 4 MiB, so the screens
// show their usual failure states, the window keeps answering, and the web
// processes' memory stays small while it happens.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, beforeEach, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Session, descendants, makeSandbox, startStandIn, until, writeConfig } from "./launcher.mjs";
import { ScreenDriver, baseConfig } from "./screens.mjs";

const NEWS = "/halvet/news.json";
const CATALOGUE = "/halvet/projects.json";
const LARGE = "/halvet/builds/large.zip";
// Generous beside what a page holds here (a few hundred MiB); the fault this
// guards against took the web process to several GiB.
const WEB_PROCESS_LIMIT_MIB = 800;

let sandbox;
let standIn;
let session;
let screen;

before(async () => {
  sandbox = await makeSandbox();
  standIn = await startStandIn(); // its large build has the default size, 1 GiB
  await writeConfig(sandbox, baseConfig());
  session = await Session.open({ sandbox });
  await session.reachPage();
  screen = new ScreenDriver(session);
  await screen.resize(1000, 700);
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

beforeEach(async () => {
  await standIn.control({ action: "reset" });
});

// Resident memory of the launcher and of its web processes, in MiB.
async function residentMib() {
  const launcher = await session.launcherPid();
  const sizes = { launcher: 0, web: 0 };
  for (const pid of [launcher, ...(await descendants(launcher))]) {
    try {
      const status = await readFile(`/proc/${pid}/status`, "utf8");
      const rss = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)?.[1] ?? 0) / 1024;
      if (pid === launcher) sizes.launcher = rss;
      else if (/^Name:\s+WebKitWebProces/m.test(status)) sizes.web += rss;
    } catch {
      // gone meanwhile
    }
  }
  return sizes;
}

// Connections of the stand-in's that hold bytes it could not send yet: a
// transfer that the launcher paused instead of ending.
async function heldConnections() {
  const port = Number(new URL(standIn.base).port);
  let held = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const row of (await readFile(table, "utf8")).trim().split("\n").slice(1)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      const [, local, , state, queues] = row.trim().split(/\s+/);
      const established = state === "01";
      if (established && parseInt(local.split(":").at(-1), 16) === port && parseInt(queues.split(":")[0], 16) > 0) held++;
    }
  }
  return held;
}

// Samples memory until stopped; answers the peaks.
function sampleMemory() {
  const peak = { launcher: 0, web: 0 };
  let running = true;
  const done = (async () => {
    while (running) {
      const now = await residentMib();
      peak.launcher = Math.max(peak.launcher, now.launcher);
      peak.web = Math.max(peak.web, now.web);
      await sleep(100);
    }
    return peak;
  })();
  return async () => {
    running = false;
    return done;
  };
}

const cases = [
  { document: "news", path: NEWS, route: "/", shot: "home-news-too-large" },
  { document: "catalogue", path: CATALOGUE, route: "/projects", shot: "projects-catalogue-too-large" },
];

for (const { document, path, route, shot } of cases) {
  describe(`the ${document} redirected to the 1 GiB build`, () => {
    for (const chunked of [false, true]) {
      test(chunked ? "chunked, without a length" : "with its length", async (t) => {
        if (chunked) await standIn.fault(LARGE, { chunked: true });
        await standIn.fault(path, { redirect: LARGE });
        const before = (await standIn.control({ action: "requests" })).requests.length;
        const idle = await residentMib();
        const stop = sampleMemory();

        // Away and back, so that the screen opens anew.
        await screen.open(route === "/" ? "/settings" : "/");
        await screen.open(route);
        if (document === "news") {
          assert.equal(await screen.textOf(await screen.waitFor(".error-news")), "Загрузка новостей...");
        } else {
          const line = await screen.textOf(await screen.waitFor("main .error"));
          assert.equal(line, "Загрузка списка игр...: the response is larger than 4 MiB");
        }
        // The build's transfer ends with the page's cancel, instead of
        // waiting paused for reads that never come.
        await until("the build's transfer to end", 30_000, async () => (await heldConnections()) === 0);
        // The window answers, and a body left running would show here.
        await sleep(2000);
        assert.equal(await session.invoke("plugin:window|is_maximized", { label: "main" }), false);
        const peak = await stop();

        const { requests } = await standIn.control({ action: "requests" });
        assert.ok(requests.slice(before).some((r) => r.path === LARGE), "the build was never asked for");
        const figures =
          `web processes ${idle.web.toFixed(0)} MiB before, ${peak.web.toFixed(0)} MiB at most; ` +
          `launcher ${idle.launcher.toFixed(0)} MiB before, ${peak.launcher.toFixed(0)} MiB at most`;
        t.diagnostic(figures);
        console.log(`${document}, ${chunked ? "chunked" : "with its length"}: ${figures}`);
        assert.ok(peak.web < WEB_PROCESS_LIMIT_MIB, figures);
        await screen.screenshot(chunked ? `${shot}-chunked` : shot);
      });
    }
  });
}
