// Times bytes through the command bridge in the launcher's real window;
// driven by bridge_bench.py.
//
//   bridge_bench download URL DATA_HOME   the install's download: fetch,
//       fetch_send, then fetch_read_body and fs write per part, into
//       $APPDATA/download.bin below DATA_HOME
//   bridge_bench read|write|roundtrip SIZE CHUNK   bare transport: native to
//       page, page to native, or both, in replies/requests of CHUNK bytes
//   bridge_bench calls COUNT   small native calls one after another, each
//       awaited before the next is sent, answered on the main thread
//   bridge_bench move COUNT DATA_HOME   an install's last move: COUNT empty
//       files made in $APPDATA/move-from, then moved one at a time into
//       $APPDATA/move-to by the page (two joins and a rename each, up to 32
//       renames under way, as the interface moves a tree)
//   bridge_bench chatty SECONDS DATA_HOME   a game started as the interface
//       starts one, writing lines flat out for SECONDS, with a callback that
//       counts them; small native calls one after another before it (idle)
//       and while it runs
//   bridge_bench gap SIZE lane|scheme   one call with SIZE bytes of JSON
//       arguments (refused: beyond the bound), by the page lane or the
//       bridge scheme, while small calls go on one after another; adds the
//       main loop's longest gap meanwhile and the slowest small call
//   bridge_bench burst COUNT DATA_HOME   memory-heavy calls all at once: 40
//       listings of a folder of COUNT entries, then a dozen fs exists and a
//       dozen native calls with 16 MiB of JSON arguments each; the time
//       and the launcher's peak memory of each burst
//   bridge_bench beside COUNT DATA_HOME   quick calls, each awaited before
//       the next, while one slow call is under way: a listing of a folder of
//       COUNT entries ($APPDATA/listing, made once), then an fs exists and
//       a native command with 16 MiB of JSON arguments to decode; prints
//       each slow call's time and the quick calls' round trips (a native
//       call the main thread answers, and an fs exists)
// With BRIDGE_BENCH_OVERLAY=1 the page shows the install overlay's blurred
// cover and spinning ring while it works, as the launcher does.
//
// Prints one line of JSON: bytes, seconds, MB/s, the number of bridge calls,
// (gap) main_loop_gap_ms, slowest_call_ms and how the large call ended,
// the peak resident memory of the launcher alone and of its whole process
// tree (the web view's processes included), sampled every 20 ms, and the
// version of the WebKitGTK library it ran with.
#include <dirent.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "manifest/access_table.hpp"
#include "manifest/launcher_manifest.hpp"
#include "shell/facilities.hpp"
#include "shell/logic/authority.hpp"

namespace {

long page_kib() { return sysconf(_SC_PAGESIZE) / 1024; }

long rss_kib(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * page_kib();
}

// Resident memory of `root` and of all its descendants.
long tree_rss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            pid_t ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent_of[pid] = ppid;
        }
        closedir(proc);
    }
    long total = 0;
    for (auto [pid, ppid] : parent_of) {
        for (pid_t up = pid; up > 1; up = parent_of.count(up) ? parent_of[up] : 0) {
            if (up != root) continue;
            total += rss_kib(pid);
            break;
        }
    }
    return total;
}

struct Peaks {
    std::atomic<long> launcher{0}, tree{0};
};

void sample(Peaks& peaks) {
    for (;;) {
        long own = rss_kib(getpid()), all = tree_rss_kib(getpid());
        if (own > peaks.launcher) peaks.launcher = own;
        if (all > peaks.tree) peaks.tree = all;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

const char* kDownloadScript = R"(
const rid = await H.invoke("plugin:http|fetch", {clientConfig: {method: "GET", url: URL, headers: [], data: null}});
const head = await H.invoke("plugin:http|fetch_send", {rid});
if (head.status !== 200) throw new Error("HTTP " + head.status);
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
await H.invoke("plugin:fs|mkdir", {path: data, options: {recursive: true}});
const file = await H.invoke("plugin:fs|open",
  {path: data + "/download.bin", options: {write: true, create: true, truncate: true}});
// The next part is asked for while the last one is being written, as an
// install does: at most one read and one write in flight, writes in order.
const read = () => H.invoke("plugin:http|fetch_read_body", {rid: head.rid});
let next = read();
for (;;) {
  const reply = await next;
  r.calls++;
  const n = reply.byteLength - 1;
  const last = new Uint8Array(reply, n, 1)[0] === 1;
  if (!last) next = read();
  if (n) {
    await H.invoke("plugin:fs|write", new Uint8Array(reply, 0, n), {headers: {rid: String(file)}});
    r.calls++;
  }
  r.bytes += n;
  if (last) break;
}
await H.invoke("plugin:resources|close", {rid: file});
)";

const char* kTransportScript = R"(
const local = new Uint8Array(CHUNK);
while (r.bytes < SIZE) {
  let data = local;
  if (MODE !== "write") { data = new Uint8Array(await H.invoke("source", {size: CHUNK})); r.calls++; }
  if (MODE !== "read") { await H.invoke("sink", data); r.calls++; }
  r.bytes += data.byteLength;
}
)";

