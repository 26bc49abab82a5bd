// Starting the real launcher for end-to-end tests, and driving it.
//
// Every launcher gets a sandbox: its own HOME, XDG_DATA_HOME and TMPDIR under
// one temporary folder, no session bus (unless the test asks for the one it
// runs under), and a file that the test build
// records its native dialogs in. A launcher is either started directly
// (`Launcher.start`, any build) or by WebKitWebDriver for a WebDriver session
// (`Session.open`, the test build), which reaches the page and calls commands
// through the page's bridge. Native dialogs are answered with xdotool, the
// way a user would: the launcher never answers them itself.
//
// The CTest registration passes the programs and the stand-in through the
// environment: HALVET_BINARY (release build), HALVET_AUTOMATION_BINARY (test
// build), HALVET_WM_CLOSE, HALVET_STANDIN and HALVET_STANDIN_DIR (the
// stand-in's program and work folder), HALVET_PUBLISHER_SITE (the address
// the test build was built with). HALVET_STANDIN_BASE with
// HALVET_STANDIN_CA uses a stand-in that is already running instead.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { closeSync, createWriteStream, openSync } from "node:fs";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

let webdriver;
let webdriverHttp;
try {
  webdriver = (await import("selenium-webdriver")).default;
  webdriverHttp = (await import("selenium-webdriver/http/index.js")).default;
} catch (error) {
  throw new Error(`the WebDriver client is missing; run "npm ci" in tests/e2e (${error.message})`);
}

const run = promisify(execFile);

export const TITLE = "Tovrel Halvet";
export const IDENTIFIER = "com.tovrel.halvet";
export const binaries = {
  release: process.env.HALVET_BINARY,
  automation: process.env.HALVET_AUTOMATION_BINARY,
};

const WAIT = 60_000; // ms: how long a launcher may take to show its window or page

// A session-bus address that GDBus refuses at once: no bus, and none
// autolaunched.
export const NO_BUS = "disabled:";

async function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

