import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./catalogue", () => ({ platformKey: vi.fn(() => "linux-x86_64") }));

import { platformKey } from "./catalogue";
import { getConfig, loadConfig, resetConfigCache } from "./config";
import {
  archiveKind,
  checkExecutable,
  checkGameId,
  downloadFile,
  fileNameFromUrl,
  installGame,
  moveTree,
  RENAMES_IN_FLIGHT,
} from "./install";
import { APP_DATA_DIR, installFakeBridge, joinPaths, type FakeBridge, type RecordedCall } from "./testing/fakeBridge";

const GAMES = `${APP_DATA_DIR}/games`;
const URL = "https://localhost:8443/halvet/builds/ember/1.1/ember.zip";

let shell: FakeBridge;

// ---------------------------------------------------------------- fakes

interface Served {
  status?: number;
  headers?: readonly (readonly [string, string])[];
  // Body parts in order; a string part makes that read reject with it.
  parts?: readonly (number | string)[];
}

// The HTTP facility answering one request with `served`.
function serve(served: Served) {
  const parts = [...(served.parts ?? [])];
  shell.on("plugin:http|fetch", 1);
  shell.on("plugin:http|fetch_send", () => ({
    status: served.status ?? 200,
    statusText: "",
    headers: served.headers ?? [],
    url: URL,
    rid: 2,
  }));
  shell.on("plugin:http|fetch_read_body", () => {
    const next = parts.shift() ?? 0;
    if (typeof next === "string") throw next;
    const reply = new Uint8Array(next + 1).fill(7);
    reply[next] = parts.length === 0 ? 1 : 0;
    return reply.buffer;
  });
  shell.on("plugin:http|fetch_cancel_body", null);
}

// Files beneath the fake application data directory, with the commands an
// install sends: open, write and close, rename, read_dir, remove, the native
// unpacking (of `archive`: names and their bytes) and chmod.
function useInstallFiles(archive: Record<string, string> = { "bin/run.sh": "#!/bin/sh\n", "data/level.txt": "1" }) {
  shell.useFakeFiles();
  const open = new Map<number, string>();
  const under = (dir: string) => (path: string) => path === dir || path.startsWith(dir + "/");
  shell.on("plugin:fs|open", ({ path }: { path: string }) => {
    if (!shell.dirs.has(path.slice(0, path.lastIndexOf("/")))) throw "No such file or directory (os error 2)";
    shell.files.set(path, new Uint8Array());
    open.set(10 + open.size, path);
    return 9 + open.size;
  });
  shell.on("plugin:fs|write", (_: unknown, call: RecordedCall) => {
    const path = open.get(Number(call.headers.rid))!;
    const before = shell.files.get(path)!;
    const after = new Uint8Array(before.length + call.bytes!.length);
    after.set(before);
    after.set(call.bytes!, before.length);
    shell.files.set(path, after);
    return call.bytes!.length;
  });
  shell.on("plugin:resources|close", null);
  shell.on("plugin:fs|rename", ({ oldPath, newPath }: { oldPath: string; newPath: string }) => {
    shell.files.set(newPath, shell.files.get(oldPath)!);
    shell.files.delete(oldPath);
    return null;
  });
  shell.on("plugin:fs|read_dir", ({ path }: { path: string }) => {
    const names = new Map<string, boolean>();
    for (const dir of shell.dirs) if (dir.startsWith(path + "/")) names.set(dir.slice(path.length + 1).split("/")[0], true);
    for (const file of shell.files.keys()) {
      const rest = file.startsWith(path + "/") ? file.slice(path.length + 1) : "";
      if (rest && !rest.includes("/")) names.set(rest, false);
    }
    return [...names].sort().map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false }));
  });
  shell.on("plugin:fs|remove", ({ path }: { path: string }) => {
    for (const dir of [...shell.dirs]) if (under(path)(dir)) shell.dirs.delete(dir);
    for (const file of [...shell.files.keys()]) if (under(path)(file)) shell.files.delete(file);
    return null;
  });
  shell.on("extract_zip", ({ destDir }: { destDir: string }) => {
    for (const [name, text] of Object.entries(archive)) shell.putFile(`${destDir}/${name}`, text);
    return null;
  });
  shell.on("plugin:shell|execute", { code: 0, signal: null, stdout: "", stderr: "" });
}

