#pragma once
// The page side of the command bridge, injected at document start into every
// page of the window. A call is a POST to the bridge scheme whose path names
// the command; JSON arguments travel as the body, bytes as a raw body with
// the other arguments in headers. A non-2xx reply is a rejection whose body
// is the message.
namespace shell {

inline constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__HALVET__) return;
  const endpoint = "halvet-ipc://localhost/";
  async function invoke(cmd, args, options) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
    }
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
  Object.defineProperty(window, "__HALVET__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace shell
