// The command bridge in a real web view, by either road: a page calls native
// commands and gets their replies and rejections back, bytes and
// extract_zip included.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "manifest/manifest.hpp"
#include "page_harness.hpp"
#include "shell/app.hpp"
#include "shell/core.hpp"
#include "shell/glib_handles.hpp"
#include "shell/resolver_sink.hpp"

namespace {

namespace fs = std::filesystem;

// A one-entry stored zip archive holding `name` with `data`.
std::string stored_zip(const std::string& name, const std::string& data) {
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    std::string local, central, end;
    le(local, 0x04034b50, 4), le(local, 20, 2), le(local, 0, 2), le(local, 0, 2), le(local, 0, 4);
    le(local, crc, 4), le(local, std::uint32_t(data.size()), 4), le(local, std::uint32_t(data.size()), 4);
    le(local, std::uint32_t(name.size()), 2), le(local, 0, 2);
    local += name + data;
    le(central, 0x02014b50, 4), le(central, 0x0314, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, crc, 4), le(central, std::uint32_t(data.size()), 4);
    le(central, std::uint32_t(data.size()), 4), le(central, std::uint32_t(name.size()), 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0100644u << 16, 4), le(central, 0, 4);
    central += name;
    le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, 1, 2), le(end, 1, 2);
    le(end, std::uint32_t(central.size()), 4), le(end, std::uint32_t(local.size()), 4), le(end, 0, 2);
    return local + central + end;
}

// Commands the test page reaches besides the launcher's own: byte and header
// echoes, a large JSON reply, and the final report, which ends the child
// the way the launcher ends (so its clean-up runs).
bool test_command(const page_harness::Places& places, shell::Invocation& invocation) {
    const std::string& name = invocation.command;
    if (name == "echo_bytes") {
        invocation.resolver.resolve_bytes(invocation.raw_body.value_or("not bytes"));
    } else if (name == "echo_header") {
        auto header = invocation.headers.find("rid");
        invocation.resolver.resolve(header == invocation.headers.end() ? shell::Json() : shell::Json(header->second));
    } else if (name == "echo") {
        invocation.resolver.resolve(invocation.payload);
    } else if (name == "big_text") {
        invocation.resolver.resolve(std::string(3 << 20, 'q'));
    } else if (name == "report") {
        shell::Json report = invocation.payload;
        report["lane_calls"] = invocation.core->page_lane_calls.load();
        std::ofstream(places.report()) << report.dump();
        shell::exit_process(0);
    } else {
        return halvet::handle_command(invocation);
    }
    return true;
}

// The bridge by either road: the page lane (on by default) or the bridge
// scheme alone. The page sees the same answers both ways.
class BridgeDeathTest : public testing::TestWithParam<bool> {};

TEST_P(BridgeDeathTest, PageCallsNativeCommandsAndSeesRepliesAndRejections) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool lane = GetParam();
    // The death test runs this body again in a child process, which finds
    // the same folder.
    page_harness::Places places = page_harness::prepare_places();
    const fs::path& dir = places.root;
    // extract_zip works only in the application data directory.
    const fs::path data_dir = places.data / "com.tovrel.halvet";
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "game.zip", std::ios::binary) << stored_zip("bin/game.sh", "echo hi\n");
    const std::string archive = (data_dir / "game.zip").string(), dest = (data_dir / "out").string();
    // Where the page process's module is put; a folder that a launcher which
    // is gone left behind is cleared at start, another running one's is not.
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime / "halvet-page-lane-4194305");  // above any process number
    std::ofstream(runtime / "halvet-page-lane-4194305" / "page-lane.so") << "stale";
    const fs::path alive = runtime / ("halvet-page-lane-" + std::to_string(getpid()));
    fs::create_directories(alive);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // Before it reports, the page reloads once: the road must carry calls in
    // the new page as well.
    const std::string body = R"(
const same = (a, b) => a.byteLength === b.byteLength && a.every((x, i) => x === b[i]);
if (!sessionStorage.getItem("loaded")) {
  sessionStorage.setItem("loaded", "1");
  await call("echo", {first: true});
  location.reload();
  return;
}
r.zip = [
  await call("extract_zip", {archivePath: ")" +
                             archive + R"(", destDir: ")" + dest + R"("}),
  await call("extract_zip", {archivePath: ")" +
                             archive + R"("}),
  await call("extract_zip", {archivePath: ")" +
                             archive + R"(.missing", destDir: ")" + dest + R"("}),
  await call("extract_zip", {archivePath: ")" +
                             archive + R"(", destDir: "/tmp/x"}),
  await call("no_such_command", {}),
];
// Bytes: a view into the middle of a larger buffer, an empty buffer, a
// DataView; each comes back whole and unchanged.
const big = new Uint8Array((5 << 20) + 9).map((_, i) => (i * 7 + (i >> 12)) & 255);
const view = big.subarray(7, big.length - 2);
const echoed = await call("echo_bytes", view);
r.big = echoed[0] === "ok" && echoed[1] instanceof ArrayBuffer && same(new Uint8Array(echoed[1]), view);
const empty = await call("echo_bytes", new ArrayBuffer(0));
r.empty = empty[0] === "ok" && empty[1].byteLength === 0;
const dv = await call("echo_bytes", new DataView(big.buffer, 100, 3));
r.dataView = Array.from(new Uint8Array(dv[1]));
r.header = await call("echo_header", new Uint8Array([1]), {headers: {rid: "42"}});
r.bigText = (await call("big_text"))[1].length;
// Many calls at once: each answer goes to its own caller.
const many = await Promise.all(Array.from({length: 40}, (_, i) => call("echo", {i, s: "x".repeat(i * 97)})));
r.many = many.every(([ok, v], i) => ok === "ok" && v.i === i && v.s.length === i * 97);
// A burst with large replies between small ones: the answers settle in
// the order the calls were made.
const settled = [];
await Promise.all(Array.from({length: 40}, (_, i) =>
  call(i % 10 === 5 ? "big_text" : "echo", {i}).then(() => settled.push(i))));