function tree(): string[] {
  return [...shell.files.keys(), ...[...shell.dirs].map((d) => d + "/")]
    .filter((p) => p.startsWith(GAMES + "/"))
    .map((p) => p.slice(GAMES.length + 1))
    .filter(Boolean)
    .sort();
}

const game = (id = "ember") => ({ id });
const version = (build: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  version: "1.1",
  channel: "stable",
  platforms: [{ system: "windows-x86_64", url: "https://x/other.zip" }, { system: "linux-x86_64", ...build }],
  ...extra,
});
const zipBuild = { url: URL, size: 10, executable: "bin/run.sh" };

// A download of three parts: the next part is asked for before the last is
// written, and the writes follow in order.
const DOWNLOAD_IN_THREE_PARTS = [
  "plugin:http|fetch",
  "plugin:http|fetch_send",
  "plugin:fs|open",
  "plugin:http|fetch_read_body",
  "plugin:http|fetch_read_body",
  "plugin:fs|write",
  "plugin:http|fetch_read_body",
  "plugin:fs|write",
  "plugin:fs|write",
  "plugin:resources|close",
];

beforeEach(async () => {
  resetConfigCache();
  vi.mocked(platformKey).mockReturnValue("linux-x86_64");
  shell = installFakeBridge();
  useInstallFiles();
  await loadConfig();
  shell.calls.length = 0;
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

// ---------------------------------------------------------------- tests

describe("archiveKind and fileNameFromUrl", () => {
  it.each([
    ["https://x/a.bin", "zip", "zip"],
    ["https://x/a.zip", "none", undefined],
    ["https://x/a.zip", undefined, "zip"],
    ["https://x/GAME.ZIP?token=1", undefined, "zip"],
    ["https://x/a.bin", "ZIP", undefined],
    ["https://x/a.ZIP", "ZIP", "zip"],
    ["https://x/a?file=b.zip", undefined, undefined],
    ["https://x/a.zip#part", undefined, undefined],
    ["https://x/a.zip/", undefined, undefined],
  ])("archiveKind(%s, %s) is %s", (url, archive, kind) => {
    expect(archiveKind(url, archive)).toBe(kind);
  });

  it.each([
    ["https://x/builds/game.zip", "game.zip"],
    ["https://x/builds/game.zip?token=a/b", "game.zip"],
    ["https://x/builds/game.zip#frag", "game.zip#frag"],
    ["https://x/builds/My%20Game.zip", "My%20Game.zip"],
    ["https://x/builds/", "archive.zip"],
    ["https://x/builds/?name=x", "archive.zip"],
  ])("fileNameFromUrl(%s) is %s", (url, name) => {
    expect(fileNameFromUrl(url, "archive.zip")).toBe(name);
  });
});

describe("unsafe catalogue values", () => {
  it.each(["", ".", "..", "staging-ember", "a/b", "a\\b", "a\0b", "a\nb", "a\u007fb", "a\u0085b"])(
    "the game id %j is refused",
    (id) => {
      expect(() => checkGameId(id)).toThrow(`Unsafe game id: ${JSON.stringify(id)}`);
    },
  );

  it.each(["ember-trail", "staging", "a..b", "Игра 2", "it's \"$HOME\""])("the game id %j is accepted", (id) => {
    expect(checkGameId(id)).toBe(id);
  });

  it.each(["../../x", "..", "bin/../../x", "/bin/sh", "C:/game.exe", "c:", "bin/\0run"])(
    "the executable %j is refused",
    (path) => {
      expect(() => checkExecutable(path)).toThrow(`Unsafe executable path: ${JSON.stringify(path)}`);
    },
  );

  it.each(["bin/run.sh", "./run", "bin/../run", "bin//run", "a\\..\\..\\x", 'it\'s "$(x)" run.sh'])(
    "the executable %j is accepted",
    (path) => {
      expect(checkExecutable(path)).toBe(path);
    },
  );

  it.each([
    ["an id of ..", game(".."), zipBuild, 'Unsafe game id: ".."'],
    ["an id starting with staging-", game("staging-x"), zipBuild, 'Unsafe game id: "staging-x"'],
    ["an executable that climbs out", game(), { ...zipBuild, executable: "../../x" }, 'Unsafe executable path: "../../x"'],
    ["a single file named by an absolute path", game(), { url: "https://x/g", executable: "/x" }, 'Unsafe executable path: "/x"'],
    ["a zip without executable", game(), { url: URL }, "For zip archives, `executable` must be set in the manifest"],
    ["a build without an address", game(), { executable: "x" }, "The linux-x86_64 build has no download address"],
  ])("%s fails before any command", async (_what, record, build, text) => {
    await expect(installGame(record, version(build), () => {})).rejects.toThrow(text);
    expect(shell.commands()).toEqual([]);
  });

  it("a platform without a build, or a version without builds, fails before any command", async () => {
    vi.mocked(platformKey).mockReturnValue("darwin-aarch64");
    await expect(installGame(game(), version(zipBuild), () => {})).rejects.toThrow("Platform darwin-aarch64 not supported");
    await expect(installGame(game(), { version: "1.1", channel: "stable" }, () => {})).rejects.toThrow("has no builds");
    expect(shell.commands()).toEqual([]);
  });
});

describe("downloadFile", () => {
  const dest = `${GAMES}/staging-ember/ember.zip`;
  beforeEach(() => shell.putFile(`${GAMES}/staging-ember/.keep`, ""));

  it.each([
    ["content-length", { headers: [["Content-Length", "10"]], parts: [4, 0, 6] }, 0, [[4, 10], [10, 10]]],
    ["the catalogue's size without a header", { parts: [4, 6] }, 10, [[4, 10], [10, 10]]],
    ["no total at all", { parts: [4, 6] }, 0, []],
    ["a size that is not a number", { parts: [10] }, "10", []],
    ["the header's leading digits", { headers: [["content-length", "12abc"]], parts: [4, 6] }, 0, [[4, 12], [10, 12]]],
    ["a header without digits", { headers: [["content-length", "many"]], parts: [10] }, 10, []],
  ] as const)("reports progress from %s", async (_what, served, size, progress) => {
    serve(served as Served);
    const seen: number[][] = [];
    const received = downloadFile(URL, dest, size, (got, total) => seen.push([got, total]));
    if (typeof size === "string") {
      await expect(received).rejects.toThrow("Size mismatch: got 10, expected 10");
    } else {
      expect(await received).toBe(10);
      expect(shell.files.get(dest)).toEqual(new Uint8Array(10).fill(7));
    }
    expect(seen).toEqual(progress);
  });

  it("asks for the next part while the last one is written, and writes in order", async () => {
    serve({ parts: [3, 3, 3] });
    await downloadFile(URL, dest, 9, () => {});
    expect(shell.commands()).toEqual(DOWNLOAD_IN_THREE_PARTS);
    expect(shell.callsOf("plugin:http|fetch")[0].args).toEqual({ clientConfig: { url: URL, method: "GET" } });
    expect(shell.callsOf("plugin:fs|open")[0].args).toEqual({
      path: dest,
      options: { write: true, create: true, truncate: true },
    });
  });

  it.each([
    ["a 404", { status: 404 }, "Download error: 404"],
    ["a 204", { status: 204 }, "Empty response body"],
  ])("%s fails before the file is opened", async (_what, served, text) => {
    serve(served);
    await expect(downloadFile(URL, dest, 0, () => {})).rejects.toThrow(text);
    expect(shell.commands()).not.toContain("plugin:fs|open");
    expect(shell.files.has(dest)).toBe(false);
  });

  it("a failing read closes the file and drops the response, and its text goes on", async () => {
    serve({ parts: [4, "error decoding response body"] });
    await expect(downloadFile(URL, dest, 0, () => {})).rejects.toBe("error decoding response body");
    expect(shell.commands().slice(-2)).toEqual(["plugin:http|fetch_cancel_body", "plugin:resources|close"]);
  });

  it("a size other than the catalogue's fails after the whole download", async () => {
    serve({ headers: [["content-length", "10"]], parts: [10] });
    await expect(downloadFile(URL, dest, 11, () => {})).rejects.toThrow("Size mismatch: got 10, expected 11");
    expect(shell.commands().at(-1)).toBe("plugin:resources|close");
  });
});

describe("moveTree", () => {
  it("moves files one by one into a target that already holds some of the tree", async () => {
    shell.putFile(`${GAMES}/src/a/b/c.txt`, "c");
    shell.putFile(`${GAMES}/src/top.txt`, "t");
    shell.putFile(`${GAMES}/dst/a/old.txt`, "o");
    await moveTree(`${GAMES}/src`, `${GAMES}/dst`);
    expect(tree().filter((p) => p.startsWith("dst/") && !p.endsWith("/"))).toEqual([
      "dst/a/b/c.txt",
      "dst/a/old.txt",
      "dst/top.txt",
    ]);
    expect(shell.callsOf("plugin:fs|rename").map((c) => c.args)).toEqual([
      { oldPath: `${GAMES}/src/a/b/c.txt`, newPath: `${GAMES}/dst/a/b/c.txt` },
      { oldPath: `${GAMES}/src/top.txt`, newPath: `${GAMES}/dst/top.txt` },
    ]);
  });

  // The shell runs file calls in the order sent, so renames need not wait
  // for each other's answers; a rename that fails ends the move once those
  // under way have answered, and nothing is sent after it is seen.
  it("keeps several renames under way, and stops at the first failure once they have answered", async () => {
    const files = RENAMES_IN_FLIGHT + 20;
    for (let i = 0; i < files; ++i) shell.putFile(`${GAMES}/src/f${String(i).padStart(3, "0")}`, "x");
    const waiting: (() => void)[] = [];
    let answered = 0;
    shell.on("plugin:fs|rename", ({ oldPath }: { oldPath: string }) => {
      const failing = oldPath.endsWith("f008");
      return new Promise<null>((resolve, reject) =>
        waiting.push(() => {
          answered++;
          if (failing) reject("No space left on device (os error 28)");
          else resolve(null);
        }),
      );
    });
    const moved = moveTree(`${GAMES}/src`, `${GAMES}/dst`);
    const outcome = moved.then(
      () => "moved",
      (error: unknown) => ({ error, answered, sent: shell.callsOf("plugin:fs|rename").length }),
    );
    const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
    await turn();
    expect(shell.callsOf("plugin:fs|rename")).toHaveLength(RENAMES_IN_FLIGHT);
    while (waiting.length) {
      waiting.shift()!();
      await turn();
    }
    expect(await outcome).toEqual({
      error: "No space left on device (os error 28)",
      answered: RENAMES_IN_FLIGHT + 8,
      sent: RENAMES_IN_FLIGHT + 8,
    });
  });

  // Every call of the move answered only when the driver below lets it:
  // the oldest first, except that `late.key` waits for `late.after` to have
  // been answered (or for nothing else to be left). The calls named in
  // `fail` reject with their text. The tree is a/x.txt, b.txt, c/y.txt and
  // d.txt, and the move walks it in that order.
  async function moveWithHeldAnswers(fail: Record<string, string>, late?: { key: string; after: string }) {
    const listings: Record<string, [string, boolean][]> = {
      src: [
        ["a", true],
        ["b.txt", false],
        ["c", true],
        ["d.txt", false],
      ],
      "src/a": [["x.txt", false]],
      "src/c": [["y.txt", false]],
    };
    const relative = (path: string) => path.slice(GAMES.length + 1);
    const keyOf = ({ cmd, args }: RecordedCall) => {
      const { path, oldPath, paths } = args as { path?: string; oldPath?: string; paths?: string[] };
      return `${cmd.slice(cmd.indexOf("|") + 1)} ${relative(paths ? joinPaths(args) : (path ?? oldPath)!)}`;
    };
    const answers: Record<string, (args: any) => unknown> = {
      "plugin:path|join": joinPaths,
      "plugin:fs|mkdir": () => null,
      "plugin:fs|read_dir": ({ path }: { path: string }) =>
        listings[relative(path)].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false })),
      "plugin:fs|rename": () => null,
    };
    const pending: { key: string; settle: () => void }[] = [];
    const answered = new Set<string>();
    for (const [cmd, answer] of Object.entries(answers)) {
      shell.on(cmd, (args: unknown, call: RecordedCall) => {
        const key = keyOf(call);
        return new Promise((resolve, reject) =>
          pending.push({
            key,
            settle: () => {
              answered.add(key);
              if (key in fail) reject(fail[key]);
              else resolve(answer(args));
            },
          }),
        );
      });
    }
    let outcome: unknown = "pending";
    void moveTree(`${GAMES}/src`, `${GAMES}/dst`).then(
      () => (outcome = "moved"),
      (error: unknown) => (outcome = { error }),
    );
    const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
    await turn();
    let knownAt: number | undefined;
    while (pending.length) {
      const ready = pending.findIndex(({ key }) => key !== late?.key || answered.has(late.after));
      const [call] = pending.splice(Math.max(ready, 0), 1);
      call.settle();
      await turn();
      if (knownAt === undefined && call.key in fail) knownAt = shell.calls.length;
    }
    return { outcome, lastSent: keyOf(shell.calls.at(-1)!), sentAfterFailure: shell.calls.slice(knownAt).map(keyOf) };
  }

  const NO_SPACE = "No space left on device (os error 28)";
  const DENIED = "Permission denied (os error 13)";
  const IO_ERROR = "Input/output error (os error 5)";
  interface Failing {
    fail: Record<string, string>;
    late?: { key: string; after: string };
    error: string;
    lastSent: string;
  }

  // A failure is known once its answer has reached the move; from then on
  // the move sends nothing, and it fails with that first error even when a
  // call sent before it fails later.
  it.each<[string, Failing]>([
    [
      "a rename fails while the next entry's paths are joined",
      { fail: { "rename src/b.txt": NO_SPACE }, error: NO_SPACE, lastSent: "join src/c" },
    ],
    [
      "a rename inside a folder fails while the move climbs back out",
      { fail: { "rename src/a/x.txt": NO_SPACE }, error: NO_SPACE, lastSent: "join src/b.txt" },
    ],
    [
      "a rename fails while a file's target path is joined",
      {
        fail: { "rename src/b.txt": NO_SPACE },
        late: { key: "rename src/b.txt", after: "join src/d.txt" },
        error: NO_SPACE,
        lastSent: "join dst/d.txt",
      },
    ],
    [
      "a rename fails while a folder is read, and the reading succeeds",
      {
        fail: { "rename src/b.txt": NO_SPACE },
        late: { key: "rename src/b.txt", after: "mkdir dst/c" },
        error: NO_SPACE,
        lastSent: "read_dir src/c",
      },
    ],
    [
      "a rename fails while a folder's target path is joined",
      {
        fail: { "rename src/b.txt": NO_SPACE },
        late: { key: "rename src/b.txt", after: "join src/c" },
        error: NO_SPACE,
        lastSent: "join dst/c",
      },
    ],
    [
      "a rename fails while a folder is made",
      {
        fail: { "rename src/b.txt": NO_SPACE },
        late: { key: "rename src/b.txt", after: "join dst/c" },
        error: NO_SPACE,
        lastSent: "mkdir dst/c",
      },
    ],
    [
      "a rename fails, then the folder being made fails too",
      {
        fail: { "rename src/b.txt": NO_SPACE, "mkdir dst/c": DENIED },
        late: { key: "rename src/b.txt", after: "join dst/c" },
        error: NO_SPACE,
        lastSent: "mkdir dst/c",
      },
    ],
    [
      "a rename fails, then the folder being read fails too",
      {
        fail: { "rename src/b.txt": NO_SPACE, "read_dir src/c": IO_ERROR },
        late: { key: "rename src/b.txt", after: "mkdir dst/c" },
        error: NO_SPACE,
        lastSent: "read_dir src/c",
      },
    ],
    [
      "a folder cannot be made, then a rename under way fails",
      {
        fail: { "rename src/b.txt": NO_SPACE, "mkdir dst/c": DENIED },
        late: { key: "rename src/b.txt", after: "mkdir dst/c" },
        error: DENIED,
        lastSent: "mkdir dst/c",
      },
    ],
    [
      "a folder cannot be read, then a rename under way fails",
      {
        fail: { "rename src/b.txt": NO_SPACE, "read_dir src/c": IO_ERROR },
        late: { key: "rename src/b.txt", after: "read_dir src/c" },
        error: IO_ERROR,
        lastSent: "read_dir src/c",
      },
    ],
    ["the source cannot be read", { fail: { "read_dir src": IO_ERROR }, error: IO_ERROR, lastSent: "read_dir src" }],
  ])("%s: nothing is sent after it, and the first error is the reason", async (_what, { fail, late, error, lastSent }) => {
    expect(await moveWithHeldAnswers(fail, late)).toEqual({ outcome: { error }, lastSent, sentAfterFailure: [] });
  });
});

