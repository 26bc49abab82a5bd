// The page's bridge moving from the scheme to the lane: the launcher puts a
// scheme call in the window's order only when it reaches the main thread, a
// lane call at once, so the bridge takes the lane only once every scheme call
// has been answered. The script runs in a context of its own, with both roads
// faked: the test decides when the lane is ready and when each call answers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../../platform/shell/page_scripts/bridge.js", import.meta.url), "utf8");

function loadBridge() {
  const lane = {
    up: false,
    broken: false,
    sent: [],
    nextId: 1,
    ready: () => lane.up,
    send(cmd, headers, body) {
      if (lane.broken) return -1;
      const id = lane.nextId++;
      lane.sent.push({ cmd, body, id });
      return id;
    },
    listen(onReply) {
      lane.reply = (id, value) => onReply(id, 200, false, JSON.stringify(value));
    },
    answered: () => [],
  };
  // Each request waits until the test answers it, or fails it.
  const posted = [];
  const fetch = (url, init) =>
    new Promise((resolve, reject) => {
      const json = (status, value) => {
        const text = JSON.stringify(value);
        resolve({
          ok: status >= 200 && status < 300,
          status,
          headers: { get: (name) => (name.toLowerCase() === "content-type" ? "application/json" : null) },
          text: async () => text,
          arrayBuffer: async () => new TextEncoder().encode(text).buffer,
        });
      };
      posted.push({ cmd: decodeURIComponent(new URL(url).pathname.slice(1)), body: init.body, json, reject });
    });
  const window = { __HALVET_LANE__: lane };
  vm.runInContext(
    source,
    vm.createContext({ window, fetch, EventTarget, Event, queueMicrotask, setTimeout, TextDecoder, console }),
  );
  return { shell: window.__HALVET__, lane, posted };
}

const roads = ({ lane, posted }) => ({
  scheme: posted.map((call) => call.cmd),
  lane: lane.sent.map((call) => call.cmd),
});

test("a call waits for the lane until every call sent by the scheme has been answered", async () => {
  const bridge = loadBridge();
  const { shell, lane, posted } = bridge;
  const first = shell.invoke("plugin:fs|mkdir", { path: "a" });
  lane.up = true;
  const second = shell.invoke("plugin:fs|rename", { oldPath: "a/x", newPath: "b/x" });
  const third = shell.invoke("plugin:fs|remove", { path: "a" });
  assert.deepEqual(roads(bridge), {
    scheme: ["plugin:fs|mkdir", "plugin:fs|rename", "plugin:fs|remove"],
    lane: [],
  });

  // Out of order: the answers still find their callers, and one scheme call
  // left unanswered still holds the lane back.
  posted[1].json(200, "renamed");
  assert.equal(await second, "renamed");
  posted[0].json(200, "made");
  assert.equal(await first, "made");
  const fourth = shell.invoke("plugin:fs|exists", { path: "b" });
  assert.deepEqual(roads(bridge).lane, []);

  posted[2].json(500, "busy");
  await assert.rejects(third, (error) => error === "busy");
  posted[3].json(200, true);
  assert.equal(await fourth, true);

  const fifth = shell.invoke("plugin:fs|read_dir", { path: "b" });
  const sixth = shell.invoke("plugin:fs|exists", { path: "c" });
  assert.deepEqual(roads(bridge), {
    scheme: ["plugin:fs|mkdir", "plugin:fs|rename", "plugin:fs|remove", "plugin:fs|exists"],
    lane: ["plugin:fs|read_dir", "plugin:fs|exists"],
  });
  assert.equal(lane.sent[0].body, JSON.stringify({ path: "b" }));
  lane.reply(lane.sent[1].id, false);
  lane.reply(lane.sent[0].id, "x");
  assert.deepEqual([await fifth, await sixth], ["x", false]);
});

test("a failed scheme request does not hold the lane back, and the lane, once taken, is kept", async () => {
  const bridge = loadBridge();
  const { shell, lane, posted } = bridge;
  const lost = shell.invoke("plugin:fs|mkdir", { path: "a" });
  lane.up = true;
  posted[0].reject(new TypeError("Load failed"));
  await assert.rejects(lost, TypeError);

  const byLane = shell.invoke("plugin:fs|mkdir", { path: "a" });
  // A lane that broke refuses a call, which goes by the scheme; the next call
  // still tries the lane even while that one is unanswered.
  lane.broken = true;
  const refused = shell.invoke("plugin:fs|exists", { path: "a" });
  lane.broken = false;
  const after = shell.invoke("plugin:fs|remove", { path: "a" });
  assert.deepEqual(roads(bridge), {
    scheme: ["plugin:fs|mkdir", "plugin:fs|exists"],
    lane: ["plugin:fs|mkdir", "plugin:fs|remove"],
  });
  posted[1].json(200, true);
  lane.reply(lane.sent[0].id, null);
  lane.reply(lane.sent[1].id, "removed");
  assert.deepEqual([await byLane, await refused, await after], [null, true, "removed"]);
});
