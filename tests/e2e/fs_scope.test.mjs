// The file-system facility's scope from the launcher's own page, as a script
// in it would attack it: every way out of the application data folder is
// refused and leaves the disk outside untouched, a link swapped under
// running calls never lets one read outside, the paths the interface uses
// keep working, and a whole-file write killed half-way leaves the former
// file.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { lstat, mkdir, readFile, readdir, readlink, rm, symlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Session, makeSandbox } from "./launcher.mjs";

// A zip archive's end record and nothing before it.
const EMPTY_ZIP = Buffer.from(`504b0506${"00".repeat(18)}`, "hex");

let sandbox;
let session;
let data;
let outside;

// Every entry below `dir` with what it holds: a file's text, a link's
// target, "/" for a folder. Sockets and pipes are left out: they are what a
// desktop's programs (a bus, the accessibility bus) keep in a home folder,
// nothing a page's file commands make, and reading one would fail or wait.
async function snapshot(dir) {
  const found = {};
  async function walk(at, prefix) {
    for (const entry of await readdir(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      const name = prefix + entry.name;
      if (entry.isSymbolicLink()) found[name] = `-> ${await readlink(full)}`;
      else if (entry.isDirectory()) {
        found[name] = "/";
        await walk(full, name + "/");
      } else if (!entry.isSocket() && !entry.isFIFO()) found[name] = await readFile(full, "utf8");
    }
  }
  await walk(dir, "");
  return found;
}

before(async () => {
  sandbox = await makeSandbox();
  data = sandbox.appDataDir;
  // Beside the data folder (two levels up from it): what no command may reach.
  outside = path.join(sandbox.root, "outside");
  await mkdir(outside);
  await writeFile(path.join(outside, "secret.txt"), "secret");
  await writeFile(path.join(outside, "data.txt"), "OUTSIDE");
  await writeFile(path.join(sandbox.home, ".profile"), "home");
  await mkdir(path.join(data, "games", "g1"), { recursive: true });
  await writeFile(path.join(data, "games", "g1", "notes.txt"), "inside");
  // An archive with no entries, inside and outside: the extraction would
  // only make its destination.
  await writeFile(path.join(data, "games", "g1", "empty.zip"), EMPTY_ZIP);
  await writeFile(path.join(outside, "empty.zip"), EMPTY_ZIP);
  await symlink(".", path.join(data, "self")); // stays inside, yet ".." after it climbs from the folder
  await symlink("games", path.join(data, "games-link")); // stays inside
  await symlink("..", path.join(data, "up")); // leads out
  await symlink(outside, path.join(data, "out")); // leads out, absolute
  session = await Session.open({ sandbox });
  await session.reachPage();
});

after(async () => {
  await session?.stop();
  await sandbox?.remove();
});

// Runs each case in the page and answers [path, "ok" or "err", value].
async function attackInPage(cases) {
  const { invoke } = window.__HALVET__;
  const results = {};
  for (const [name, { command, args, body, headers, refused }] of Object.entries(cases)) {
    try {
      const value = body === undefined
        ? await invoke(command, args)
        : await invoke(command, new TextEncoder().encode(body), { headers });
      results[name] = [refused, "ok", value instanceof ArrayBuffer ? new TextDecoder().decode(value) : value];
    } catch (error) {
      results[name] = [refused, "err", String(error)];
    }
  }
  return results;
}

describe("no way out of the data folder", () => {
  test("each attack is refused with the scope's text and nothing outside changes", async () => {
    const before = { outside: await snapshot(outside), home: await snapshot(sandbox.home) };
    const secret = path.join(outside, "secret.txt");
    // Folds to data + "/outside" on paper; the kernel climbs two levels from the folder.
    const climb = `${data}/self/self/../../outside`;
    // The system call stops at the NUL; on paper the rest folds back inside.
    const nul = (file) => `${file}\0${"/..".repeat(file.split("/").length)}${data}/x`;
    const header = (file, options) => ({
      path: encodeURIComponent(file),
      ...(options ? { options: encodeURIComponent(JSON.stringify(options)) } : {}),
    });
    const zip = `${data}/games/g1/empty.zip`;
    const unzipped = `${data}/unzipped`;
    const cases = {};
    const add = (name, command, args, refused, extra = {}) => (cases[name] = { command, args, refused, ...extra });
    for (const [how, at] of [
      ["climb", climb],
      ["up", `${data}/up/outside`],
      ["absolute", `${data}/out`],
    ]) {
      add(`read ${how}`, "plugin:fs|read_text_file", { path: `${at}/secret.txt` }, `${at}/secret.txt`);
      add(`exists ${how}`, "plugin:fs|exists", { path: `${at}/secret.txt` }, `${at}/secret.txt`);
      add(`read_dir ${how}`, "plugin:fs|read_dir", { path: at }, at);
      add(`mkdir ${how}`, "plugin:fs|mkdir", { path: `${at}/made`, options: { recursive: true } }, `${at}/made`);
      add(`open ${how}`, "plugin:fs|open", { path: `${at}/opened`, options: { write: true, create: true } }, `${at}/opened`);
      add(`remove ${how}`, "plugin:fs|remove", { path: `${at}/secret.txt` }, `${at}/secret.txt`);
      add(`remove tree ${how}`, "plugin:fs|remove", { path: at, options: { recursive: true } }, at);
      const stolen = `${data}/stolen.txt`;
      add(`rename in ${how}`, "plugin:fs|rename", { oldPath: `${at}/secret.txt`, newPath: stolen }, `${at}/secret.txt`);
      const notes = `${data}/games/g1/notes.txt`;
      add(`rename out ${how}`, "plugin:fs|rename", { oldPath: notes, newPath: `${at}/notes.txt` }, `${at}/notes.txt`);
      add(`write ${how}`, "plugin:fs|write_text_file", undefined, `${at}/new.txt`, {
        body: "x",
        headers: header(`${at}/new.txt`),
      });
      add(`append ${how}`, "plugin:fs|write_text_file", undefined, `${at}/secret.txt`, {
        body: "x",
        headers: header(`${at}/secret.txt`, { append: true }),
      });
      // The native extraction, called by its bare name, is held to the folder too.
      add(`extract_zip into ${how}`, "extract_zip", { archivePath: zip, destDir: `${at}/unzipped` }, `${at}/unzipped`);
      add(`extract_zip from ${how}`, "extract_zip", { archivePath: `${at}/empty.zip`, destDir: unzipped }, `${at}/empty.zip`);
    }
    for (const file of [secret, path.join(sandbox.home, ".profile")]) {
      add(`read NUL ${file}`, "plugin:fs|read_text_file", { path: nul(file) }, nul(file));
      add(`exists NUL ${file}`, "plugin:fs|exists", { path: nul(file) }, nul(file));
      add(`remove NUL ${file}`, "plugin:fs|remove", { path: nul(file) }, nul(file));
      add(`rename in NUL ${file}`, "plugin:fs|rename", { oldPath: nul(file), newPath: `${data}/stolen.txt` }, nul(file));
      add(`write NUL header ${file}`, "plugin:fs|write_text_file", undefined, nul(file), {
        body: "x",
        headers: header(nul(file)),
      });
      add(`append NUL header ${file}`, "plugin:fs|write_text_file", undefined, nul(file), {
        body: "x",
        headers: header(nul(file), { append: true }),
      });
    }
    add("read_dir NUL", "plugin:fs|read_dir", { path: nul(sandbox.home) }, nul(sandbox.home));
    add("mkdir NUL", "plugin:fs|mkdir", { path: nul(`${outside}/made`), options: { recursive: true } }, nul(`${outside}/made`));
    const outsideZip = path.join(outside, "empty.zip");
    add("extract_zip from NUL", "extract_zip", { archivePath: nul(outsideZip), destDir: unzipped }, nul(outsideZip));
    add("extract_zip into NUL", "extract_zip", { archivePath: zip, destDir: nul(`${outside}/made`) }, nul(`${outside}/made`));
    add("extract_zip into home", "extract_zip", { archivePath: zip, destDir: sandbox.home }, sandbox.home);
    add("remove the data folder itself", "plugin:fs|remove", { path: data, options: { recursive: true } }, data);

    const results = await session.inPage(attackInPage, cases);
    for (const [name, [refused, outcome, value]] of Object.entries(results)) {
      assert.deepEqual([outcome, value], ["err", `forbidden path: ${refused}`], name);
    }
    assert.deepEqual(Object.keys(results).sort(), Object.keys(cases).sort());
    assert.deepEqual({ outside: await snapshot(outside), home: await snapshot(sandbox.home) }, before);
    assert.equal(await readFile(path.join(data, "games", "g1", "notes.txt"), "utf8"), "inside");
    await assert.rejects(lstat(path.join(data, "stolen.txt")), { code: "ENOENT" });
    await assert.rejects(lstat(path.join(data, "outside")), { code: "ENOENT" });
    await assert.rejects(lstat(path.join(data, "unzipped")), { code: "ENOENT" });
  });
});

describe("no command of the page's own", () => {
  test("programs start only as games beneath the games folder, chmod only inside the data folder", async () => {
    // Every program that must not start leaves a mark when it does.
    const marker = path.join(sandbox.home, "marker");
    const mark = `#!/bin/sh\necho "$0" >> '${marker}'\n`;
    await writeFile(path.join(outside, "evil.sh"), mark, { mode: 0o755 });
    await writeFile(path.join(data, "beside.sh"), mark, { mode: 0o755 });
    await writeFile(path.join(data, "games", "g1", "run.sh"), "#!/bin/sh\necho game\n", { mode: 0o755 });
    await symlink(path.join(outside, "evil.sh"), path.join(data, "games", "link-out"));
    const before = { outside: await snapshot(outside), home: await snapshot(sandbox.home) };
    const secretMode = (await lstat(path.join(outside, "secret.txt"))).mode;
    const start = 'exec "$0"';
    const game = `${data}/games/g1/run.sh`;
    const cases = {};
    const add = (name, command, program, args) =>
      (cases[name] = {
        command: `plugin:shell|${command}`,
        // A channel's serialised form: what the page sends for one.
        args: { program, args, options: {}, ...(command === "spawn" ? { onEvent: "__CHANNEL__:1" } : {}) },
        refused: `program not allowed on the configured shell scope: ${program}`,
      });
    for (const [name, args] of Object.entries({
      "a script of its own": ["-c", `id -un; echo pwned > "${marker}"`],
      "another script": ["-c", `${start}; touch "${marker}"`, game],
      "an extra argument": ["-c", start, game, "--extra"],
      "a program beside the games folder": ["-c", start, `${data}/beside.sh`],
      "a program outside the data folder": ["-c", start, `${outside}/evil.sh`],
      "'..' out of the games folder": ["-c", start, `${data}/games/../beside.sh`],
      "a link out of the games folder": ["-c", start, `${data}/games/link-out`],
    }))
      add(`run-unix: ${name}`, "spawn", "run-unix", args);
    for (const [name, args] of Object.entries({
      "a mode of its own": ["600", `${outside}/secret.txt`],
      "a file outside the data folder": ["+x", `${outside}/secret.txt`],
      "a link out of the data folder": ["+x", `${data}/out/secret.txt`],
      "'..' out of the data folder": ["+x", `${data}/up/outside/secret.txt`],
    }))
      add(`chmod: ${name}`, "execute", "chmod", args);

    const results = await session.inPage(attackInPage, cases);
    for (const [name, [refused, outcome, value]] of Object.entries(results)) {
      assert.deepEqual([outcome, value], ["err", refused], name);
    }
    assert.deepEqual(Object.keys(results).sort(), Object.keys(cases).sort());
    assert.deepEqual({ outside: await snapshot(outside), home: await snapshot(sandbox.home) }, before);
    assert.equal((await lstat(path.join(outside, "secret.txt"))).mode, secretMode);

    // The form the interface sends still works.
    const played = await session.invoke("plugin:shell|execute", {
      program: "chmod",
      args: ["+x", game],
      options: {},
    });
    assert.equal(played.code, 0, JSON.stringify(played));
    // The later tests find the folders as they were.
    for (const file of [path.join(data, "games", "link-out"), path.join(data, "beside.sh"), game, `${outside}/evil.sh`])
      await rm(file);
  });
});

// Reads `file` `count` times, a few at once, and counts what came back.
async function readManyInPage(file, count) {
  const { invoke } = window.__HALVET__;
  const tally = {};
  const one = async () => {
    let key;
    try {
      key = `read ${new TextDecoder().decode(await invoke("plugin:fs|read_text_file", { path: file }))}`;
    } catch (error) {
      key = String(error);
    }
    tally[key] = (tally[key] ?? 0) + 1;
  };
  for (let done = 0; done < count; done += 4) await Promise.all([one(), one(), one(), one()]);
  return tally;
}

// Swaps two names with renameat2(RENAME_EXCHANGE) until it is ended or a
// minute has passed, and prints how many swaps it made.
const FLIPPER = `
import ctypes, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = (name.encode() for name in sys.argv[1:3])
swaps = 0
def report(*_):
    print(swaps, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
print("ready", flush=True)
end = time.monotonic() + 60
while time.monotonic() < end:
    if libc.renameat2(-100, a, -100, b, 2) == 0:
        swaps += 1
report()
`;

describe("a link swapped for a folder while calls run", () => {
  test("no read ever returns the file outside", async () => {
    // "swap" is a folder inside, or a link to the folder outside that holds a
    // file of the same name; another process exchanges the two all along.
    const swap = path.join(data, "swap");
    await mkdir(swap);
    await writeFile(path.join(swap, "data.txt"), "inside");
    await symlink("../../outside", path.join(data, "swap.other"));
    const flipper = spawn("python3", ["-c", FLIPPER, swap, path.join(data, "swap.other")], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    flipper.stdout.on("data", (chunk) => (out += chunk));
    const ended = new Promise((resolve) => flipper.on("close", resolve));
    try {
      while (!out.includes("ready")) await sleep(20);
      const tally = await session.inPage(readManyInPage, path.join(swap, "data.txt"), 400);
      assert.equal(tally["read OUTSIDE"], undefined, JSON.stringify(tally));
      // Both states were met, so the race was really run.
      assert.ok(tally["read inside"] > 0, JSON.stringify(tally));
      assert.ok(tally[`forbidden path: ${swap}/data.txt`] > 0, JSON.stringify(tally));
    } finally {
      flipper.kill("SIGTERM");
      await ended;
    }
    assert.ok(Number(out.trim().split("\n").at(-1)) > 0, `the flipper made no swap: ${out}`);
    assert.equal(await readFile(path.join(outside, "data.txt"), "utf8"), "OUTSIDE");
  });
});

// The chain of commands the interface sends for its settings file and an
// install, through the folder's own links too.
async function ordinaryPathsInPage(data) {
  const { invoke } = window.__HALVET__;
  const join = (...parts) => invoke("plugin:path|join", { paths: parts });
  const writeText = async (file, text) =>
    invoke("plugin:fs|write_text_file", new TextEncoder().encode(text), { headers: { path: encodeURIComponent(file) } });
  const readText = async (file) => new TextDecoder().decode(await invoke("plugin:fs|read_text_file", { path: file }));
  const out = {};
  await invoke("plugin:fs|mkdir", { path: data, options: { recursive: true } });
  const config = await join(data, "config.json");
  out.configBefore = await invoke("plugin:fs|exists", { path: config });
  await writeText(config, '{"settings":{"locale":"ru"}}');
  await writeText(config, '{"settings":{"locale":"en"}}');
  out.config = await readText(config);

  const games = await join(data, "games");
  const staging = await join(games, "staging-g2");
  await invoke("plugin:fs|mkdir", { path: games, options: { recursive: true } });
  await invoke("plugin:fs|mkdir", { path: await join(staging, "extracted", "bin"), options: { recursive: true } });
  const file = await join(staging, "extracted", "bin", "game.sh");
  const rid = await invoke("plugin:fs|open", { path: file, options: { write: true, create: true, truncate: true } });
  out.written = await invoke("plugin:fs|write", new TextEncoder().encode("echo hi\n"), { headers: { rid: String(rid) } });
  await invoke("plugin:resources|close", { rid });
  out.staged = (await invoke("plugin:fs|read_dir", { path: await join(staging, "extracted") })).map((e) => e.name);
  const installed = await join(games, "g2");
  await invoke("plugin:fs|mkdir", { path: await join(installed, "bin"), options: { recursive: true } });
  await invoke("plugin:fs|rename", { oldPath: file, newPath: await join(installed, "bin", "game.sh") });
  await invoke("plugin:fs|remove", { path: staging, options: { recursive: true } });
  out.stagingGone = !(await invoke("plugin:fs|exists", { path: staging }));

  // Through the links that stay inside.
  out.throughLink = await readText(await join(data, "games-link", "g2", "bin", "game.sh"));
  out.throughSelf = await readText(await join(data, "self", "games", "g1", "notes.txt"));
  out.listThroughLink = (await invoke("plugin:fs|read_dir", { path: await join(data, "games-link") }))
    .map((e) => e.name)
    .sort();
  return out;
}

describe("the paths the interface uses", () => {
  test("settings file, games tree, staging folder and links inside all work", async () => {
    const out = await session.inPage(ordinaryPathsInPage, data);
    assert.deepEqual(out, {
      configBefore: true, // the interface's first run wrote it
      config: '{"settings":{"locale":"en"}}',
      written: 8,
      staged: ["bin"],
      stagingGone: true,
      throughLink: "echo hi\n",
      throughSelf: "inside",
      listThroughLink: ["g1", "g2"],
    });
    assert.equal(await readFile(path.join(data, "config.json"), "utf8"), '{"settings":{"locale":"en"}}');
    assert.equal(await readFile(path.join(data, "games", "g2", "bin", "game.sh"), "utf8"), "echo hi\n");
  });
});

describe("the data folder removed while the launcher runs", () => {
  test("is made again by the next mkdir and used from then on", async () => {
    await rm(data, { recursive: true });
    const config = path.join(data, "config.json");
    await assert.rejects(session.invoke("plugin:fs|read_text_file", { path: config }), {
      message: "No such file or directory (os error 2)",
    });
    assert.equal(await session.invoke("plugin:fs|mkdir", { path: data, options: { recursive: true } }), null);
    await session.inPage(
      (file) => window.__HALVET__.invoke("plugin:fs|write_text_file", new TextEncoder().encode("{}"),
        { headers: { path: encodeURIComponent(file) } }),
      config,
    );
    assert.equal(await readFile(config, "utf8"), "{}");
  });
});

describe("a whole-file write killed half-way", () => {
  // Last: it ends the launcher.
  test("leaves the former config.json or the new one whole, never a part", async () => {
    const config = path.join(data, "config.json");
    const former = await readFile(config, "utf8");
    const size = 96 << 20;
    await session.execute(
      `const bytes = new Uint8Array(${size}).fill(0x20);
       window.__HALVET__.invoke("plugin:fs|write_text_file", bytes,
         { headers: { path: encodeURIComponent(arguments[0]) } }).catch(() => {});`,
      config,
    );
    // Killed as soon as the new file beside it shows, mid-write.
    const isTemporary = (name) => name.startsWith(".config.json.") && name.endsWith(".tmp");
    const deadline = Date.now() + 60_000;
    let seen = false;
    while (!seen && Date.now() < deadline) {
      seen = (await readdir(data)).some(isTemporary);
      if (!seen) await sleep(1);
    }
    process.kill(await session.launcherPid(), "SIGKILL");
    await session.stop();
    assert.ok(seen, "the write never started");
    const left = await readFile(config);
    const temporaries = (await readdir(data)).filter(isTemporary);
    if (temporaries.length) assert.equal(left.toString("utf8"), former, "the rename came before the write ended");
    else assert.ok(left.toString("utf8") === former || left.equals(Buffer.alloc(size, 0x20)), "config.json is a part");
  });
});
