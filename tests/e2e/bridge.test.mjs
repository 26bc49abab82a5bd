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
  answerDialogAndWait,
  assertLauncherWindow,
  findDialog,
  gamesTree,
  makeSandbox,
  startAccessibilityBus,
  startStandIn,
  until,
} from "./launcher.mjs";

const run = promisify(execFile);

let accessibility;
let sandbox;
let session;
let standIn;

before(async () => {
  // The launcher's windows are read back as a screen reader reads them.
  accessibility = await startAccessibilityBus();
  sandbox = await makeSandbox({ accessibility });
  session = await Session.open({ sandbox });
  await session.reachPage();
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await accessibility?.stop();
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
  // What the dialog shows is read from the screen: its title from the X
  // server, its kind, text and buttons from the accessibility tree, where a
  // message dialog announces its kind as its name. It is answered from the
  // keyboard, as a user would.
  const cases = [
    { buttons: "Ok", keys: "alt+o", answer: "Ok", kind: "info", shows: "Information", labels: ["OK"] },
    {
      buttons: "OkCancel",
      keys: "Escape",
      answer: "Cancel",
      kind: "warning",
      shows: "Warning",
      labels: ["Cancel", "OK"],
    },
    { buttons: "YesNo", keys: "alt+y", answer: "Yes", kind: "error", shows: "Error", labels: ["No", "Yes"] },
    { buttons: "YesNo", keys: "alt+n", answer: "No", kind: "info", shows: "Information", labels: ["No", "Yes"] },
  ];

  for (const { buttons, keys, answer, kind, shows, labels } of cases) {
    test(`a ${kind} dialog with the buttons ${buttons} shows them and its text; ${keys}: ${answer}`, async () => {
      const title = `Question ${buttons} ${keys}`;
      const message = `Answer ${buttons} with ${keys}?`;
      const reply = session.invoke("plugin:dialog|message", { title, message, kind, buttons });
      reply.catch(() => {});
      const pid = await session.launcherPid();
      await findDialog(pid, title);
      // The tree fills in as the dialog maps; read until its buttons are there.
      const shown = await until(`the accessible dialog "${title}"`, 30_000, async () => {
        const dialogs = await accessibility.dialogs(pid);
        return dialogs.length === 1 && dialogs[0].buttons.length ? dialogs : null;
      });
      assert.deepEqual(shown, [{ role: "alert", name: shows, texts: [message], buttons: labels }]);
      await answerDialogAndWait(pid, title, keys);
      assert.equal(await reply, answer, title);
      assert.deepEqual(await accessibility.dialogs(pid), []);
    });
  }
});

// Page functions, run in the launcher's page with session.inPage: they call
// the bridge as the interface will, and only their results come back.

// Downloads `url` through the launcher's HTTP facility into `file`, writing
// each body part as it arrives. Answers the status, the bytes received and
// written, and each part's end flag.
async function downloadInPage(url, file) {
  const { invoke } = window.__HALVET__;
  const request = await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url, headers: [], data: null } });
  const head = await invoke("plugin:http|fetch_send", { rid: request });
  if (head.status !== 200) {
    await invoke("plugin:http|fetch_cancel_body", { rid: head.rid });
    return { status: head.status };
  }
  const out = await invoke("plugin:fs|open", { path: file, options: { write: true, create: true, truncate: true } });
  const result = { status: head.status, received: 0, written: 0, flags: [] };
  try {
    for (;;) {
      const reply = await invoke("plugin:http|fetch_read_body", { rid: head.rid });
      if (!(reply instanceof ArrayBuffer) || reply.byteLength === 0) throw `not a body part: ${JSON.stringify(reply)}`;
      const flag = new Uint8Array(reply)[reply.byteLength - 1];
      const bytes = new Uint8Array(reply, 0, reply.byteLength - 1);
      result.flags.push(flag);
      result.received += bytes.byteLength;
      if (bytes.byteLength) result.written += await invoke("plugin:fs|write", bytes, { headers: { rid: String(out) } });
      if (flag !== 0) break;
    }
  } finally {
    await invoke("plugin:resources|close", { rid: out });
  }
  return result;
}

// Starts `program` of the shell scope with `args` and follows it on its
// channel to its end: {pid, stdout, stderr (lines), errors, code, signal}.
async function runInPage(program, args, options) {
  const { invoke, Channel } = window.__HALVET__;
  const outcome = { stdout: [], stderr: [], errors: [] };
  let ended;
  const terminated = new Promise((resolve) => (ended = resolve));
  const onEvent = new Channel(({ event, payload }) => {
    if (event === "Stdout") outcome.stdout.push(payload);
    else if (event === "Stderr") outcome.stderr.push(payload);
    else if (event === "Error") outcome.errors.push(payload);
    else if (event === "Terminated") ended(payload);
  });
  outcome.pid = await invoke("plugin:shell|spawn", { program, args, options, onEvent });
  Object.assign(outcome, await terminated);
  return outcome;
}

// Every entry of a zip as unzip reads it, and each folder it implies, under
// `prefix`; folders end in "/".
async function zipTree(archive, prefix) {
  const entries = (await run("unzip", ["-Z1", archive])).stdout.split("\n").filter(Boolean);
  const tree = new Set([prefix]);
  for (const entry of entries) {
    const parts = entry.split("/").filter(Boolean);
    for (let i = 1; i < parts.length; i++) tree.add(`${prefix}${parts.slice(0, i).join("/")}/`);
    tree.add(prefix + entry);
  }
  return { entries, tree: [...tree].sort() };
}

