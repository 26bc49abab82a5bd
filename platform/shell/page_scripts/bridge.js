// The bridge: the window-level object `window.__HALVET__`, placed in the
// application's own top-frame document at document start, before any other
// script; no other document gets it.
// - invoke(cmd, args, options): JSON arguments travel as the body, bytes (an
//   ArrayBuffer or a typed array) as a raw body with the other arguments in
//   options.headers. A raw reply arrives as an ArrayBuffer. A non-2xx reply
//   rejects with the body as the message. A call goes as a POST to the
//   bridge scheme whose path names the command, with the run's proof
//   (below), until the page process has a lane and every call sent by the
//   scheme has been answered; from then on by the page lane (bytes move
//   without conversion), so that the calls keep the order they were sent in
//   (below). A path join the page answers by itself, as the launcher would,
//   where the launcher allows it to.
// - transformCallback(fn, once) -> id: a page function that native code
//   calls through dispatch(id, message), or dispatchBatch(id, messages) for
//   several in order; unregisterCallback(id) drops it.
// - new Channel(onmessage): a callback that serialises into the arguments
//   as "__CHANNEL__:<id>"; its messages arrive in the order they were sent,
//   byte messages (fetched by key with the channel-data command) included.
// Resources that the shell hands out are plain numbers.
(function () {
  if (window.__HALVET__) return;
  const endpoint = "halvet-ipc://localhost/";
  // The launcher runs a call on the bridge scheme only with its run's proof,
  // which it writes in place of the marker in the top frame's copy of this
  // script and nowhere else. It stays in this closure: the fetch that
  // carries it is the engine's own, taken now, before any page script could
  // replace it, and the objects that hand it over have no prototype, so no
  // getter or setter that a page script sets on Object.prototype meets them.
  const proof = "@PROOF@";
  const post = fetch;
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
      try {
        value = JSON.parse(body);
      } catch (_) {
        value = body;
      }
      (ok ? call.resolve : call.reject)(value);
    }
  };
  // What settling uses is taken now, before any page script could change it.
  const bell = new EventTarget();
  bell.addEventListener("ring", settle);
  const ring = EventTarget.prototype.dispatchEvent.bind(bell);
  const RingEvent = Event;
  const microtask = queueMicrotask;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const call = Function.prototype.call;
  const hasOwn = call.bind(Object.prototype.hasOwnProperty);
  const includes = call.bind(String.prototype.includes);
  const split = call.bind(String.prototype.split);
  const JOIN = "plugin:path|join";
  if (lane) {
    lane.listen((id, status, isBytes, body) => {
      arrived.push([id, status, isBytes, body]);
      let reacted = false;
      microtask(() => {
        reacted = true;
      });
      ring(new RingEvent("ring"));
      if (!reacted) later(() => {}, 0);
    });
  }

  // Whether calls can go by the lane, asked of the page process until they
  // can: once it has connected, only a lane that broke refuses a call (send
  // gives -1), which then takes the other road. The lane carries any call
  // whole, whatever its size: the launcher holds both roads to the same
  // limits, so a call over one is refused in its place, not sent around. The launcher runs a
  // window's calls in the order they reach it, but a call by the scheme
  // takes its turn there only when it reaches the main thread, a call by the
  // lane at once; a lane call could overtake a scheme call sent before it.
  // So the switch waits until every call sent by the scheme has been
  // answered, which it is only after taking its turn.
  let laneUp = false;
  let joinsHere = false;
  let schemeUnanswered = 0;
  const laneReady = () => {
    if (laneUp || !lane || schemeUnanswered !== 0 || !lane.ready()) return laneUp;
    laneUp = true;
    // What the launcher lets this document answer by itself (on the
    // application's own pages only: a document keeps its origin).
    joinsHere = lane.answered().includes(JOIN);
    return true;
  };

  // A join as the launcher's path facility makes it: the non-empty parts
  // with "/" between them, then "." and empty segments dropped and ".."
  // taking back the segment before it (never above the root).
  function joinPaths(parts) {
    let joined = "";
    for (const part of parts) {
      if (part === "") continue;
      if (joined !== "") joined += "/";
      joined += part;
    }
    if (joined === "") return ".";
    const absolute = joined[0] === "/";
    const kept = [];
    for (const segment of split(joined, "/")) {
      if (segment === "" || segment === ".") continue;
      if (segment === ".." && kept.length !== 0 && kept[kept.length - 1] !== "..") kept.length -= 1;
      else if (segment === ".." && absolute) continue;
      else kept[kept.length] = segment;
    }
    let out = absolute ? "/" : "";
    for (let i = 0; i < kept.length; ++i) out += (i ? "/" : "") + kept[i];
    return out === "" ? "." : out;
  }

  // The join of a call's JSON text, read as the launcher reads it: an object
  // whose own `paths` is a list of strings. Undefined when it is not that,
  // or when the text holds an escape: JSON text escapes only control
  // characters and lone surrogates, which the launcher's reader takes
  // differently from the engine's (it refuses a lone surrogate), so the
  // launcher answers those calls.
  function joinHere(body) {
    if (includes(body, "\\u")) return undefined;
    const args = parse(body);
    if (args === null || typeof args !== "object" || isArray(args) || !hasOwn(args, "paths")) return undefined;
    const paths = args.paths;
    if (!isArray(paths)) return undefined;
    for (let i = 0; i < paths.length; ++i) if (typeof paths[i] !== "string") return undefined;
    return joinPaths(paths);
  }

  function byLane(cmd, headers, body, raw) {
    const id = lane.send(cmd, JSON.stringify(headers), body, raw);
    if (id < 0) return null;
    return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
  }

  async function invoke(command, args, options) {
    const cmd = String(command);
    const headers = Object.assign({}, options && options.headers);
    let body;
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    if (raw) {
      body = args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
      if (cmd === JOIN && laneReady() && joinsHere) {
        const joined = joinHere(body);
        if (joined !== undefined) return joined;
      }
    }
    const sent = laneReady() ? byLane(cmd, headers, body, raw) : null;
    if (sent) return sent;
    const fields = { __proto__: null };
    for (const name in headers) if (hasOwn(headers, name)) fields[name] = "" + headers[name];
    fields["X-Halvet-Proof"] = proof;
    // A request that failed will have no answer; it must not hold the switch
    // back for good.
    schemeUnanswered++;
    let response;
    try {
      response = await post(endpoint + encodeURIComponent(cmd), {
        __proto__: null,
        method: "POST",
        body,
        headers: fields,
      });
    } finally {
      schemeUnanswered--;
    }
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) {
      if (!response.ok) throw await response.text();
      return await response.arrayBuffer();
    }
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch (_) {
      value = text;
    }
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
      .then(
        (message) => deliver(id, message),
        (error) => console.error(error),
      )
      .then(() => {
        if (pending.get(id) === next) pending.delete(id);
      });
    pending.set(id, next);
  }

  function dispatch(id, message) {
    if (pending.has(id)) enqueue(id, () => message);
    else deliver(id, message);
  }

  // Messages of one callback that native code hands over in one run, each
  // delivered as dispatch delivers it. Read by index: a list's iterator is
  // the page's to replace.
  function dispatchBatch(id, messages) {
    for (let i = 0; i < messages.length; ++i) dispatch(id, messages[i]);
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
    invoke,
    transformCallback,
    unregisterCallback,
    dispatch,
    dispatchBatch,
    dispatchBytes,
    Channel,
  })) {
    Object.defineProperty(shell, name, { value, enumerable: true });
  }
  Object.defineProperty(window, "__HALVET__", { value: shell, writable: false, configurable: false });
})();