export async function until(what, ms, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: nothing within ${ms / 1000} s`);
    await sleep(200);
  }
}

// ---------------------------------------------------------------- sandbox

// With `sessionBus`, launchers share the session bus that the test itself
// runs under (dbus-run-session) instead of having none.
// With `accessibility`, a bus from startAccessibilityBus, the launchers'
// toolkit exposes their windows on it.
export async function makeSandbox({ sessionBus = false, accessibility } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), "halvet-e2e-"));
  const dirs = { home: path.join(root, "home"), data: path.join(root, "data"), tmp: path.join(root, "tmp") };
  for (const dir of Object.values(dirs)) await mkdir(dir);
  const env = { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, TMPDIR: dirs.tmp };
  // No session bus: each launcher stands on its own. An address that no
  // program can use, rather than none, since without one GLib would have
  // dbus-launch (dbus-x11) start a bus on the display.
  if (!sessionBus) env.DBUS_SESSION_BUS_ADDRESS = NO_BUS;
  else if (!env.DBUS_SESSION_BUS_ADDRESS || env.DBUS_SESSION_BUS_ADDRESS === NO_BUS)
    throw new Error("no session bus; run the test under dbus-run-session");
  // No accessibility bus is looked for, unless the test brings its own: not
  // even one that another program announced on the display.
  delete env.AT_SPI_BUS_ADDRESS;
  if (accessibility) {
    delete env.NO_AT_BRIDGE;
    Object.assign(env, accessibility.env);
  } else env.NO_AT_BRIDGE = "1";
  // The X display, even when the session the tests run from is a Wayland one.
  env.GDK_BACKEND = "x11";
  delete env.WAYLAND_DISPLAY;
  // The launcher's own transfers trust the CA its build names (the
  // stand-in's, in the test build); a CA bundle named in the environment
  // would replace it.
  delete env.CURL_CA_BUNDLE;
  delete env.SSL_CERT_FILE;
  env.HALVET_DIALOG_LOG = path.join(root, "dialogs.jsonl");
  const appDataDir = path.join(dirs.data, IDENTIFIER);
  return {
    root,
    ...dirs,
    env,
    appDataDir,
    gamesDir: path.join(appDataDir, "games"),
    remove: () => rm(root, { recursive: true, force: true }),
  };
}

// `config.json` of the launcher's application data folder, parsed, or
// undefined while there is none.
export async function readConfig(sandbox) {
  try {
    return JSON.parse(await readFile(path.join(sandbox.appDataDir, "config.json"), "utf8"));
  } catch (error) {
    if (error.code === "ENOENT") return undefined;
    throw error;
  }
}

// Writes `config.json` into the launcher's application data folder, as a
// launcher would find it at its next start or page load.
export async function writeConfig(sandbox, config) {
  await mkdir(sandbox.appDataDir, { recursive: true });
  const text = typeof config === "string" ? config : JSON.stringify(config, null, 2);
  await writeFile(path.join(sandbox.appDataDir, "config.json"), text);
}

// Every entry under the games folder, relative to it, folders ending in
// "/", sorted; empty while there is no games folder.
export async function gamesTree(sandbox) {
  const entries = [];
  async function walk(dir, prefix) {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const name = prefix + entry.name;
      if (entry.isDirectory()) {
        entries.push(name + "/");
        await walk(path.join(dir, entry.name), name + "/");
      } else {
        entries.push(name);
      }
    }
  }
  try {
    await walk(sandbox.gamesDir, "");
  } catch (error) {
    if (error.code !== "ENOENT") throw error;
  }
  return entries.sort();
}

// The dialogs the test build recorded, oldest first: {title, message, kind}.
export async function recordedDialogs(sandbox) {
  let text;
  try {
    text = await readFile(sandbox.env.HALVET_DIALOG_LOG, "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return [];
    throw error;
  }
  return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// ---------------------------------------------------------------- X11

// xdotool now and then never returns from a search while windows come and
// go on the display; a bounded call lets a polling caller simply ask again.
async function xdotool(...args) {
  return (await run("xdotool", args, { timeout: 10_000, killSignal: "SIGKILL" })).stdout.trim();
}

// The visible windows whose name matches `title` exactly, of process `pid`
// when one is given.
async function searchWindows(title, pid) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`;
  const owner = pid === undefined ? [] : ["--pid", String(pid)];
  try {
    const out = await xdotool("search", "--all", "--onlyvisible", ...owner, "--name", pattern);
    return out.split(/\s+/).filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

function windowsOf(pid, title) {
  return searchWindows(title, pid);
}

// Every visible window of the display titled `title` exactly, with the
// process that owns it: [{window, pid}].
export async function windowsNamed(title) {
  const found = [];
  for (const window of await searchWindows(title)) {
    try {
      found.push({ window, pid: Number(await xdotool("getwindowpid", window)) });
    } catch {
      // gone meanwhile, or a window that names no process
    }
  }
  return found;
}

// Whether process `pid` shows its launcher window.
export async function isVisible(pid) {
  return (await windowsOf(pid, TITLE)).length > 0;
}

export async function windowGeometry(window) {
  const values = Object.fromEntries(
    (await xdotool("getwindowgeometry", "--shell", window)).split(/\s+/).map((line) => line.split("=")),
  );
  return { width: +values.WIDTH, height: +values.HEIGHT, x: +values.X, y: +values.Y };
}

export async function windowName(window) {
  return xdotool("getwindowname", window);
}

export async function screenSize() {
  const [width, height] = (await xdotool("getdisplaygeometry")).split(/\s+/).map(Number);
  return { width, height };
}

// The launcher's window as the manifest declares it: its title, 1000 by 700,
// centred on the screen.
export async function assertLauncherWindow(window) {
  assert.equal(await windowName(window), "Tovrel Halvet");
  const { width, height, x, y } = await windowGeometry(window);
  assert.deepEqual({ width, height }, { width: 1000, height: 700 });
  const screen = await screenSize();
  assert.ok(Math.abs(x - Math.floor((screen.width - width) / 2)) <= 1, `x = ${x}`);
  assert.ok(Math.abs(y - Math.floor((screen.height - height) / 2)) <= 1, `y = ${y}`);
}

// Asks a window to close as a window manager would (WM_DELETE_WINDOW).
export async function requestClose(window) {
  if (!process.env.HALVET_WM_CLOSE) throw new Error("HALVET_WM_CLOSE is not set");
  await run(process.env.HALVET_WM_CLOSE, [window]);
}

// The window of the native dialog titled `title` of process `pid`, once the
// X server shows it.
export async function findDialog(pid, title, ms = WAIT) {
  const [window] = await until(`dialog "${title}"`, ms, async () => {
    const found = await windowsOf(pid, title);
    return found.length ? found : null;
  });
  return window;
}

// Answers the native dialog titled `title` of process `pid` from the
// keyboard: focuses it and presses `keys`, xdotool key names separated by
// spaces. The buttons' mnemonics pick one whatever has the focus: "alt+o"
// (OK), "alt+c" (Cancel), "alt+y" (Yes), "alt+n" (No); "Escape" dismisses.
export async function answerDialog(pid, title, keys, ms = WAIT) {
  const window = await findDialog(pid, title, ms);
  await xdotool("windowfocus", "--sync", window);
  await xdotool("key", "--clearmodifiers", ...keys.split(/\s+/));
  return window;
}

// Answers the dialog like answerDialog and waits until its window has gone,
// so that a next dialog of the same title is not mistaken for it.
export async function answerDialogAndWait(pid, title, keys, ms = WAIT) {
  const window = await answerDialog(pid, title, keys, ms);
  await until(`dialog "${title}" closing`, ms, async () => !(await windowsOf(pid, title)).includes(window));
  return window;
}

// ---------------------------------------------------------------- accessibility

// An accessibility bus of the test's own with its registry, both children
// of the test, so that nothing of it outlives the test: a launcher whose
// sandbox names it (makeSandbox's `accessibility`) exposes its windows on
// it, and `dialogs(pid)` reads them back as a screen reader would.
export async function startAccessibilityBus({ ms = WAIT } = {}) {
  const config = new URL("./accessibility-bus.conf", import.meta.url).pathname;
  const daemon = spawn("dbus-daemon", ["--config-file=" + config, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const daemonExited = collect(daemon);
  let registry;
  let registryExited;
  const bus = {
    address: undefined,
    env: {},
    // The dialogs process `pid` shows: [{role, name, texts, buttons}].
    async dialogs(pid) {
      const reader = new URL("./dialog_reader.py", import.meta.url).pathname;
      const { stdout } = await run("/usr/bin/python3", [reader, String(pid)], {
        env: { ...process.env, ...bus.env, DBUS_SESSION_BUS_ADDRESS: NO_BUS },
        timeout: 30_000,
        killSignal: "SIGKILL",
      });
      return JSON.parse(stdout);
    },
    async stop() {
      if (registry) await endTree(registry, registryExited);
      await endTree(daemon, daemonExited);
    },
  };
  try {
    let out = "";
    daemon.stdout.on("data", (chunk) => (out += chunk));
    bus.address = await until("the accessibility bus", ms, async () => {
      if (daemon.exitCode !== null) throw new Error(`the accessibility bus ended: ${(await daemonExited).stderr}`);
      return out.includes("\n") ? out.slice(0, out.indexOf("\n")) : null;
    });
    // The toolkit finds the bus by this variable before it asks a session
    // bus, which the sandboxes have none of.
    bus.env = { AT_SPI_BUS_ADDRESS: bus.address };
    const registryEnv = { ...process.env, ...bus.env, DBUS_SESSION_BUS_ADDRESS: NO_BUS };
    registry = spawn("/usr/libexec/at-spi2-registryd", [], {
      env: registryEnv,
      stdio: ["ignore", "pipe", "pipe"],
    });
    registryExited = collect(registry);
    // The registry is there once it has taken its name; a program that
    // starts before that would find no one to register with.
    await until("the accessibility registry", ms, async () => {
      if (registry.exitCode !== null) throw new Error(`the registry ended: ${(await registryExited).stderr}`);
      try {
        await run("dbus-send", ["--bus=" + bus.address, "--print-reply", "--dest=org.freedesktop.DBus",
          "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:org.a11y.atspi.Registry"], {
          timeout: 10_000,
        });
        return true;
      } catch {
        return false;
      }
    });
    return bus;
  } catch (error) {
    await bus.stop();
    throw error;
  }
}

// ---------------------------------------------------------------- processes

// Every process's parent, by process id.
async function processTable() {
  const table = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      // pid (comm) state ppid ...; comm may hold spaces and parentheses.
      table.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

export async function descendants(pid) {
  const table = await processTable();
  const found = [];
  for (let todo = [pid]; todo.length; ) {
    const parent = todo.pop();
    for (const [child, ppid] of table) {
      if (ppid === parent) {
        found.push(child);
        todo.push(child);
      }
    }
  }
  return found;
}

// Ends a started process and everything it started: a polite signal first,
// then a forceful one. The tree is read before anything ends, since orphans
// no longer show whose they were.
async function endTree(child, exited) {
  const pids = [child.pid, ...(await descendants(child.pid))];
  const signal = (name) => {
    for (const pid of pids) {
      try {
        process.kill(pid, name);
      } catch {
        // already gone
      }
    }
  };
  if (child.exitCode === null && child.signalCode === null) {
    signal("SIGTERM");
    const gone = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
    if (!gone) signal("SIGKILL");
  }
  signal("SIGKILL"); // whatever the leader left behind
  await exited;
}

function collect(child) {
  let stdout = "";
  let stderr = "";
  child.stdout?.on("data", (chunk) => (stdout += chunk));
  child.stderr?.on("data", (chunk) => (stderr += chunk));
  // "close" comes once the output pipes are drained, after "exit".
  return new Promise((resolve) => child.on("close", (code, signal) => resolve({ code, signal, stdout, stderr })));
}

const shellQuote = (text) => `'${text.replace(/'/g, "'\\''")}'`;

// A launcher started directly. With `terminal`, its standard streams are a
// terminal (util-linux `script`), whose output arrives as stdout; `pid` is
// then the terminal's process, so `window()` finds nothing.
export class Launcher {
  // `output` a file's path sends the launcher's output there rather than
  // to pipes: a launcher that restarts itself hands its streams on, and
  // whatever the new one starts may keep them open long after the first
  // one has ended; the file keeps what both wrote.
  static start({ binary = binaries.release, args = [], sandbox, env = {}, cwd, terminal = false, output = true }) {
    if (!binary) throw new Error("no launcher binary given (HALVET_BINARY)");
    const [program, programArgs] = terminal
      ? ["script", ["-qec", [binary, ...args].map(shellQuote).join(" "), "/dev/null"]]
      : [binary, args];
    const file = typeof output === "string" ? openSync(output, "a") : undefined;
    try {
      const child = spawn(program, programArgs, {
        env: { ...sandbox.env, ...env },
        cwd,
        stdio: file === undefined ? ["ignore", "pipe", "pipe"] : ["ignore", file, file],
      });
      return new Launcher(child);
    } finally {
      if (file !== undefined) closeSync(file);
    }
  }

  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.exited = collect(child);
  }

  // The launcher's main window, once it is mapped.
  async window(ms = WAIT) {
    return until("the launcher's window", ms, async () => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        throw new Error(`the launcher ended early: ${JSON.stringify(await this.exited)}`);
      }
      return (await windowsOf(this.pid, TITLE))[0];
    });
  }

  // {code, signal, stdout, stderr} once the process has ended.
  wait(ms = WAIT) {
    return withTimeout(this.exited, ms, "the launcher's exit");
  }

  stop() {
    return endTree(this.child, this.exited);
  }
}

// ---------------------------------------------------------------- WebDriver

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.1", resolve).on("error", reject));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The launcher that the driver started: the driver's child process.
async function childOf(parent) {
  for (const [pid, ppid] of await processTable()) if (ppid === parent) return pid;
  return undefined;
}

export class PageRejection extends Error {
  constructor(text) {
    super(text);
    this.name = "PageRejection";
  }
}

export class BridgeRejection extends Error {
  constructor(command, text) {
    super(text);
    this.name = "BridgeRejection";
    this.command = command;
  }
}

// One WebDriver session: WebKitWebDriver on a free loopback port, which
// starts `binary` in the sandbox and drives its window.
export class Session {
  constructor(sandbox, driverProcess, url) {
    this.sandbox = sandbox;
    this.driverProcess = driverProcess;
    this.url = url;
    this.driverExited = collect(driverProcess);
  }

  static async open({ binary = binaries.automation, sandbox, ms = WAIT } = {}) {
    const session = await Session.startDriver({ sandbox, ms });
    try {
      await session.connect({ binary, ms });
      return session;
    } catch (error) {
      await session.stop();
      throw error;
    }
  }

  // A session with a launcher of the test build that is already running
  // with WEBKIT_INSPECTOR_SERVER set to `inspector` ("127.0.0.1:PORT"),
  // such as one that restarted itself. Its process id is unknown here.
  static async attach({ sandbox, inspector, ms = WAIT }) {
    const session = await Session.startDriver({ sandbox, ms, target: inspector });
    try {
      const executor = new webdriverHttp.Executor(new webdriverHttp.HttpClient(session.url));
      const capabilities = new webdriver.Capabilities({ "webkitgtk:browserOptions": { args: [] } });
      session.driver = webdriver.WebDriver.createSession(executor, capabilities);
      const started = session.driver.getSession();
      started.catch(() => {});
      await withTimeout(started, ms, "a WebDriver session");
      await session.driver.manage().setTimeouts({ script: ms });
      return session;
    } catch (error) {
      await session.stop();
      throw error;
    }
  }

  // The driver alone, ready for a new-session request; with `target`, one
  // that drives the launcher whose inspector server listens there.
  static async startDriver({ sandbox, ms = WAIT, target }) {
    const port = await freePort();
    const targetArgs = target ? [`--target=${target}`] : [];
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", ...targetArgs], {
      env: sandbox.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const session = new Session(sandbox, driverProcess, `http://127.0.0.1:${port}`);
    try {
      await until("WebKitWebDriver", ms, async () => {
        if (driverProcess.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${driverProcess.exitCode}`);
        return session.status().then((status) => status.ready, () => false);
      });
      return session;
    } catch (error) {
      await session.stop();
      throw error;
    }
  }

  // The driver's /status value: {ready, message}.
  async status() {
    return (await (await fetch(`${this.url}/status`)).json()).value;
  }

  // Asks the driver for a session with `binary`, which it starts.
  async connect({ binary = binaries.automation, ms = WAIT } = {}) {
    if (!binary) throw new Error("no test build given (HALVET_AUTOMATION_BINARY)");
    const executor = new webdriverHttp.Executor(new webdriverHttp.HttpClient(this.url));
    const capabilities = new webdriver.Capabilities({ "webkitgtk:browserOptions": { binary, args: [] } });
    this.driver = webdriver.WebDriver.createSession(executor, capabilities);
    const started = this.driver.getSession();
    started.catch(() => {}); // settled by the race below, or never once the driver is gone
    await withTimeout(started, ms, "a WebDriver session");
    await this.launcherPid(ms);
    await this.driver.manage().setTimeouts({ script: ms });
  }

  // The process id of the launcher that the driver started.
  async launcherPid(ms = WAIT) {
    this.pid ??= await until("the launcher process", ms, () => childOf(this.driverProcess.pid));
    return this.pid;
  }

  // Waits until the page has loaded and its bridge is there.
  async reachPage(ms = WAIT) {
    await this.driver.wait(
      () => this.driver.executeScript('return document.readyState === "complete" && !!window.__HALVET__'),
      ms,
      "the launcher's page",
    );
  }

  execute(script, ...args) {
    return this.driver.executeScript(script, ...args);
  }

  // Runs `fn`, an async function, in the page with `args` and resolves with
  // what it returns. Arguments and result travel as JSON, and only the
  // function's source reaches the page, so it may use its arguments and the
  // page's globals but nothing from this side. Bytes that the page receives
  // and hands on (a download written to a file) thus never cross to here. A
  // rejection throws a PageRejection with the rejection's text.
  async inPage(fn, ...args) {
    const outcome = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       Promise.resolve()
         .then(() => (${fn})(...args))
         .then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({
             ok: false,
             error: typeof error === "string" ? error : error instanceof Error ? String(error) : JSON.stringify(error),
           }));`,
      ...args,
    );
    if (!outcome.ok) throw new PageRejection(outcome.error);
    return outcome.value;
  }

  // Calls a command through the page's bridge as the interface does. Resolves
  // with its reply (binary replies as {bytes: base64}), or throws a
  // BridgeRejection whose message is the rejection's text.
  async invoke(command, args = {}) {
    try {
      return await this.inPage(
        async (command, args) => {
          const value = await window.__HALVET__.invoke(command, args);
          if (!(value instanceof ArrayBuffer)) return value;
          let text = "";
          for (const byte of new Uint8Array(value)) text += String.fromCharCode(byte);
          return { bytes: btoa(text) };
        },
        command,
        args,
      );
    } catch (error) {
      if (error instanceof PageRejection) throw new BridgeRejection(command, error.message);
      throw error;
    }
  }

  async window(ms = WAIT) {
    const pid = await this.launcherPid(ms);
    return until("the launcher's window", ms, async () => (await windowsOf(pid, TITLE))[0]);
  }

  answerDialog(title, keys, ms) {
    return answerDialog(this.pid, title, keys, ms);
  }

  // Opens `address` (a path of the page's own origin) the way a link in the
  // interface does: a link placed in the current screen and clicked, so the
  // router navigates inside the page instead of reloading it.
  async navigate(address) {
    await this.execute(
      `const link = document.createElement("a");
       link.href = arguments[0];
       link.textContent = "go";
       (document.querySelector("main") || document.body).appendChild(link);
       link.click();
       link.remove();`,
      address,
    );
    await this.driver.wait(
      () => this.execute("return location.pathname + location.search === arguments[0]", address),
      WAIT,
      `navigation to ${address}`,
    );
  }

  // The first element matching `css` once it is there (and, with
  // `enabled`, once it can be clicked).
  async element(css, { enabled = false, ms = WAIT } = {}) {
    const { By, until: when } = webdriver;
    const element = await this.driver.wait(when.elementLocated(By.css(css)), ms, `element ${css}`);
    if (enabled) await this.driver.wait(when.elementIsEnabled(element), ms, `${css} enabled`);
    return element;
  }

  // The text of every element matching `css`, in document order.
  async texts(css) {
    return this.execute(
      "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent.trim())",
      css,
    );
  }

  // Sets the window's outer size (the window manager-less display keeps it).
  async resize(width, height) {
    await this.driver.manage().window().setRect({ width, height });
  }

  // Saves a PNG of the page as the web view draws it.
  async screenshot(file) {
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, Buffer.from(await this.driver.takeScreenshot(), "base64"));
    return file;
  }

  // Ends the driver and the launcher it started.
  async stop() {
    await endTree(this.driverProcess, this.driverExited);
  }
}

// ---------------------------------------------------------------- stand-in

function parseReadyLine(line) {
  const fields = Object.fromEntries(
    line.trim().split(/\s+/).slice(1).map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]),
  );
  if (!fields.base || !fields.ca) throw new Error(`not a stand-in ready line: ${line}`);
  return fields;
}

// The publisher stand-in on the port the test build was built with (the
// test's own network namespace keeps that port free), with the stand-in's
// options `args`; or the running one that HALVET_STANDIN_BASE names.
export async function startStandIn({ args = [], ms = 120_000 } = {}) {
  if (process.env.HALVET_STANDIN_BASE) {
    return new StandIn({ base: process.env.HALVET_STANDIN_BASE, ca: process.env.HALVET_STANDIN_CA }, null);
  }
  const program = process.env.HALVET_STANDIN;
  const site = process.env.HALVET_PUBLISHER_SITE;
  if (!program || !site) throw new Error("HALVET_STANDIN and HALVET_PUBLISHER_SITE are not set");
  const port = new URL(site).port || "443";
  const child = spawn("python3", [program, "--dir", process.env.HALVET_STANDIN_DIR, "--port", port, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = collect(child);
  let out = "";
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) resolve(parseReadyLine(out.slice(0, end)));
    });
    exited.then((result) => reject(new Error(`the stand-in ended: ${result.stderr}`)));
  });
  try {
    return new StandIn(await withTimeout(ready, ms, "the stand-in"), child, exited);
  } catch (error) {
    await endTree(child, exited);
    throw error;
  }
}