describe("a game installs, starts and deletes through the bridge alone", () => {
  let games;
  let platform;

  before(async () => {
    // The large build listed too, made a few body parts long.
    standIn = await startStandIn({ args: ["--list-large", "--large-size", String(9 << 20)] });
    ({ games } = await standIn.json("/halvet/projects.json"));
    const { platform: system, arch } = await session.execute("return window.__HALVET__.os");
    platform = `${system}-${arch}`;
  });

  // Games are started through the shell scope's "run-unix" (/bin/sh with the
  // fixed script that execs the program beneath the games folder): a script
  // and a compiled program alike.
  const cases = [
    { what: "a game whose program is a shell script", id: "ember-trail" },
    { what: "a game whose program is compiled", id: "glass-harbor" },
    { what: "a build that arrives in several body parts", id: "heavy-anvil", severalParts: true },
  ];

  for (const { what, id, severalParts = false } of cases) {
    test(what, async () => {
      const game = games.find((g) => g.id === id);
      assert.ok(game, `${id} is not in the catalogue`);
      const version = game.current_version;
      const build = game.versions
        .find((v) => v.version === version)
        .platforms.find((p) => p.system === platform && p.url.endsWith(".zip"));
      assert.ok(build, `${id} ${version} has no zip build for ${platform}`);
      const title = typeof game.name === "string" ? game.name : game.name.en;

      const data = await session.invoke("plugin:path|resolve_directory", { directory: 14 });
      const gamesDir = path.join(data, "games");
      assert.equal(gamesDir, sandbox.gamesDir);
      const staging = path.join(gamesDir, `staging-${id}`);
      const archive = path.join(staging, "build.zip");
      const installed = path.join(gamesDir, id);

      // Install: download, unpack, drop the download.
      assert.equal(await session.invoke("plugin:fs|mkdir", { path: staging, options: { recursive: true } }), null);
      const download = await session.inPage(downloadInPage, build.url, archive);
      // Every part but the last says that more follows.
      const flags = [...download.flags.slice(1).map(() => 0), 1];
      assert.deepEqual(download, { status: 200, received: build.size, written: build.size, flags });
      if (severalParts) assert.ok(flags.length > 1, `${flags.length} body part`);
      // Byte for byte what the stand-in serves at that address.
      const reference = await standIn.download(build.url, path.join(sandbox.tmp, `${id}.zip`));
      assert.ok((await readFile(archive)).equals(await readFile(reference)), "the download differs from the build");

      assert.equal(await session.invoke("extract_zip", { archivePath: archive, destDir: installed }), null);
      assert.equal(await session.invoke("plugin:fs|remove", { path: staging, options: { recursive: true } }), null);

      // What unzip reads in the same archive: every entry, each file's bytes,
      // and the program still executable.
      const { entries, tree } = await zipTree(reference, `${id}/`);
      assert.deepEqual(await gamesTree(sandbox), tree);
      for (const entry of entries.filter((e) => !e.endsWith("/"))) {
        const { stdout } = await run("unzip", ["-p", reference, entry], { encoding: "buffer", maxBuffer: 64 << 20 });
        assert.ok(stdout.equals(await readFile(path.join(installed, entry))), entry);
      }
      const program = path.join(installed, build.executable);
      assert.ok((await stat(program)).mode & 0o100, `${build.executable} is not executable`);

      // Start, as the interface starts a game (no options of its own): the
      // game prints its line and ends well; without its data it ends with
      // status 3.
      const start = () => session.inPage(runInPage, "run-unix", ["-c", 'exec "$0"', program], {});
      const played = await start();
      assert.equal(played.code, 0, JSON.stringify(played));
      assert.equal(played.signal, null);
      assert.deepEqual(played.errors, []);
      assert.equal(typeof played.pid, "number");
      assert.equal(played.stdout.length, 1, JSON.stringify(played.stdout));
      assert.ok(played.stdout[0].startsWith(`${title} ${version} started`), played.stdout[0]);

      assert.equal(
        await session.invoke("plugin:fs|remove", { path: path.join(installed, "data"), options: { recursive: true } }),
        null,
      );
      const broken = await start();
      assert.equal(broken.code, 3, JSON.stringify(broken));
      assert.deepEqual(broken.stdout, []);
      assert.match(broken.stderr.join("\n"), /is missing/);

      // Delete: the game's folder goes, and nothing else was left behind.
      assert.equal(await session.invoke("plugin:fs|remove", { path: installed, options: { recursive: true } }), null);
      assert.equal(await session.invoke("plugin:fs|exists", { path: installed }), false);
      assert.deepEqual(await gamesTree(sandbox), []);
    });
  }
});

describe("extract_zip", () => {
  test("a missing archive answers the file system's error text", async () => {
    await assert.rejects(
      session.invoke("extract_zip", {
        archivePath: path.join(sandbox.appDataDir, "missing.zip"),
        destDir: path.join(sandbox.appDataDir, "out"),
      }),
      { message: "No such file or directory (os error 2)" },
    );
  });
});