describe("installGame", () => {
  it("sends its commands in order, reports 90, 95 and 100 last, and writes the record", async () => {
    serve({ headers: [["Content-Length", "1000"]], parts: [333, 333, 334] });
    const progress: number[] = [];
    const before = Date.now();
    await installGame(game(), version({ ...zipBuild, size: 1000 }), (p) => progress.push(p));
    expect(progress).toEqual([30, 60, 90, 90, 95, 100]);
    expect(shell.commands()).toEqual([
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:path|join",
      "plugin:path|join",
      "plugin:fs|mkdir",
      "plugin:fs|exists",
      "plugin:fs|mkdir",
      "plugin:path|join",
      ...DOWNLOAD_IN_THREE_PARTS,
      "plugin:path|join",
      "plugin:fs|mkdir",
      "extract_zip",
      "plugin:path|join",
      "plugin:fs|exists",
      "plugin:path|join",
      "plugin:shell|execute",
      "plugin:fs|exists",
      "plugin:fs|mkdir",
      "plugin:fs|read_dir",
      ...["bin", "data"].flatMap(() => [
        "plugin:path|join",
        "plugin:path|join",
        "plugin:fs|mkdir",
        "plugin:fs|read_dir",
        "plugin:path|join",
        "plugin:path|join",
        "plugin:fs|rename",
      ]),
      "plugin:path|resolve_directory",
      "plugin:path|join",
      "plugin:fs|write_text_file",
      "plugin:fs|exists",
      "plugin:fs|remove",
    ]);
    const staging = `${GAMES}/staging-ember`;
    expect(shell.callsOf("plugin:path|join").slice(0, 3).map((c) => c.args)).toEqual([
      { paths: [APP_DATA_DIR, "games"] },
      { paths: [GAMES, "ember"] },
      { paths: [GAMES, "staging-ember"] },
    ]);
    expect(shell.callsOf("extract_zip")[0].args).toEqual({ archivePath: `${staging}/ember.zip`, destDir: `${staging}/extracted` });
    expect(shell.callsOf("plugin:shell|execute")[0].args).toEqual({
      program: "chmod",
      args: ["+x", `${staging}/extracted/bin/run.sh`],
      options: {},
    });
    expect(shell.callsOf("plugin:fs|remove").at(-1)!.args).toEqual({ path: staging, options: { recursive: true } });
    const record = getConfig().installedGames.ember;
    expect(Object.keys(record)).toEqual(["version", "channel", "path", "executable", "installedAt"]);
    expect(record).toMatchObject({ version: "1.1", channel: "stable", path: `${GAMES}/ember`, executable: "bin/run.sh" });
    expect(record.installedAt).toBeGreaterThanOrEqual(before);
    expect(JSON.parse(shell.fileText(`${APP_DATA_DIR}/config.json`)!).installedGames.ember).toEqual(record);
    expect(tree()).toEqual(["ember/", "ember/bin/", "ember/bin/run.sh", "ember/data/", "ember/data/level.txt"]);
  });

  it.each([
    ["a content-length above the real length", "2000", [15, 30, 45, 90, 95, 100]],
    ["a content-length below the real length", "500", [60, 90, 90, 90, 95, 100]],
    ["no content-length and no size", undefined, [90, 95, 100]],
  ])("with %s the progress never falls", async (_what, length, progress) => {
    serve({ headers: length ? [["content-length", length]] : [], parts: [333, 333, 334] });
    const seen: number[] = [];
    await installGame(game(), version({ ...zipBuild, size: 0 }), (p) => seen.push(p));
    expect(seen).toEqual(progress);
  });

  it("a single file becomes the program under the build's executable name", async () => {
    serve({ parts: [5] });
    await installGame(game("relay"), version({ url: "https://x/relay.zip", archive: "none", executable: "relay" }), () => {});
    expect(shell.commands()).not.toContain("extract_zip");
    expect(shell.callsOf("plugin:fs|rename")[0].args).toEqual({
      oldPath: `${GAMES}/staging-relay/relay`,
      newPath: `${GAMES}/staging-relay/extracted/relay`,
    });
    expect(getConfig().installedGames.relay.executable).toBe("relay");
    expect(tree()).toEqual(["relay/", "relay/relay"]);
  });

  it("a single file without executable is saved as game.exe; chmod is only for Linux", async () => {
    vi.mocked(platformKey).mockReturnValue("windows-x86_64");
    serve({ parts: [5] });
    await installGame(game("relay"), { version: "2", channel: "beta", platforms: [{ system: "windows-x86_64", url: "https://x/dl/" }] }, () => {});
    expect(getConfig().installedGames.relay).toMatchObject({ executable: "game.exe", channel: "beta" });
    expect(shell.commands()).not.toContain("plugin:shell|execute");
  });

  it("a chmod that cannot run only warns", async () => {
    serve({ parts: [10] });
    shell.fail("plugin:shell|execute", "program not allowed on the configured shell scope: chmod");
    await installGame(game(), version(zipBuild), () => {});
    expect(console.warn).toHaveBeenCalledWith("chmod failed:", "program not allowed on the configured shell scope: chmod");
    expect(getConfig().installedGames.ember.version).toBe("1.1");
  });

  describe("a failed update leaves the old install and its record, and removes the staging folder", () => {
    const old = { version: "1.0", channel: "stable", path: `${GAMES}/ember`, executable: "bin/run.sh", installedAt: 1 };

    it.each([
      ["a 404", { status: 404 }, zipBuild, {}, "Download error: 404"],
      ["a wrong size", { parts: [9] }, zipBuild, {}, "Size mismatch: got 9, expected 10"],
      ["a cut-off body", { parts: [4, "transfer closed with 6 bytes remaining"] }, zipBuild, {}, "transfer closed with 6 bytes remaining"],
      ["a zip without the program", { parts: [10] }, zipBuild, { "bin/other": "" }, "Executable not found in archive: bin/run.sh"],
    ])("%s", async (_what, served, build, archive, text) => {
      useInstallFiles(Object.keys(archive).length ? archive : undefined);
      shell.putFile(`${GAMES}/ember/bin/run.sh`, "old");
      shell.putFile(`${GAMES}/staging-ember/left-over`, "from an interrupted install");
      getConfig().installedGames.ember = { ...old };
      serve(served as Served);
      const failure = installGame(game(), version(build), () => {});
      if (text.startsWith("transfer")) await expect(failure).rejects.toBe(text);
      else await expect(failure).rejects.toThrow(text);
      expect(tree()).toEqual(["ember/", "ember/bin/", "ember/bin/run.sh"]);
      expect(shell.fileText(`${GAMES}/ember/bin/run.sh`)).toBe("old");
      expect(getConfig().installedGames.ember).toEqual(old);
      expect(shell.commands()).not.toContain("plugin:fs|write_text_file");
      expect(shell.callsOf("plugin:fs|remove").map((c) => (c.args as { path: string }).path)).toEqual([`${GAMES}/staging-ember`, `${GAMES}/staging-ember`]);
    });
  });

  it("a staging folder that cannot go makes a complete install fail", async () => {
    serve({ parts: [10] });
    let removals = 0;
    shell.on("plugin:fs|remove", () => {
      if (++removals === 1) throw "Permission denied (os error 13)";
      return null;
    });
    await expect(installGame(game(), version(zipBuild), () => {})).rejects.toBe("Permission denied (os error 13)");
    expect(getConfig().installedGames.ember.version).toBe("1.1");
  });
});
