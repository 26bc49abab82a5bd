#pragma once
// The shell's page scripts, injected at document start into every page of a
// window, in this order: the bridge, the drag region, then the values of
// the registered facilities that place some in the page.
#include <string_view>

namespace shell {

// The window-level object `window.__HALVET__`:
// - invoke(cmd, args, options): JSON arguments travel as the body, bytes (an
//   ArrayBuffer or a typed array) as a raw body with the other arguments in
//   options.headers. A raw reply arrives as an ArrayBuffer. A non-2xx reply
//   rejects with the body as the message. A call goes by the page lane when
//   the page process has one (bytes move without conversion), otherwise as a
//   POST to the bridge scheme whose path names the command. A few pure
//   commands (a path join) the page process answers by itself where the
//   launcher allows them, with the launcher's own code.
// - transformCallback(fn, once) -> id: a page function that native code
//   calls through dispatch(id, message); unregisterCallback(id) drops it.
// - new Channel(onmessage): a callback that serialises into the arguments
//   as "__CHANNEL__:<id>"; its messages arrive in the order they were sent,
//   byte messages (fetched by key with the channel-data command) included.
// Resources that the shell hands out are plain numbers.
inline constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__HALVET__) return;
  const endpoint = "halvet-ipc://localhost/";
  const lane = window.__HALVET_LANE__;
  delete window.__HALVET_LANE__;

  // Replies from the lane arrive outside any of the page's tasks, where the
  // page's promise reactions would wait for its next task. They are settled
  // from an event listener: when a listener that the engine called returns
  // and no other script runs, the engine runs the reactions at once, within
  // the same turn of the main loop. Should an engine not do that, a
  // zero-delay timer gives them a task of their own (a message port's
  // message would travel through another process of the engine and back,
  // which costs more than the rest of a small call).
  const later = setTimeout;
  const waiting = new Map();
  const arrived = [];
  const settle = () => {
    for (const [id, status, isBytes, body] of arrived.splice(0)) {
      const call = waiting.get(id);
      if (!call) continue;
      waiting.delete(id);
      const ok = status >= 200 && status < 300;
      if (isBytes) {
        if (ok) call.resolve(body);
        else call.reject(new TextDecoder().decode(body));
        continue;
      }
      let value;
      try { value = JSON.parse(body); } catch (_) { value = body; }
      (ok ? call.resolve : call.reject)(value);
    }
  };
  // What settling uses is taken now, before any page script could change it.
  const bell = new EventTarget();
  bell.addEventListener("ring", settle);
  const ring = EventTarget.prototype.dispatchEvent.bind(bell);
  const RingEvent = Event;
  const microtask = queueMicrotask;
  if (lane) {
    lane.listen((id, status, isBytes, body) => {
      arrived.push([id, status, isBytes, body]);
      let reacted = false;
      microtask(() => { reacted = true; });
      ring(new RingEvent("ring"));
      if (!reacted) later(() => {}, 0);
    });
  }

  function byLane(cmd, headers, body, raw) {
    const id = lane.send(cmd, JSON.stringify(headers), body, raw);
    if (id < 0) return null;
    return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
  }

  async function invoke(cmd, args, options) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    if (raw) {
      body = args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
      const answer = lane ? lane.answer(cmd, body) : undefined;
      if (answer !== undefined) return answer;
    }
    const sent = lane && lane.ready() ? byLane(cmd, headers, body, raw) : null;
    if (sent) return sent;
    const response = await fetch(endpoint + encodeURIComponent(cmd), { method: "POST", body, headers });
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) {
      if (!response.ok) throw await response.text();
      return await response.arrayBuffer();
    }
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch (_) { value = text; }
    if (!response.ok) throw value;
    return value;
  }

  const callbacks = new Map();
  // Per callback: the delivery still waiting for its bytes, behind which
  // later messages queue.
  const pending = new Map();
  let nextId = 1;

  function transformCallback(callback, once) {
    const id = nextId++;
    callbacks.set(id, { callback, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, message) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.callback(message);
    } catch (error) {
      console.error(error);
    }
  }

  function enqueue(id, produce) {
    const previous = pending.get(id) || Promise.resolve();
    const next = previous
      .then(produce)
      .then((message) => deliver(id, message), (error) => console.error(error))
      .then(() => {
        if (pending.get(id) === next) pending.delete(id);
      });
    pending.set(id, next);
  }

  function dispatch(id, message) {
    if (pending.has(id)) enqueue(id, () => message);
    else deliver(id, message);
  }

  // The bytes are fetched even for a callback that is gone, so the shell
  // lets go of them.
  function dispatchBytes(id, key) {
    enqueue(id, () => invoke("plugin:__halvet|fetch_channel_data", { key }));
  }

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  // Members cannot be replaced; facility scripts may add their own.
  const shell = {};
  for (const [name, value] of Object.entries({
    invoke, transformCallback, unregisterCallback, dispatch, dispatchBytes, Channel,
  })) {
    Object.defineProperty(shell, name, { value, enumerable: true });
  }
  Object.defineProperty(window, "__HALVET__", { value: shell, writable: false, configurable: false });
})();
)JS";

// Elements carrying `data-halvet-drag-region` move the window: a primary
// press arms a drag, which starts once the pointer moves with the button
// still held, so a plain or double click never hands the pointer to the
// window manager. A second press in quick succession toggles maximise.
// Presses on clickable elements inside a region are the elements' own.
inline constexpr std::string_view kDragRegionScript = R"JS((function () {
  if (!window.__HALVET__ || window.__HALVET__.dragRegion) return;
  Object.defineProperty(window.__HALVET__, "dragRegion", { value: "data-halvet-drag-region", enumerable: true });
  const clickable = "a, button, input, select, textarea, label, option, summary, [role=button], [role=link], " +
    "[role=checkbox], [role=menuitem], [role=tab], [contenteditable]:not([contenteditable=false])";
  let armed = false;

  function inRegion(target) {
    if (!(target instanceof Element)) return false;
    const region = target.closest("[data-halvet-drag-region]");
    if (!region) return false;
    const control = target.closest(clickable);
    return !(control && region.contains(control));
  }

  function send(cmd) {
    window.__HALVET__.invoke(cmd).catch((error) => console.error(error));
  }

  document.addEventListener("mousedown", (event) => {
    armed = false;
    if (event.button !== 0 || !inRegion(event.target)) return;
    event.preventDefault();
    if (event.detail === 2) send("plugin:window|internal_toggle_maximize");
    else if (event.detail === 1) armed = true;
  });
  document.addEventListener("mousemove", (event) => {
    if (!armed) return;
    armed = false;
    if (event.buttons & 1) send("plugin:window|start_dragging");
  });
  document.addEventListener("mouseup", () => {
    armed = false;
  });
})();
)JS";

}  // namespace shell

namespace shell::facilities {

// The "os" facility's page values: `window.__HALVET__.os` with `platform`
// ("linux"), `arch` (the architecture the program was built for, such as
// "x86_64"), `family` and `eol`.
extern const std::string_view kOsPageScript;

}  // namespace shell::facilities
