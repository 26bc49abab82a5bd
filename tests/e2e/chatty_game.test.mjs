// A game that writes without pause, started as the interface starts one:
// the launcher's memory stays flat and its window keeps answering while the
// game runs, and the game's Terminated still arrives. And the programs of
// the launcher's own table take no environment or working folder from the
// page.
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Session, makeSandbox, until } from "./launcher.mjs";

const GAME_SECONDS = 15;
// Generous: the fault this guards against grew by gigabytes within a minute.
const GROWTH_LIMIT_MIB = 200;

let sandbox;
let session;
let pid;

before(async () => {
  sandbox = await makeSandbox();
  await mkdir(path.join(sandbox.gamesDir, "chatty", "bin"), { recursive: true });
  session = await Session.open({ sandbox });
  await session.reachPage();
  pid = await session.launcherPid();
});

after(async () => {
  await session?.stop();
  await sandbox?.remove();
});

async function residentMib(of) {
  const status = await readFile(`/proc/${of}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) / 1024;
}

// Starts `game` as the interface does (run-unix, options {}), with a
// callback that only counts what arrives; the counts stay in the page.
async function startInPage(game) {
  const { invoke, Channel } = window.__HALVET__;
  const seen = { lines: 0, last: null };
  window.chattySeen = seen;
  const onEvent = new Channel((message) => {
    if (message.event === "Stdout" || message.event === "Stderr") seen.lines++;
    else seen.last = message;
  });
  return invoke("plugin:shell|spawn", { program: "run-unix", args: ["-c", 'exec "$0"', game], options: {}, onEvent });
}

describe("a game that writes as fast as it can", () => {
  test("leaves the launcher's memory flat and its window answering", async () => {
    const game = path.join(sandbox.gamesDir, "chatty", "bin", "run.sh");
    await writeFile(game, `#!/bin/sh\nexec timeout ${GAME_SECONDS} yes 'a line of a chatty game'\n`, { mode: 0o755 });

    // Settled after the first screen's start.
    await sleep(2000);
    const idle = [];
    for (let i = 0; i < 5; ++i) {
      idle.push(await residentMib(pid));
      await sleep(200);
    }
    const start = idle.sort((a, b) => a - b)[2];

    const gamePid = await session.inPage(startInPage, game);
    assert.ok(gamePid > 0, String(gamePid));
    let peak = start;
    let answered = 0;
    const slowest = { ms: 0 };
    const ends = Date.now() + GAME_SECONDS * 1000;
    while (Date.now() < ends) {
      peak = Math.max(peak, await residentMib(pid));
      // A call that the window's thread answers.
      const asked = Date.now();
      assert.equal(await session.invoke("plugin:window|is_maximized", { label: "main" }), false);
      slowest.ms = Math.max(slowest.ms, Date.now() - asked);
      answered++;
      await sleep(250);
    }
    const seen = await until("the game's end", 60_000, async () => {
      peak = Math.max(peak, await residentMib(pid));
      const value = await session.execute("return window.chattySeen");
      return value.last ? value : null;
    });
    peak = Math.max(peak, await residentMib(pid));
    console.log(
      `launcher RSS ${start.toFixed(0)} MiB at the start, ${peak.toFixed(0)} MiB at most; ` +
        `${seen.lines} lines delivered; ${answered} calls answered, the slowest in ${slowest.ms} ms`,
    );
    // timeout(1) ends the game with 124.
    assert.deepEqual(seen.last, { event: "Terminated", payload: { code: 124, signal: null } });
    assert.ok(seen.lines > 0, "no line arrived");
    assert.ok(peak - start < GROWTH_LIMIT_MIB, `the launcher grew from ${start} to ${peak} MiB`);
    // Every call answered, and at least a few while the game ran.
    assert.ok(answered >= 3, `${answered} calls answered in ${GAME_SECONDS} s`);
  });
});

describe("a program whose arguments the table fixes", () => {
  test("takes no environment or working folder from the page", async () => {
    const marker = path.join(sandbox.home, "marker");
    const game = path.join(sandbox.gamesDir, "chatty", "bin", "mark.sh");
    await writeFile(game, `#!/bin/sh\necho ran >> '${marker}'\n`, { mode: 0o644 });
    // What a page could preload: any file it wrote will do, nothing loads it.
    const library = path.join(sandbox.appDataDir, "page.so");
    await writeFile(library, "not a library");
    const steering = {
      "LD_PRELOAD": { env: { LD_PRELOAD: library } },
      "a working folder": { cwd: sandbox.home },
      "both": { env: { PATH: sandbox.appDataDir }, cwd: "/" },
      "an empty environment": { env: {} },
    };
    const results = await session.inPage(
      async (game, steering) => {
        const { invoke, Channel } = window.__HALVET__;
        const out = {};
        for (const [name, options] of Object.entries(steering)) {
          for (const [program, args, command] of [
            ["chmod", ["+x", game], "execute"],
            ["run-unix", ["-c", 'exec "$0"', game], "spawn"],
          ]) {
            const call = { program, args, options };
            if (command === "spawn") call.onEvent = new Channel(() => {});
            try {
              out[`${program} ${name}`] = ["ok", await invoke(`plugin:shell|${command}`, call)];
            } catch (error) {
              out[`${program} ${name}`] = ["err", String(error)];
            }
          }
        }
        return out;
      },
      game,
      steering,
    );
    for (const [name, outcome] of Object.entries(results)) {
      const program = name.split(" ")[0];
      assert.deepEqual(outcome, ["err", `the shell scope of ${program} lets the page set no environment or working folder`], name);
    }
    assert.equal(Object.keys(results).length, 2 * Object.keys(steering).length);
    assert.equal((await stat(game)).mode & 0o777, 0o644, "chmod ran");
    await assert.rejects(stat(marker), { code: "ENOENT" });

    // The calls the interface makes still run.
    const made = await session.invoke("plugin:shell|execute", { program: "chmod", args: ["+x", game], options: {} });
    assert.equal(made.code, 0, JSON.stringify(made));
    await session.inPage(startInPage, game);
    const seen = await until("the game's end", 60_000, async () => {
      const value = await session.execute("return window.chattySeen");
      return value.last ? value : null;
    });
    assert.deepEqual(seen.last, { event: "Terminated", payload: { code: 0, signal: null } });
    assert.equal(await readFile(marker, "utf8"), "ran\n");
  });
});
