// The Project screen in the real window against the publisher stand-in:
// installing, updating, starting and deleting games with its buttons, the
// install overlay, native dialogs answered from the keyboard, and the
// refusals of unsafe catalogue values. Screenshots of each state are saved
// among the test artefacts (HALVET_ARTIFACTS) for whoever changes the screen.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { Session, gamesTree, makeSandbox, readConfig, recordedDialogs, startStandIn } from "./launcher.mjs";
import { ScreenDriver } from "./screens.mjs";

const run = promisify(execFile);
const STANDIN_DIR = path.resolve(import.meta.dirname, "../../tools/standin");
const ARTIFACTS = process.env.HALVET_ARTIFACTS ?? path.join(process.cwd(), "artifacts");

let sandbox;
let session;
let screen;
let standIn;
let catalogue; // the stand-in's own catalogue, as served at start
let platform;
let gameLog;

before(async () => {
  sandbox = await makeSandbox();
  gameLog = path.join(sandbox.root, "games.log");
  sandbox.env.HALVET_GAME_LOG = gameLog;
  standIn = await startStandIn();
  catalogue = await standIn.json("/halvet/projects.json");
  session = await Session.open({ sandbox });
  await session.reachPage();
  screen = new ScreenDriver(session);
  const { platform: system, arch } = await session.execute("return window.__HALVET__.os");
  platform = `${system}-${arch}`;
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

// ---------------------------------------------------------------- helpers

// A zip of [name, text, mode] entries, made by the stand-in's own packer.
async function zipOf(entries) {
  const file = path.join(sandbox.tmp, `build-${Date.now()}-${Math.random().toString(36).slice(2)}.zip`);
  const script = [
    "import json, sys",
    `sys.path.insert(0, ${JSON.stringify(STANDIN_DIR)})`,
    "import standin_content",
    "entries = [(n, t.encode(), m) for n, t, m in json.loads(sys.argv[1])]",
    "open(sys.argv[2], 'wb').write(standin_content.zip_bytes(entries))",
  ].join("\n");
  await run("python3", ["-c", script, JSON.stringify(entries), file]);
  return readFile(file);
}

// A game program that notes its start in the game log.
const program = (line) => `#!/bin/sh\nprintf '%s\\n' '${line}' >> "$HALVET_GAME_LOG"\n`;

// Serves a game of our own beside the stand-in's games: each version
// {version, build (bytes), executable, archive, size} is served under
// /halvet/builds/ID/VERSION/NAME.
async function serveGame(id, versions, { current = versions.at(-1).version, name = "build.zip", icon } = {}) {
  const records = [];
  for (const v of versions) {
    const where = `/halvet/builds/${encodeURIComponent(id)}/${v.version}/${v.name ?? name}`;
    if (v.build) await standIn.put(where, v.build, "application/octet-stream");
    const build = { system: platform, url: standIn.url(where), size: v.size ?? v.build?.length ?? 0 };
    if (v.executable !== undefined) build.executable = v.executable;
    if (v.archive !== undefined) build.archive = v.archive;
    records.push({ version: v.version, channel: "stable", platforms: [build], where });
  }
  const game = {
    id,
    name: { ru: `Игра ${id}`, en: `Game ${id}` },
    description: { ru: "Игра для проверки.", en: "A game for a test." },
    current_version: current,
    versions: records.map(({ where, ...record }) => record),
  };
  if (icon !== undefined) game.icon = icon;
  await standIn.put("/halvet/projects.json", { games: [...catalogue.games, game] });
  return Object.fromEntries(records.map((r) => [r.version, r.where]));
}

async function gameLogLines() {
  try {
    return (await readFile(gameLog, "utf8")).split("\n").filter(Boolean);
  } catch (error) {
    if (error.code === "ENOENT") return [];
    throw error;
  }
}

// Waits for the log to hold `count` lines more than `before`.
async function waitForLog(before, count = 1) {
  await session.driver.wait(async () => (await gameLogLines()).length >= before + count, 30_000, "the game's log line");
  return (await gameLogLines()).slice(before);
}

// Opens a game's Project screen anew: the screen reads its game when it is
// created, and the router keeps a screen whose address did not change.
async function openProject(id, query = "", { loaded = true } = {}) {
  if ((await session.execute("return location.pathname")).startsWith("/project/")) await session.navigate("/");
  await session.navigate(`/project/${encodeURIComponent(id)}${query}`);
  if (!loaded) return;
  await session.driver.wait(
    () => session.execute("return !!document.querySelector('.project-page') && !document.querySelector('.project-page .loading')"),
    30_000,
    "the Project screen",
  );
}

// Buttons of the screen's action row: {text, disabled, cls} in order.
function actions() {
  return session.execute(`return Array.from(document.querySelectorAll(".project-actions button"),
    (b) => ({ text: b.textContent.trim(), disabled: b.disabled, cls: b.className.split(/\\s+/).filter(Boolean)[0] }))`);
}

async function clickAction(text) {
  const buttons = await session.driver.findElements({ css: ".project-actions button" });
  for (const button of buttons) {
    if ((await button.getText()).trim() === text) return button.click();
  }
  throw new Error(`no action "${text}" among ${JSON.stringify(await actions())}`);
}

// Records the overlay's appearance and each width of its progress bar, in
// the order the page draws them.
function watchOverlay() {
  return session.execute(`
    const log = (window.__overlayLog = []);
    const note = (entry) => { if (JSON.stringify(log.at(-1)) !== JSON.stringify(entry)) log.push(entry); };
    const look = () => {
      const bar = document.querySelector(".install-overlay .progress-bar");
      note(bar ? { overlay: true, width: bar.style.width } : { overlay: !!document.querySelector(".install-overlay") });
    };
    window.__overlayObserver?.disconnect();
    window.__overlayObserver = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes" && r.target.matches(".progress-bar") && r.oldValue) {
          // A change that came before the observer ran: its old value first.
          const old = /width:\\s*([^;]+)/.exec(r.oldValue);
          if (old) note({ overlay: true, width: old[1].trim() });
        }
      }
      look();
    });
    window.__overlayObserver.observe(document.body, { subtree: true, childList: true, attributes: true,
      attributeFilter: ["style"], attributeOldValue: true });
    look();`);
}

async function overlayLog() {
  return session.execute("return window.__overlayLog");
}

async function waitForOverlayGone() {
  await session.driver.wait(
    () => session.execute("return !document.querySelector('.install-overlay')"),
    60_000,
    "the overlay to close",
  );
}

// Runs `act` and waits until the install it starts has ended (the overlay
// came and went). Answers the overlay log.
async function installing(act) {
  await watchOverlay();
  await act();
  await session.driver.wait(async () => (await overlayLog()).some((e) => e.overlay), 30_000, "the overlay");
  await waitForOverlayGone();
  return overlayLog();
}

function widths(log) {
  return log.filter((e) => e.width !== undefined).map((e) => Number.parseFloat(e.width));
}

async function selectVersion(version) {
  await session.execute(
    `const select = document.getElementById("version-select");
     select.value = arguments[0];
     select.dispatchEvent(new Event("change", { bubbles: true }));`,
    version,
  );
}

// The tabs fade between states: a shot waits until they have settled.
async function shot(name) {
  await session.driver.sleep(600);
  return session.screenshot(path.join(ARTIFACTS, "project", `${name}.png`));
}

// The launcher rewrites config.json in place: a read may meet it half
// written, and is then made again.
async function settledConfig() {
  for (let attempt = 0; ; attempt++) {
    try {
      return await readConfig(sandbox);
    } catch (error) {
      if (!(error instanceof SyntaxError) || attempt === 20) throw error;
      await session.driver.sleep(50);
    }
  }
}
const record = async (id) => (await settledConfig())?.installedGames?.[id];
const game = (id) => catalogue.games.find((g) => g.id === id);
const zipBuild = (id, version) =>
  game(id).versions.find((v) => v.version === version).platforms.find((p) => p.system === platform);

// ---------------------------------------------------------------- tests

describe("installing from the Project screen", () => {
  test("a zip build installs with the overlay shown, its progress in order, and its record written", async () => {
    await openProject("ember-trail");
    assert.deepEqual(await actions(), [{ text: "Установить", disabled: false, cls: "btn-primary" }]);
    const started = Date.now();
    const log = await installing(() => clickAction("Установить"));
    const seen = widths(log);
    assert.ok(seen.length >= 4, JSON.stringify(log));
    assert.equal(seen[0], 0, JSON.stringify(log));
    assert.deepEqual(seen.slice(-3), [90, 95, 100], JSON.stringify(log));
    assert.deepEqual([...seen].sort((a, b) => a - b), seen, "the progress never falls");

    const installed = await record("ember-trail");
    assert.deepEqual(Object.keys(installed), ["version", "channel", "path", "executable", "installedAt"]);
    assert.deepEqual(
      { ...installed, installedAt: undefined },
      { version: "1.1.0", channel: "stable", path: path.join(sandbox.gamesDir, "ember-trail"), executable: "bin/run.sh", installedAt: undefined },
    );
    assert.ok(installed.installedAt >= started && installed.installedAt <= Date.now());
    const tree = await gamesTree(sandbox);
    assert.ok(tree.includes("ember-trail/bin/run.sh") && tree.includes("ember-trail/data/level-1.txt"), tree.join());
    assert.ok(!tree.some((e) => e.startsWith("staging-")), tree.join());
    assert.ok((await stat(path.join(sandbox.gamesDir, "ember-trail/bin/run.sh"))).mode & 0o100);

    assert.deepEqual(
      (await actions()).map((a) => a.text),
      ["Запустить", "Удалить"],
    );
    assert.deepEqual(await session.texts(".project-meta span"), ["Версия: 1.1.0", "Установлена: 1.1.0"]);
  });

  test("Launch starts the real program and remembers the game", async () => {
    const before = (await gameLogLines()).length;
    await clickAction("Запустить");
    assert.deepEqual(await waitForLog(before), ["ember-trail 1.1.0"]);
    assert.equal((await settledConfig()).lastGame, "ember-trail");
  });

  test("a single-file build installs as the program itself and starts", async () => {
    await openProject("pocket-relay");
    await installing(() => clickAction("Установить"));
    const installed = await record("pocket-relay");
    assert.equal(installed.executable, "pocket-relay");
    assert.equal(installed.version, "2.0");
    const file = path.join(sandbox.gamesDir, "pocket-relay", "pocket-relay");
    assert.ok((await stat(file)).mode & 0o100, "the program is executable");
    const before = (await gameLogLines()).length;
    await clickAction("Запустить");
    assert.deepEqual(await waitForLog(before), ["pocket-relay 2.0"]);
  });

  test("'Update to' a lower version replaces the install; the update hand-over brings the newest back", async () => {
    await openProject("ember-trail");
    await selectVersion("1.0.0");
    assert.deepEqual(
      (await actions()).map((a) => a.text),
      ["Запустить", "Обновить до 1.0.0", "Удалить"],
    );
    await installing(() => clickAction("Обновить до 1.0.0"));
    assert.equal((await record("ember-trail")).version, "1.0.0");
    assert.deepEqual((await actions()).map((a) => a.text), ["Запустить", "Удалить"]);
    let before = (await gameLogLines()).length;
    await clickAction("Запустить");
    assert.deepEqual(await waitForLog(before), ["ember-trail 1.0.0"]);

    // The hand-over from the Projects screen's update check: the newest
    // version of the installed channel, installed at once.
    await standIn.control({ action: "update", version: "2.0.2" }); // no launcher update
    await screen.open("/projects");
    await screen.waitFor(".game-card");
    await watchOverlay();
    const asked = await screen.checkUpdates([
      { title: "Info", keys: "alt+o" },
      { title: "Обновление игр", keys: "alt+y" },
    ]);
    assert.match(asked[1].message, /Тлеющая тропа: 1\.0\.0 → 1\.1\.0/);
    await session.driver.wait(async () => (await record("ember-trail"))?.version === "1.1.0", 60_000, "the update");
    await waitForOverlayGone();
    assert.equal(await screen.location(), "/project/ember-trail?action=update");
    assert.ok((await overlayLog()).some((e) => e.overlay), "the overlay was shown");
    assert.deepEqual(await session.texts(".project-meta span"), ["Версия: 1.1.0", "Установлена: 1.1.0"]);
    before = (await gameLogLines()).length;
    await clickAction("Запустить");
    assert.deepEqual(await waitForLog(before), ["ember-trail 1.1.0"]);

    // Nothing to do when the installed version is the newest.
    const unchanged = await record("ember-trail");
    await openProject("ember-trail", "?action=update");
    assert.deepEqual(await record("ember-trail"), unchanged);
  });
});

describe("an update whose download fails leaves the old version working", () => {
  const id = "mended-anvil";
  let where;
  let good;

  before(async () => {
    good = await zipOf([["bin/run.sh", program(`${id} 1.0`), 0o755]]);
    const next = await zipOf([["bin/run.sh", program(`${id} 2.0`), 0o755]]);
    where = await serveGame(id, [
      { version: "1.0", build: good, executable: "bin/run.sh" },
      { version: "2.0", build: next, executable: "bin/run.sh" },
    ], { current: "1.0" });
    await openProject(id);
    await installing(() => clickAction("Установить"));
    assert.equal((await record(id)).version, "1.0");
  });

  const failures = [
    { what: "404", fault: { status: 404 } },
    { what: "a size other than the catalogue's", fault: { body: "not the build" } },
    { what: "a body cut off", fault: { cut_after: 100 } },
    { what: "a zip without the program", build: [["bin/other.sh", "#!/bin/sh\n", 0o755]] },
  ];

  for (const { what, fault, build } of failures) {
    test(what, async () => {
      if (fault) await standIn.fault(where["2.0"], fault);
      else {
        const bytes = await zipOf(build);
        // The catalogue's size matches the bytes, so only the missing program fails.
        await serveGame(id, [
          { version: "1.0", build: good, executable: "bin/run.sh" },
          { version: "2.0", build: bytes, executable: "bin/run.sh" },
        ], { current: "1.0" });
      }
      try {
        const before = await record(id);
        const treeBefore = await gamesTree(sandbox);
        await openProject(id);
        await selectVersion("2.0");
        await installing(() => clickAction("Обновить до 2.0"));
        assert.deepEqual(await record(id), before, "the record is unchanged");
        assert.deepEqual(await gamesTree(sandbox), treeBefore, "the old tree is untouched and staging is gone");
        // The screen still offers the update, and the old version starts.
        assert.deepEqual((await actions()).map((a) => a.text), ["Запустить", "Обновить до 2.0", "Удалить"]);
        const lines = (await gameLogLines()).length;
        await clickAction("Запустить");
        assert.deepEqual(await waitForLog(lines), [`${id} 1.0`]);
      } finally {
        await standIn.control({ action: "clear", path: where["2.0"] });
      }
    });
  }
});

describe("deleting", () => {
  test("No keeps the game; Yes removes its folder and record and shows Install again", async () => {
    await openProject("pocket-relay");
    const dialogs = (await recordedDialogs(sandbox)).length;
    const kept = await record("pocket-relay");

    await clickAction("Удалить");
    await session.answerDialog("Warning", "alt+n");
    await session.driver.sleep(500);
    assert.deepEqual(await record("pocket-relay"), kept);
    assert.ok((await gamesTree(sandbox)).includes("pocket-relay/pocket-relay"));

    await clickAction("Удалить");
    await session.answerDialog("Warning", "alt+y");
    await session.answerDialog("OK", "alt+o");
    await session.driver.wait(async () => (await actions()).length === 1, 10_000, "Install again");
    assert.equal(await record("pocket-relay"), undefined);
    assert.ok(!(await gamesTree(sandbox)).some((e) => e.startsWith("pocket-relay")));
    assert.deepEqual((await actions()).map((a) => a.text), ["Установить"]);
    assert.deepEqual((await recordedDialogs(sandbox)).slice(dialogs), [
      { title: "Warning", message: 'Вы уверены, что хотите удалить игру "Pocket Relay"?', kind: "warning" },
      { title: "Warning", message: 'Вы уверены, что хотите удалить игру "Pocket Relay"?', kind: "warning" },
      { title: "OK", message: 'Игра "Pocket Relay" удалена', kind: "info" },
    ]);
  });
});

describe("unsafe catalogue values are refused before any file step", () => {
  // The catalogue itself refuses ids that cannot be a folder name or a route
  // segment ("..", separators): the screen then stays on its loading text.
  // An id that would name another game's staging folder passes the
  // catalogue and is refused by the install.
  const cases = [
    { what: "an id of ..", id: "..", executable: "bin/run.sh", loads: false },
    { what: "an id holding a backslash", id: "ember\\trail", executable: "bin/run.sh", loads: false },
    { what: "an id that names another game's staging folder", id: "staging-ember-trail", executable: "bin/run.sh" },
    { what: "an executable that climbs out of the install folder", id: "climber", executable: "../../x" },
    { what: "an absolute executable", id: "rooted", executable: "/bin/sh" },
  ];

  for (const { what, id, executable, loads = true } of cases) {
    test(what, async () => {
      const build = await zipOf([["bin/run.sh", program(id), 0o755]]);
      const where = await serveGame(id, [{ version: "1.0", build, executable }]);
      const config = await readFile(path.join(sandbox.appDataDir, "config.json"), "utf8");
      const tree = await gamesTree(sandbox);
      const before = (await standIn.control({ action: "requests" })).requests.length;
      if (loads) {
        await openProject(id);
        await clickAction("Установить");
        // The refusal comes before any command: the overlay may never be drawn.
        await session.driver.sleep(1500);
        await waitForOverlayGone();
        assert.deepEqual((await actions()).map((a) => a.text), ["Установить"]);
      } else {
        await openProject("ember-trail", "", { loaded: false });
        await session.driver.sleep(1500);
        assert.deepEqual(await session.texts(".project-page"), ["Загрузка проекта..."]);
      }
      assert.deepEqual(await gamesTree(sandbox), tree);
      assert.equal(await readFile(path.join(sandbox.appDataDir, "config.json"), "utf8"), config);
      const requests = (await standIn.control({ action: "requests" })).requests.slice(before);
      assert.ok(!requests.some((r) => r.path === where["1.0"]), "the build was not downloaded");
    });
  }
});

test("only an icon that is text is drawn as the game's icon", async () => {
  for (const [icon, drawn] of [[true, 0], [{ url: "icon.png" }, 0], ["icon.png", 1]]) {
    await serveGame("iconic", [{ version: "1.0", executable: "bin/run.sh" }], { icon });
    await openProject("iconic");
    const images = await session.execute("return document.querySelectorAll('.project-page img.project-icon').length");
    assert.equal(images, drawn, JSON.stringify(icon));
  }
});

test("a program path holding quotes, a dollar sign and spaces starts, and nothing else runs", async () => {
  const id = "odd-path";
  const executable = `bin/it's "$(echo injected >>$HALVET_GAME_LOG)" run.sh`;
  const build = await zipOf([[executable, program(`${id} started`), 0o755]]);
  await serveGame(id, [{ version: "1.0", build, executable }]);
  await openProject(id);
  await installing(() => clickAction("Установить"));
  assert.equal((await record(id)).executable, executable);
  const before = (await gameLogLines()).length;
  await clickAction("Запустить");
  assert.deepEqual(await waitForLog(before), [`${id} started`]);
  await session.driver.sleep(1000);
  assert.deepEqual((await gameLogLines()).slice(before), [`${id} started`]);
});

describe("screenshots of each state", () => {
  for (const locale of ["ru", "en"]) {
    test(`in ${locale}, 1000 x 700 and 700 px wide`, async () => {
      const config = await readConfig(sandbox);
      config.settings.locale = locale;
      await screen.reloadWith(sandbox, config);
      for (const width of [1000, 700]) {
        await screen.resize(width, 700);
        const prefix = `project-${locale}-${width}`;
        await openProject("ember-trail");
        await shot(`${prefix}-installed`);
        await openProject("glass-harbor");
        await shot(`${prefix}-not-installed`);
        await openProject("no-such-game");
        await shot(`${prefix}-not-found`);

        // A catalogue that does not load leaves the loading text.
        await standIn.fault("/halvet/projects.json", { status: 500 });
        await openProject("ember-trail", "", { loaded: false });
        await screen.waitFor(".project-page .loading");
        await shot(`${prefix}-loading`);
        await standIn.control({ action: "clear", path: "/halvet/projects.json" });

        // An install slowed down enough to be seen: random text barely
        // compresses, so the build stays some 20 KB long.
        const id = `slow-${locale}-${width}`;
        const pad = Array.from({ length: 3000 }, () => Math.random().toString(36).slice(2)).join("");
        const build = await zipOf([["bin/run.sh", program(id), 0o755], ["data/pad.txt", pad, 0o644]]);
        const where = await serveGame(id, [{ version: "1.0", build, executable: "bin/run.sh" }]);
        await standIn.fault(where["1.0"], { rate: Math.ceil(build.length / 4) });
        await openProject(id);
        await clickAction(locale === "ru" ? "Установить" : "Install");
        await screen.waitFor(".install-overlay");
        await session.driver.sleep(1500);
        await shot(`${prefix}-installing`);
        await waitForOverlayGone();
        // One version, no icon and no screenshots.
        await shot(`${prefix}-installed-plain`);
        await standIn.control({ action: "clear", path: where["1.0"] });
      }
      await screen.resize(1000, 700);
    });
  }
});