const char* kCallsScript = R"(
const folder = "/tmp/halvet-bench";
while (r.calls < COUNT) {
  await H.invoke("sink", {name: folder + "/file-" + r.calls});
  r.calls++;
}
r.bytes = 0;
)";

const char* kMoveScript = R"(
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
const source = await H.invoke("plugin:path|join", {paths: [data, "move-from"]});
const target = await H.invoke("plugin:path|join", {paths: [data, "move-to"]});
await H.invoke("plugin:fs|mkdir", {path: target, options: {recursive: true}});
// As the interface moves a tree: file calls take effect in the order sent,
// so up to WINDOW renames are under way at once; each answer wakes the loop.
let underway = 0, answered = () => {};
const slot = () => new Promise((resolve) => { answered = resolve; });
for (const entry of await H.invoke("plugin:fs|read_dir", {path: source})) {
  const from = await H.invoke("plugin:path|join", {paths: [source, entry.name]});
  const to = await H.invoke("plugin:path|join", {paths: [target, entry.name]});
  underway++;
  H.invoke("plugin:fs|rename", {oldPath: from, newPath: to}).finally(() => { underway--; answered(); });
  while (underway >= WINDOW) await slot();
  r.calls += 3;
}
while (underway) await slot();
r.bytes = 0;
)";

const char* kChattyScript = R"(
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
const game = data + "/games/chatty/run.sh";
const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
// The page's clock is coarse (a millisecond), so calls are timed in groups
// of 20, one after another: the figure is the group's time per call.
const group = async () => {
  const asked = performance.now();
  for (let i = 0; i < 20; ++i) await H.invoke("sink", {});
  r.calls += 20;
  return (performance.now() - asked) / 20;
};
const idle = [];
for (let i = 0; i < 20; ++i) idle.push(await group());
r.rss_before_kib = await H.invoke("rss", {});
let lines = 0, last = null;
const onEvent = new H.Channel((message) => {
  if (message.event === "Stdout") lines++;
  else last = message;
});
const started = performance.now();
await H.invoke("plugin:shell|spawn", {program: "run-unix", args: ["-c", 'exec "$0"', game], options: {}, onEvent});
const busy = [];
while (!last) {
  busy.push(await group());
  await new Promise((resolve) => setTimeout(resolve, 5));
}
r.seconds = (performance.now() - started) / 1000;
r.lines = lines;
r.last = last;
r.idle_call_ms = median(idle);
r.busy_call_ms = median(busy);
r.busy_call_max_ms = Math.max(...busy);
r.busy_calls = busy.length * 20;
r.bytes = 0;
)";

// The large call is sent once "gap_start" has answered; the native side
// watches its main loop from then until "report".
const char* kGapScript = R"(
await H.invoke("gap_start", {});
let settled = false;
const big = H.invoke("sink", {text: "x".repeat(SIZE)})
  .then(() => "answered", (e) => String((e && e.message) || e))
  .then((how) => { settled = true; return how; });
r.slowest_call_ms = 0;
while (!settled || r.calls === 0) {
  const started = performance.now();
  await H.invoke("sink", {i: r.calls});
  r.slowest_call_ms = Math.max(r.slowest_call_ms, performance.now() - started);
  r.calls++;
}
r.big = await big;
r.bytes = SIZE;
)";

// The longest time the main loop went without running a timer that asks
// to run every millisecond: how long the window could not answer.
struct MainLoopGap {
    bool watching = false;
    gint64 last_us = 0;
    gint64 longest_us = 0;
};

void watch_main_loop(MainLoopGap& gap) {
    g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
            auto& gap = *static_cast<MainLoopGap*>(data);
            const gint64 now = g_get_monotonic_time();
            if (gap.watching) gap.longest_us = std::max(gap.longest_us, now - gap.last_us);
            gap.last_us = now;
            return G_SOURCE_CONTINUE;
        },
        &gap);
}