r.order = settled.length === 40 && settled.every((v, i) => v === i);
r.calls = calls + 2;  // with the first page's call and the report
)";

    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .page_lane = lane,
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
    };
    EXPECT_EXIT(page_harness::run_page_in_child(places, body, std::move(options)), testing::ExitedWithCode(0), "");

    shell::Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << "the page did not report";
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["zip"], shell::Json::parse(R"j([["ok",null],
        ["err","invalid args `destDir` for command `extract_zip`: command extract_zip missing required key destDir"],
        ["err","No such file or directory (os error 2)"],
        ["err","forbidden path: /tmp/x"],
        ["err","Command no_such_command not found"]])j"));
    EXPECT_EQ(r["big"], true);
    EXPECT_EQ(r["empty"], true);
    EXPECT_EQ(r["dataView"], shell::Json::parse("[188, 195, 202]"));
    EXPECT_EQ(r["header"], shell::Json::parse(R"(["ok","42"])"));
    EXPECT_EQ(r["bigText"], 3 << 20);
    EXPECT_EQ(r["many"], true);
    // The lane keeps its replies in order; the scheme's requests are the
    // engine's to finish.
    if (lane) {
        EXPECT_EQ(r["order"], true);
    }
    // Every call of both pages went by the road under test.
    EXPECT_EQ(r["lane_calls"], lane ? r["calls"] : shell::Json(0));

    std::ifstream extracted(fs::path(dest) / "bin/game.sh");
    std::string content((std::istreambuf_iterator<char>(extracted)), {});
    EXPECT_EQ(content, "echo hi\n");
    EXPECT_EQ(fs::status(fs::path(dest) / "bin/game.sh").permissions() & fs::perms::all, fs::perms(0644));
    if (lane) {
        EXPECT_FALSE(fs::exists(runtime / "halvet-page-lane-4194305"));
        EXPECT_TRUE(fs::exists(alive));
        // The child's own folder went when it ended.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(runtime)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{alive.filename()});
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, BridgeDeathTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PageLane" : "BridgeScheme"; });

// Both roads decode a call with one function; what the page sees of it is
// tested above, the cases that decide between its outcomes here.
TEST(CallDecoding, HeadersBodiesAndRejection) {
    struct Case {
        const char* what;
        shell::EncodedCall call;
        shell::Json payload;
        std::optional<std::string> raw_body;
        const char* error;  // when the call is refused
    };
    const Case cases[] = {
        {"JSON arguments", {"cmd", {}, R"({"a":[1,2]})", false}, shell::Json{{"a", {1, 2}}}, {}, nullptr},
        {"no body", {"cmd", {}, "", false}, shell::Json::object(), {}, nullptr},
        {"bytes that are no JSON", {"cmd", {}, "\xff{", true}, shell::Json::object(), "\xff{", nullptr},
        {"empty bytes", {"cmd", {}, "", true}, shell::Json::object(), "", nullptr},
        {"broken JSON", {"cmd", {}, "{\"a\":", false}, {}, {}, "the command's arguments are not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell::Invocation invocation{.resolver = shell::make_resolver([](shell::Reply) {})};
        auto decoded = shell::decode_call(c.call, invocation);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(invocation.command, "cmd");
        EXPECT_EQ(invocation.payload, c.payload);
        EXPECT_EQ(invocation.raw_body, c.raw_body);
    }

    // Header names compare without case; of two that differ only in case,
    // the later one counts.
    shell::Invocation invocation{.resolver = shell::make_resolver([](shell::Reply) {})};
    ASSERT_TRUE(shell::decode_call({"cmd", {{"X-Rid", "1"}, {"Content-Type", "text/plain"}, {"x-RID", "2"}}, "", false},
                                   invocation));
    EXPECT_EQ(invocation.headers, (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"x-rid", "2"}}));
}

// A reply may come from any thread, but the request it answers is WebKit's
// and may only be released where the main loop runs.
TEST(MainThreadRef, ReleasesWhereTheMainLoopRuns) {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    GThread* released_on = nullptr;
    g_object_weak_ref(
        object, [](gpointer where, GObject*) { *static_cast<GThread**>(where) = g_thread_self(); }, &released_on);
    auto ref = shell::glib::MainThreadRef<GObject>::borrow(object);
    g_object_unref(object);
    std::thread([copy = ref] {}).join();  // a copy dropped elsewhere releases nothing
    std::thread([ref = std::move(ref)]() mutable { ref = {}; }).join();
    EXPECT_EQ(released_on, nullptr);

    GMainContext* main = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(main));
    while (g_main_context_iteration(main, FALSE)) {}
    g_main_context_release(main);
    EXPECT_EQ(released_on, g_thread_self());
}

}  // namespace