export class StandIn {
  constructor(fields, child, exited) {
    Object.assign(this, fields); // base, ca, cert, pubkey
    this.child = child;
    this.exited = exited;
  }

  url(pathOrUrl) {
    return new URL(pathOrUrl, this.base).href;
  }

  async #get(pathOrUrl) {
    const ca = await readFile(this.ca);
    return new Promise((resolve, reject) => {
      https
        .get(this.url(pathOrUrl), { ca }, (response) => {
          if (response.statusCode !== 200) {
            response.resume();
            reject(new Error(`${pathOrUrl}: HTTP ${response.statusCode}`));
          } else {
            resolve(response);
          }
        })
        .on("error", reject);
    });
  }

  async json(pathOrUrl) {
    const response = await this.#get(pathOrUrl);
    let text = "";
    for await (const chunk of response) text += chunk;
    return JSON.parse(text);
  }

  // One of the stand-in's control actions ("put", "fault", "clear",
  // "reset", "requests"); answers its reply.
  async control(request) {
    const ca = await readFile(this.ca);
    const body = JSON.stringify(request);
    return new Promise((resolve, reject) => {
      const call = https.request(
        this.url("/__control"),
        { method: "POST", ca, headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
        async (response) => {
          let text = "";
          for await (const chunk of response) text += chunk;
          if (response.statusCode !== 200) reject(new Error(`control ${request.action}: ${response.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        },
      );
      call.on("error", reject);
      call.end(body);
    });
  }

  // Serves `data` (bytes, text or a JSON-able value) at `where`.
  put(where, data, contentType) {
    const request = { action: "put", path: where };
    if (Buffer.isBuffer(data)) request.body_base64 = data.toString("base64");
    else request.body = typeof data === "string" ? data : JSON.stringify(data);
    if (contentType) request.content_type = contentType;
    return this.control(request);
  }

  fault(where, options) {
    return this.control({ action: "fault", path: where, ...options });
  }

  async download(pathOrUrl, file) {
    await mkdir(path.dirname(file), { recursive: true });
    await pipeline(await this.#get(pathOrUrl), createWriteStream(file));
    return file;
  }

  async stop() {
    if (this.child) await endTree(this.child, this.exited);
  }
}

// ---------------------------------------------------------------- tray host

// A session bus of its own (dbus-run-session) with sni_watcher.py as the
// desktop's tray, or, with `watcher` off, a bus with no tray on it. `bus`
// is the address to hand to a launcher; `command(line)` sends one of the
// watcher's commands and resolves with its answer; `registered()` resolves
// once an item has registered.
export async function startTrayHost({ watcher = true, ms = WAIT } = {}) {
  const script = new URL("./sni_watcher.py", import.meta.url).pathname;
  // The tests' bus configuration: no service is started on demand, so
  // nothing outlives the bus.
  const config = new URL("./session-bus.conf", import.meta.url).pathname;
  const bus = ["--config-file=" + config, "--", "/usr/bin/python3", script, ...(watcher ? [] : ["--no-watcher"])];
  const child = spawn("dbus-run-session", bus, {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const exited = collect(child);
  const answers = [];
  const waiting = [];
  const events = [];
  let buffered = "";
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    for (let end; (end = buffered.indexOf("\n")) >= 0; ) {
      const text = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      // The bus daemon shares the output, with lines of its own.
      if (!text.startsWith("{")) continue;
      const line = JSON.parse(text);
      if (line.registered !== undefined || line.bus !== undefined) events.push(line);
      else if (waiting.length) waiting.shift()(line);
      else answers.push(line);
    }
  });
  const host = {
    child,
    bus: undefined,
    async command(text) {
      const answer = new Promise((resolve) => waiting.push(resolve));
      child.stdin.write(text + "\n");
      const value = await withTimeout(answer, ms, `tray host command ${text}`);
      if (value.error) throw new Error(`tray host: ${value.error}`);
      return value;
    },
    // Resolves once `count` items have registered in all.
    registered(wait = ms, count = 1) {
      return until(`${count} tray item registrations`, wait, () => events.filter((event) => event.registered)[count - 1]?.registered);
    },
    registrations() {
      return events.filter((event) => event.registered).length;
    },
    async stop() {
      child.stdin.end();
      await endTree(child, exited);
    },
  };
  try {
    host.bus = await until("the tray host's bus", ms, async () => {
      if (child.exitCode !== null) throw new Error(`the tray host ended: ${(await exited).stderr}`);
      return events.find((event) => event.bus)?.bus;
    });
    return host;
  } catch (error) {
    await host.stop();
    throw error;
  }
}