// Two kinds of quick calls beside each slow one, each kind one call after
// another from as soon as the slow call is sent: the first of each shows how
// long the slow call holds that kind; the rest count while the slow call is
// still under way (the one that ends after it waited for the page to take in
// the slow call's answer). One more native call, sent once the slow one has
// answered, shows what it leaves behind on the main thread.
const char* kBesideScript = R"(
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
const probe = data + "/probe";
const beside = async (start) => {
  let done = false;
  const began = performance.now();
  const slow = start().then(() => { done = true; return performance.now() - began; });
  const loop = async (call) => {
    const times = [];
    let first;
    while (!done) {
      const at = performance.now();
      await call();
      const ms = performance.now() - at;
      first ??= ms;
      if (!done) times.push(ms);
      r.calls++;
    }
    times.sort((a, b) => a - b);
    return {first, count: times.length, median: times[times.length >> 1] ?? null, max: times[times.length - 1] ?? null};
  };
  const [main, fs] = await Promise.all([
    loop(() => H.invoke("sink", {})),
    loop(async () => { if (!(await H.invoke("plugin:fs|exists", {path: probe}))) throw new Error("no probe file"); }),
  ]);
  const slow_ms = await slow;
  const at = performance.now();
  await H.invoke("sink", {});
  return {slow_ms, after_ms: performance.now() - at, main, fs};
};
// The window's own start is over before the figures are taken.
await new Promise((resolve) => setTimeout(resolve, 1000));
r.listing = await beside(async () => {
  const entries = await H.invoke("plugin:fs|read_dir", {path: data + "/listing"});
  if (entries.length !== COUNT) throw new Error("listed " + entries.length + " of " + COUNT);
});
// Zeros are the slowest arguments to decode for their size; the command
// runs on the blocking pool, then on the main thread.
const pad = new Array(PAD).fill(0);
// Each slow call after the first starts once the launcher has freed the
// last one's arguments (a second for 16 MiB), so that its figures are its own.
const settle = () => new Promise((resolve) => setTimeout(resolve, 2000));
await settle();
r.decode = await beside(async () => {
  if (!(await H.invoke("plugin:fs|exists", {path: probe, pad}))) throw new Error("no probe file");
});
await settle();
r.decode_main = await beside(() => H.invoke("sink", {pad}));
// A native call sent right after one with 70 KB of arguments, while a
// listing holds the heavy permit: the large call asks for the permit in its
// turn of the main-thread order, and the quick one waits behind it there.
await settle();
r.behind_large = await (async () => {
  const began = performance.now();
  const listing = H.invoke("plugin:fs|read_dir", {path: data + "/listing"}).then(() => performance.now() - began);
  await new Promise((resolve) => setTimeout(resolve, 50));
  const sent = performance.now();
  const large = H.invoke("sink", {pad: "x".repeat(70000)}).then(() => performance.now() - sent);
  const quick = H.invoke("sink", {}).then(() => performance.now() - sent);
  const [listing_ms, large_ms, quick_ms] = await Promise.all([listing, large, quick]);
  return {listing_ms, large_ms, quick_ms};
})();
r.argument_bytes = JSON.stringify({path: probe, pad}).length;
r.bytes = 0;
)";

// Memory-heavy calls sent all at once, each kind in a burst of its own:
// listings of a folder of COUNT entries, then file calls and native calls
// with 16 MiB of JSON arguments each. For each burst, how long until every
// call answered and the launcher's peak resident memory meanwhile, beside
// its figure before the first burst.
const char* kBurstScript = R"(
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
const probe = data + "/probe";
await new Promise((resolve) => setTimeout(resolve, 1000));
r.idle_kib = await H.invoke("rss", {});
const burst = async (count, call) => {
  await H.invoke("peak_since", {});
  const began = performance.now();
  const answers = await Promise.allSettled(Array.from({length: count}, call));
  const failed = answers.filter((a) => a.status === "rejected").map((a) => String(a.reason));
  return {count, seconds: (performance.now() - began) / 1000, failed: failed.slice(0, 3), failures: failed.length,
          peak_kib: await H.invoke("peak_since", {})};
};
r.listings = await burst(LISTINGS, async () => {
  const entries = await H.invoke("plugin:fs|read_dir", {path: data + "/listing"});
  if (entries.length !== COUNT) throw new Error("listed " + entries.length + " of " + COUNT);
});
const pad = new Array(PAD).fill(0);
r.file_arguments = await burst(LARGE, async () => {
  if (!(await H.invoke("plugin:fs|exists", {path: probe, pad}))) throw new Error("no probe file");
});
r.native_arguments = await burst(LARGE, () => H.invoke("sink", {pad}));
r.bytes = 0;
)";

