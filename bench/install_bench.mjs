// The launcher's side of install_bench.py: opens the test build over
// WebDriver against the running stand-in (HALVET_STANDIN_BASE), opens the
// Project screen of game `id`, and talks to the script over its standard
// streams:
//   out {"ready": true, "pid": LAUNCHER_PID}   the Install button can be clicked
//   in  "go"                                    click it
//   out {"seconds": S, "phases": {...}}         installed: record written, staging gone;
//                                               phases split it where the file system shows a
//                                               step: download (until the unpack folder is made),
//                                               unpack (until the install folder is made), move
//   in  "stop"                                  the script has looked at the tree; clean up
// Any failure prints {"error": TEXT}.
import { stat } from "node:fs/promises";
import path from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { Session, makeSandbox, readConfig } from "../tests/e2e/launcher.mjs";

const [id] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

let sandbox;
let session;
try {
  sandbox = await makeSandbox();
  session = await Session.open({ sandbox });
  await session.reachPage();
  await session.navigate(`/project/${id}`);
  const install = await session.element(".project-actions .btn-primary", { enabled: true });
  say({ ready: true, pid: await session.launcherPid(), data: sandbox.appDataDir });
  const { value } = await lines.next();
  if (value !== "go") throw new Error(`expected "go", got ${value}`);

  const staging = path.join(sandbox.gamesDir, `staging-${id}`);
  const unpackDir = path.join(staging, "extracted");
  const installDir = path.join(sandbox.gamesDir, id);
  const exists = (where) => stat(where).then(() => true, () => false);
  const started = performance.now();
  const marks = {};
  const mark = async (name, where) => {
    if (marks[name] === undefined && (await exists(where))) marks[name] = performance.now();
  };
  await install.click();
  // Done once the record is written and the staging folder is gone; the
  // file system is polled rather than the page, which stays undisturbed.
  for (;;) {
    await mark("unpack", unpackDir);
    await mark("move", installDir);
    const config = await readConfig(sandbox).catch(() => undefined);
    if (config?.installedGames?.[id]) {
      const gone = await stat(staging).then(() => false, () => true);
      if (gone) break;
    }
    await sleep(20);
  }
  const ended = performance.now();
  const unpackAt = marks.unpack ?? ended;
  const moveAt = marks.move ?? ended;
  say({
    seconds: (ended - started) / 1000,
    phases: { download: (unpackAt - started) / 1000, unpack: (moveAt - unpackAt) / 1000, move: (ended - moveAt) / 1000 },
  });
  await lines.next();
} catch (error) {
  say({ error: String(error?.stack ?? error) });
} finally {
  await session?.stop();
  await sandbox?.remove();
  process.exit(0);
}
