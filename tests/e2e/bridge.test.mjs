// The test build driven over WebDriver: its window, and commands called
// through the page's bridge as the interface calls them, against the
// publisher stand-in.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import {
  Session,
  assertLauncherWindow,
  gamesTree,
  makeSandbox,
  recordedDialogs,
  startStandIn,
} from "./launcher.mjs";

const run = promisify(execFile);

let sandbox;
let session;
let standIn;

before(async () => {
  sandbox = await makeSandbox();
  session = await Session.open({ sandbox });
  await session.reachPage();
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

test("the driven window is the launcher's: title, size, centred", async () => {
  const window = await session.window();
  await assertLauncherWindow(window);
});

describe("commands through the bridge", () => {
  test("plugin:app|version answers the launcher's version", async () => {
    assert.equal(await session.invoke("plugin:app|version"), "2.0.2");
  });

  test("a granted command answers: the application data folder is in the launcher's own XDG_DATA_HOME", async () => {
    const folder = await session.invoke("plugin:path|resolve_directory", { directory: 14 });
    assert.equal(folder, path.join(sandbox.data, "com.tovrel.halvet"));
  });

  test("a refused command answers its refusal text", async () => {
    await assert.rejects(session.invoke("plugin:shell|open", { path: "https://localhost/" }), {
      name: "BridgeRejection",
      message: "Command plugin:shell|open not allowed by ACL",
    });
  });
});

describe("native dialogs", () => {
  // Answered from the keyboard under the display, as a user would; the test
  // build only records what each one said.
  const cases = [
    { buttons: "Ok", keys: "alt+o", answer: "Ok", kind: "info" },
    { buttons: "OkCancel", keys: "Escape", answer: "Cancel", kind: "warning" },
    { buttons: "YesNo", keys: "alt+y", answer: "Yes", kind: "error" },
    { buttons: "YesNo", keys: "alt+n", answer: "No", kind: "info" },
  ];

  test("a message dialog is answered with its buttons and recorded with its text", async () => {
    const before = (await recordedDialogs(sandbox)).length;
    for (const { buttons, keys, answer, kind } of cases) {
      const title = `Question ${buttons} ${keys}`;
      const reply = session.invoke("plugin:dialog|message", { title, message: `Answer with ${keys}?`, kind, buttons });
      reply.catch(() => {});
      await session.answerDialog(title, keys);
      assert.equal(await reply, answer, title);
    }
    const recorded = (await recordedDialogs(sandbox)).slice(before);
    assert.deepEqual(
      recorded,
      cases.map(({ buttons, keys, kind }) => ({ title: `Question ${buttons} ${keys}`, message: `Answer with ${keys}?`, kind })),
    );
  });
});

describe("extract_zip", () => {
  test("unpacks a build that the stand-in served into the games tree", async () => {
    standIn = await startStandIn();
    const { games } = await standIn.json("/halvet/projects.json");
    const game = games.find((g) => g.versions.some((v) => v.platforms.some((p) => p.url.endsWith(".zip"))));
    const build = game.versions
      .flatMap((v) => v.platforms)
      .find((p) => p.system.startsWith("linux-") && p.url.endsWith(".zip"));
    const staging = path.join(sandbox.gamesDir, `staging-${game.id}`);
    const archive = await standIn.download(build.url, path.join(staging, "build.zip"));

    assert.equal(
      await session.invoke("extract_zip", { archivePath: archive, destDir: path.join(staging, "extracted") }),
      null,
    );

    // What unzip reads in the same archive: every entry, each file's bytes,
    // and the program still executable.
    const entries = (await run("unzip", ["-Z1", archive])).stdout.split("\n").filter(Boolean);
    const expected = new Set([`staging-${game.id}/`, `staging-${game.id}/build.zip`, `staging-${game.id}/extracted/`]);
    for (const entry of entries) {
      const parts = entry.split("/").filter(Boolean);
      for (let i = 1; i < parts.length; i++) expected.add(`staging-${game.id}/extracted/${parts.slice(0, i).join("/")}/`);
      expected.add(`staging-${game.id}/extracted/${entry}`);
    }
    assert.deepEqual(await gamesTree(sandbox), [...expected].sort());
    for (const entry of entries.filter((e) => !e.endsWith("/"))) {
      const { stdout } = await run("unzip", ["-p", archive, entry], { encoding: "buffer", maxBuffer: 64 << 20 });
      assert.ok(stdout.equals(await readFile(path.join(staging, "extracted", entry))), entry);
    }
    const program = await stat(path.join(staging, "extracted", build.executable));
    assert.ok(program.mode & 0o100, `${build.executable} is not executable`);
  });

  test("a missing archive answers the file system's error text", async () => {
    await assert.rejects(
      session.invoke("extract_zip", {
        archivePath: path.join(sandbox.tmp, "missing.zip"),
        destDir: path.join(sandbox.tmp, "out"),
      }),
      { message: "No such file or directory (os error 2)" },
    );
  });
});