// The install overlay's look (the interface's style sheet): a blurred,
// darkened cover over some page content, and a ring turning once a second.
const char* kOverlay = R"(<style>
body { margin: 0; background: linear-gradient(135deg, #1c1c22, #0c0c0e); color: #ddd; font: 16px sans-serif; }
.content p { margin: 12px 24px; }
.cover { position: fixed; inset: 0; display: flex; justify-content: center; align-items: center;
         background: #09090bd9; backdrop-filter: blur(8px); }
.box { padding: 2.5rem; background: #141417e6; border: 1px solid #ffffff14; border-radius: 12px;
       box-shadow: 0 25px 60px #000000b3; }
.ring { width: 40px; height: 40px; margin: 0 auto; border: 3px solid #3f3f46; border-top-color: #c0c0c8;
        border-radius: 50%; animation: spin 1s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
</style>
<div class="content">)"
                       R"(<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>)"
                       R"(<p>Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.</p></div>
<div class="cover"><div class="box"><div class="ring"></div><p>Installing...</p></div></div>
)";

std::string page(const std::string& settings, const std::string& body) {
    const char* overlay = std::getenv("BRIDGE_BENCH_OVERLAY");
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"></head><body>)") +
           (overlay && std::string_view(overlay) == "1" ? kOverlay : "") + R"(<script>
const H = window.__HALVET__;
)" + settings +
           R"(
(async () => {
  const r = {bytes: 0, calls: 0};
  const started = performance.now();
  try {
)" + body + R"(
  } catch (e) {
    r.error = String((e && e.message) || e);
  }
  r.seconds = (performance.now() - started) / 1000;
  await H.invoke("report", r);
})();
</script></body></html>)";
}

int usage() {
    std::fprintf(stderr,
                 "usage: bridge_bench download URL DATA_HOME\n"
                 "       bridge_bench read|write|roundtrip SIZE CHUNK\n"
                 "       bridge_bench calls COUNT\n"
                 "       bridge_bench move COUNT DATA_HOME\n"
                 "       bridge_bench chatty SECONDS DATA_HOME\n"
                 "       bridge_bench gap SIZE lane|scheme\n"
                 "       bridge_bench beside COUNT DATA_HOME\n"
                 "       bridge_bench burst COUNT DATA_HOME\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc != (mode == "calls" ? 3 : 4)) return usage();
    if (mode == "move" || mode == "chatty" || mode == "beside" || mode == "burst") setenv("XDG_DATA_HOME", argv[3], 1);
    shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    std::string html;
    if (mode == "download") {
        const std::string url = argv[2];
        setenv("XDG_DATA_HOME", argv[3], 1);
        // The launcher's own table, with its HTTP scope on the bench server.
        auto scheme_end = url.find("://");
        auto origin_end = scheme_end == std::string::npos ? url.npos : url.find('/', scheme_end + 3);
        const std::string origin = url.substr(0, origin_end);
        shell::AccessTable table = manifest::access_table("https://bench.invalid", "https://bench.invalid");
        // Every HTTP scope of the table allows the bench server instead.
        for (auto& [id, scope] : table.command_scopes)
            if (!scope.allow.empty() && scope.allow.front().contains("url"))
                scope.allow = {shell::Json{{"url", origin + "/*"}}};
        manifest.authority = std::make_shared<const shell::RuntimeAuthority>(
            shell::make_runtime_authority({}, std::move(table)));
        html = page("const URL = " + shell::Json(url).dump() + ";", kDownloadScript);
    } else if (mode == "read" || mode == "write" || mode == "roundtrip") {
        html = page("const MODE = \"" + mode + "\", SIZE = " + std::to_string(std::stoull(argv[2])) +
                        ", CHUNK = " + std::to_string(std::stoull(argv[3])) + ";",
                    kTransportScript);
    } else if (mode == "calls") {
        html = page("const COUNT = " + std::to_string(std::stoull(argv[2])) + ";", kCallsScript);
    } else if (mode == "move") {
        std::filesystem::path from = std::filesystem::path(argv[3]) / "com.tovrel.halvet" / "move-from";
        std::filesystem::remove_all(from.parent_path() / "move-to");
        std::filesystem::create_directories(from);
        for (unsigned long long i = 0, count = std::stoull(argv[2]); i < count; ++i)
            std::ofstream(from / ("file-" + std::to_string(i)));
        html = page("const WINDOW = 32;", kMoveScript);
    } else if (mode == "chatty") {
        std::filesystem::path game = std::filesystem::path(argv[3]) / "com.tovrel.halvet" / "games" / "chatty";
        std::filesystem::create_directories(game);
        std::ofstream(game / "run.sh") << "#!/bin/sh\nexec timeout " << std::stoul(argv[2])
                                       << " yes 'a line of a chatty game'\n";
        std::filesystem::permissions(game / "run.sh", std::filesystem::perms(0755));
        html = page("", kChattyScript);
    } else if (mode == "gap") {
        html = page("const SIZE = " + std::to_string(std::stoull(argv[2])) + ";", kGapScript);
    } else if (mode == "beside" || mode == "burst") {
        const unsigned long long count = std::stoull(argv[2]);
        std::filesystem::path app_data = std::filesystem::path(argv[3]) / "com.tovrel.halvet";
        std::filesystem::path listing = app_data / "listing";
        std::filesystem::create_directories(listing);
        std::ofstream(app_data / "probe");
        // Made once: later runs list the same folder.
        auto entries = std::distance(std::filesystem::directory_iterator(listing), {});
        for (auto i = static_cast<unsigned long long>(entries); i < count; ++i)
            std::ofstream(listing / ("file-" + std::to_string(i)));
        // Just within the arguments' limit, with room for the path.
        const std::size_t pad = ((std::size_t{16} << 20) - 4096) / 2;
        html = page("const COUNT = " + std::to_string(count) + ", PAD = " + std::to_string(pad) +
                        ", LISTINGS = 40, LARGE = 12;",
                    mode == "beside" ? kBesideScript : kBurstScript);
    } else {
        return usage();
    }
    manifest.assets.get = [html](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return html;
        return std::nullopt;
    };

    auto peaks = std::make_shared<Peaks>();
    std::thread([peaks] { sample(*peaks); }).detach();

    auto gap = std::make_shared<MainLoopGap>();
    watch_main_loop(*gap);

    shell::Builder builder;
    if (mode == "gap") builder.page_lane(std::string_view(argv[3]) == "lane");
    builder.facility(shell::facilities::fs())
        .facility(shell::facilities::http())
        .facility(shell::facilities::shell())
        .invoke_handler([peaks, gap](shell::Invocation& invocation) {
            if (invocation.command == "gap_start") {
                gap->watching = true;
                gap->last_us = g_get_monotonic_time();
                invocation.resolver.resolve(nullptr);
            } else if (invocation.command == "source") {
                invocation.resolver.resolve_bytes(std::string(invocation.payload["size"].get<std::size_t>(), 'x'));
            } else if (invocation.command == "sink") {
                invocation.resolver.resolve(invocation.raw_body ? invocation.raw_body->size() : 0);
            } else if (invocation.command == "rss") {
                invocation.resolver.resolve(rss_kib(getpid()));
            } else if (invocation.command == "peak_since") {
                // The launcher's peak since the last such call.
                invocation.resolver.resolve(peaks->launcher.exchange(rss_kib(getpid())));
            } else if (invocation.command == "report") {
                shell::Json r = invocation.payload;
                double seconds = r.value("seconds", 0.0), bytes = r.value("bytes", 0.0);
                r["mbps"] = seconds > 0 ? bytes / seconds / 1e6 : 0.0;
                r["peak_rss_launcher_kib"] = peaks->launcher.load();
                r["peak_rss_tree_kib"] = peaks->tree.load();
                if (gap->watching) r["main_loop_gap_ms"] = double(gap->longest_us) / 1000;
                // The library loaded at run time, which may differ from the
                // headers built against: the figures depend on its IPC.
                r["webkitgtk"] = std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version());
                std::printf("%s\n", r.dump().c_str());
                std::fflush(stdout);
                std::_Exit(r.contains("error") ? 1 : 0);
            } else {
                return false;
            }
            return true;
        });
    auto ran = std::move(builder).run(std::move(manifest));
    std::fprintf(stderr, "the shell did not run: %s\n", ran ? "" : ran.error().message.c_str());
    return 1;
}
