// The command bridge in a real web view, by either road: a page calls native
// commands and gets their replies and rejections back, bytes and
// extract_zip included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "manifest/access_table.hpp"
#include "manifest/launcher_manifest.hpp"
#include "page_harness.hpp"
#include "shell/app.hpp"
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"
#include "shell/core/resolver_sink.hpp"
#include "shell/facilities.hpp"
#include "shell/logic/pool.hpp"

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
    } else if (name == "text_size") {
        invocation.resolver.resolve(invocation.payload.value("text", std::string()).size());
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

// Runs `body` in a page of a child process and answers the page's report;
// a page that did not report, or threw, fails the test and answers null.
shell::Json report_of_page(const page_harness::Places& places, const std::string& body,
                           page_harness::PageOptions options) {
    EXPECT_EXIT(page_harness::run_page_in_child(places, body, std::move(options)), testing::ExitedWithCode(0), "");
    shell::Json r = page_harness::read_report(places);
    if (!r.is_object()) ADD_FAILURE() << "the page did not report";
    else if (r.contains("thrown")) ADD_FAILURE() << r["thrown"];
    else return r;
    return nullptr;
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
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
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

// JSON arguments beyond the limit are refused unread, by either road, and
// the window goes on answering calls meanwhile; arguments just within it
// arrive whole. (The calls that answer meanwhile run on the main thread, as
// the page's calls do; a 100 MB argument decoded there held them for
// seconds.)
TEST_P(BridgeDeathTest, ArgumentsBeyondTheLimitAreRefusedWhileTheWindowAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::string body = R"(
const limit = )" + std::to_string(shell::kMaxArgumentsSize) +
                             R"(;
const overhead = JSON.stringify({text: ""}).length;
r.atLimit = await call("text_size", {text: "x".repeat(limit - overhead)});
r.overLimit = await call("text_size", {text: "x".repeat(limit - overhead + 1)});
let settled = false;
const big = call("text_size", {text: "x".repeat(100e6)}).then((answer) => { settled = true; return answer; });
for (let i = 0; !settled || i === 0; ++i) {
  const echoed = await call("echo", {i});
  if (echoed[0] !== "ok" || echoed[1].i !== i) throw "echo " + i + " answered " + JSON.stringify(echoed);
}
r.big = await big;
r.after = await call("echo", {after: true});
)";
    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        // How long the calls meanwhile take depends on the machine's load
        // (the bridge benchmark prints it); only a hang fails here.
        .report_within_seconds = 240,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    const shell::Json refused = {"err", "the command's arguments are too large: more than 16777216 bytes of JSON"};
    EXPECT_EQ(r["atLimit"], shell::Json::array({"ok", shell::kMaxArgumentsSize - 11}));
    EXPECT_EQ(r["overLimit"], refused);
    EXPECT_EQ(r["big"], refused);
    EXPECT_EQ(r["after"], shell::Json::parse(R"(["ok",{"after":true}])"));
    // The calls made meanwhile (the loop above) answered whatever the road:
    // on the lane they follow the large one through the socket; on the
    // scheme the web engine hands the launcher the large body first.
}

// JSON from the page that nests past the bound is refused before anything
// recursive reads it, by either road: arguments, the headers the lane
// carries as JSON, and the JSON a facility reads from a header. The window
// answers afterwards; a text at the bound still arrives whole.
TEST_P(BridgeDeathTest, DeeplyNestedJsonIsRefusedAndTheWindowAnswers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::string body = R"(
const levels = 400000;
const deep = "[".repeat(levels) + "]".repeat(levels);
// The engine's own JSON writer may give up on a value this deep; a hostile
// script writes the text itself, as here.
const stringify = JSON.stringify;
JSON.stringify = (value, ...rest) => {
  const text = stringify(value, ...rest);
  return value && value.nested === "deep" ? text.replace('"deep"', deep) : text;
};
r.args = await call("echo", {nested: "deep"});
r.header = await call("echo_header", {}, {headers: {rid: "kept", nested: "deep"}});
JSON.stringify = stringify;
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
r.options = await call("plugin:fs|write_text_file", new TextEncoder().encode("x"),
  {headers: {path: encodeURIComponent(data + "/deep.txt"), options: deep}});
const atBound = {v: JSON.parse("[".repeat(511) + "]".repeat(511))};
r.atBound = stringify(await call("echo", atBound)) === stringify(["ok", atBound]);
r.after = await call("echo", {after: true});
)";
    page_harness::PageOptions options{
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["args"], shell::Json::array({"err", "the command's arguments are nested deeper than 512 levels"}));
    // Only the lane carries header values other than texts; the scheme's
    // are texts, taken as they are.
    EXPECT_EQ(r["header"], GetParam()
                               ? shell::Json::array({"err", "the call's headers are nested deeper than 512 levels"})
                               : shell::Json::array({"ok", "kept"}));
    EXPECT_EQ(r["options"],
              shell::Json::array({"err",
                                  "invalid args `options` for command `plugin:fs|write_text_file`: nested "
                                  "deeper than 512 levels"}));
    EXPECT_FALSE(fs::exists(places.app_data() / "deep.txt"));
    EXPECT_EQ(r["atBound"], true);
    EXPECT_EQ(r["after"], shell::Json::parse(R"(["ok",{"after":true}])"));
}

// A slow file call holds the file calls behind it, not the quick calls of
// other kinds, by either road:
// while the launcher lists a folder of 100,000 entries, and while it decodes
// 16 MiB of JSON arguments for a file call, a native call that the main
// thread answers, sent after it, answers before it; the file calls sent
// after it (one allowed, one refused by the scope) wait their turn; and
// every call answers as it would alone. Before the page
// lane handed such work off its reading thread, the calls behind it waited
// seconds whatever they were.
TEST_P(BridgeDeathTest, QuickCallsOfOtherKindsAnswerBeforeASlowFileCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    constexpr int kEntries = 100000;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        const fs::path listing = places.app_data() / "listing";
        fs::create_directories(listing);
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = (listing / ("f" + std::to_string(i))).string();
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        std::ofstream(places.app_data() / "probe");
    }
    // Zeros are the slowest arguments to decode for their size: some
    // seconds for 16 MiB.
    const std::size_t pad = (shell::kMaxArgumentsSize - 4096) / 2;
    const std::string body = "const PAD = " + std::to_string(pad) + ";\n" + R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const probe = data + "/probe";
// The slow call is sent first, the quick ones after it, one at a time;
// each answer is kept with its place among the four.
const race = async (slow) => {
  let settled = 0;
  const place = (promise) => promise.then((answer) => ({answer, place: settled++}));
  const slowOne = place(slow);
  const main = await place(call("echo", {quick: true}));
  const pool = await place(call("plugin:fs|exists", {path: probe}));
  const refused = await place(call("plugin:fs|exists", {path: "/etc/hostname"}));
  return {slow: await slowOne, main, pool, refused};
};
r.listing = await race(call("plugin:fs|read_dir", {path: data + "/listing"}));
const listed = r.listing.slow.answer;
if (listed[0] === "ok")
  r.listing.slow.answer = ["ok", listed[1].length,
    listed[1].filter((e) => /^f\d+$/.test(e.name) && e.isFile && !e.isDirectory && !e.isSymlink).length];
r.decode = await race(call("plugin:fs|exists", {path: probe, pad: new Array(PAD).fill(0)}));
r.calls = calls + 1;  // with the report
)";
    page_harness::PageOptions options{
        .facilities = std::vector{shell::facilities::fs()},
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        .report_within_seconds = 300,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    const shell::Json quick = shell::Json::parse(R"({
        "main": {"answer": ["ok", {"quick": true}]},
        "pool": {"answer": ["ok", true]},
        "refused": {"answer": ["err", "forbidden path: /etc/hostname"]}})");
    for (const char* slow : {"listing", "decode"}) {
        SCOPED_TRACE(slow);
        const shell::Json& race = r[slow];
        for (const auto& [name, expected] : quick.items()) EXPECT_EQ(race[name]["answer"], expected["answer"]) << name;
        EXPECT_LT(race["main"]["place"], race["slow"]["place"]) << "the native call answered after the slow call";
    }
    EXPECT_EQ(r["listing"]["slow"]["answer"], shell::Json::array({"ok", kEntries, kEntries}));
    EXPECT_EQ(r["decode"]["slow"]["answer"], shell::Json::parse(R"(["ok", true])"));
    EXPECT_EQ(r["lane_calls"], GetParam() ? r["calls"] : shell::Json(0));
}

// A page's file calls take effect in the order it sent them, by either road,
// though it awaits none of them: each round makes a folder, moves a file
// into it, asks for it, writes and reads a file there, removes the folder
// and asks for it again. When these calls ran on the blocking pool side by
// side, the first question saw false in most rounds.
TEST_P(BridgeDeathTest, FileCallsTakeEffectInTheOrderSent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    constexpr int kRounds = 60;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        fs::create_directories(places.app_data());
        for (int i = 0; i < kRounds; ++i) std::ofstream(places.app_data() / ("x" + std::to_string(i)));
    }
    const std::string body = "const ROUNDS = " + std::to_string(kRounds) + ";\n" + R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const rounds = [];
for (let i = 0; i < ROUNDS; ++i) {
  const a = data + "/a" + i;
  rounds.push(Promise.all([
    call("plugin:fs|mkdir", {path: a}),
    call("plugin:fs|rename", {oldPath: data + "/x" + i, newPath: a + "/y"}),
    call("plugin:fs|exists", {path: a + "/y"}),
    call("plugin:fs|write_text_file", new TextEncoder().encode("round " + i),
      {headers: {path: encodeURIComponent(a + "/t")}}),
    call("plugin:fs|read_text_file", {path: a + "/t"}).then(([how, bytes]) => [how, text(bytes)]),
    call("plugin:fs|remove", {path: a, options: {recursive: true}}),
    call("plugin:fs|exists", {path: a}),
  ]));
}
r.rounds = await Promise.all(rounds);
)";
    page_harness::PageOptions options{
        .facilities = std::vector{shell::facilities::fs()},
        .page_lane = GetParam(),
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    ASSERT_EQ(r["rounds"].size(), std::size_t(kRounds));
    for (int i = 0; i < kRounds; ++i) {
        shell::Json expected = shell::Json::parse(R"([["ok", null], ["ok", null], ["ok", true], ["ok", null],
                                                     ["ok", "read"], ["ok", null], ["ok", false]])");
        expected[4][1] = "round " + std::to_string(i);
        EXPECT_EQ(r["rounds"][i], expected) << "round " << i;
    }
}

// A call that needs the heavy permit twice over (a listing, with large
// arguments) answers, and so do the calls behind it, by either road. When
// the listing asked for the permit that its own large arguments held, it
// never answered, and neither did any file call or large call after it.
TEST_P(BridgeDeathTest, ALargeListingAndTheCallsAfterItAnswer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        fs::create_directories(places.app_data());
        std::ofstream(places.app_data() / "probe");
    }
    const std::string body = R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const pad = "x".repeat(70000);
const ok = (read) => ([how, value]) => [how, how === "ok" ? read(value) : value];
const sent = [
  call("plugin:fs|read_dir", {path: data, pad}).then(ok((entries) => entries.map((e) => e.name))),
  call("plugin:fs|exists", {path: data + "/probe"}),
  call("echo", {pad}).then(ok((echoed) => echoed.pad.length)),
  call("plugin:fs|read_dir", {path: data}).then(ok((entries) => entries.length)),
];
r.answers = await Promise.all(sent);
)";
    page_harness::PageOptions options{
        .facilities = std::vector{shell::facilities::fs()},
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["answers"], shell::Json::parse(R"([["ok", ["probe"]], ["ok", true], ["ok", 70000], ["ok", 1]])"));
}

// The launcher's access table, with `extra` commands granted to the
// window "main" as well.
std::shared_ptr<const shell::RuntimeAuthority> launcher_table_and(const std::vector<std::string>& extra) {
    shell::AccessTable table = manifest::access_table("https://publisher.test", "https://backup.test");
    for (const auto& command : extra)
        table.allowed[command] = {shell::Grant{.windows = {*shell::compile_glob("main")}}};
    return std::make_shared<const shell::RuntimeAuthority>(shell::make_runtime_authority({}, std::move(table)));
}

// A command answered in the page order that reads its arguments without a
// check, as a careless command would.
shell::Facility careless_facility() {
    shell::Facility careless = *shell::make_facility("careless");
    careless.commands.emplace("count", shell::Command(
                                           [](shell::App&, shell::Invocation& invocation) {
                                               invocation.resolver.resolve(invocation.payload.at("n").get<int>() + 1);
                                           },
                                           shell::Runs::InPageOrder));
    return careless;
}

// Arguments of a shape a command does not take, small and over 64 KiB,
// reject the call by either road, whether the command runs on the main
// thread or in the page order and whether it checks them or throws; the
// launcher answers the next call. A command that threw on the main thread,
// for arguments decoded holding the heavy permit, ended the launcher.
TEST_P(BridgeDeathTest, ArgumentsOfAWrongShapeRejectTheirCallAndTheLauncherGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::string body = R"(
const shapes = [[1], new Array(40000).fill(0), "text", {options: 5, text: 1, n: "x"}];
r.answers = {};
for (const command of ["plugin:menu|new", "plugin:tray|new", "text_size", "plugin:careless|count"]) {
  r.answers[command] = [];
  for (const args of shapes) {
    r.answers[command].push((await call(command, args))[0]);
    r.answers[command].push((await call(command, args))[1]);
    r.answers[command].push((await call("echo", {after: command}))[0]);
  }
}
r.counted = await call("plugin:careless|count", {n: 1});
)";
    page_harness::PageOptions options{
        .facilities = std::vector{careless_facility()},
        .authority = launcher_table_and({"plugin:careless|count"}),
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    const std::map<std::string, std::vector<std::string>> expected = {
        {"plugin:menu|new",
         {"invalid args `options` for command `plugin:menu|new`: invalid type: sequence, expected a map of arguments",
          "invalid args `options` for command `plugin:menu|new`: invalid type: sequence, expected a map of arguments",
          "invalid args `options` for command `plugin:menu|new`: invalid type: string \"text\", expected a map of "
          "arguments",
          "invalid args `options` for command `plugin:menu|new`: invalid type: integer `5`, expected a map"}},
        {"plugin:tray|new",
         {"invalid args `options` for command `plugin:tray|new`: invalid type: sequence, expected a map of arguments",
          "invalid args `options` for command `plugin:tray|new`: invalid type: sequence, expected a map of arguments",
          "invalid args `options` for command `plugin:tray|new`: invalid type: string \"text\", expected a map of "
          "arguments",
          "invalid args `options` for command `plugin:tray|new`: invalid type: integer `5`, expected a map"}},
        {"text_size",
         {"the command text_size failed: [json.exception.type_error.306] cannot use value() with array",
          "the command text_size failed: [json.exception.type_error.306] cannot use value() with array",
          "the command text_size failed: [json.exception.type_error.306] cannot use value() with string",
          "the command text_size failed: [json.exception.type_error.302] type must be string, but is number"}},
        {"plugin:careless|count",
         {"the command plugin:careless|count failed: [json.exception.type_error.304] cannot use at() with array",
          "the command plugin:careless|count failed: [json.exception.type_error.304] cannot use at() with array",
          "the command plugin:careless|count failed: [json.exception.type_error.304] cannot use at() with string",
          "the command plugin:careless|count failed: [json.exception.type_error.302] type must be number, but is "
          "string"}},
    };
    for (const auto& [command, texts] : expected) {
        SCOPED_TRACE(command);
        const shell::Json& answers = r["answers"][command];
        ASSERT_EQ(answers.size(), texts.size() * 3);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(answers[3 * i], "err");
            EXPECT_EQ(answers[3 * i + 1], texts[i]);
            EXPECT_EQ(answers[3 * i + 2], "ok");
        }
    }
    EXPECT_EQ(r["counted"], shell::Json::array({"ok", 2}));
}

// A call with a part over its limit is refused by either road with the
// same text, in its place: the page lane carries it whole rather than
// handing it to the scheme, where the calls sent after it by the lane
// overtook it (a file written after the file call that asked for it).
// Parts within their limits travel whole by either road.
TEST_P(BridgeDeathTest, ACallOverALimitIsRefusedInItsPlaceByEitherRoad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    fs::create_directories(places.app_data());
    const std::string body = R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const write = (name, pad) => call("plugin:fs|write_text_file", new TextEncoder().encode(name),
  {headers: {path: encodeURIComponent(data + "/" + name), pad: "x".repeat(pad)}});
r.answers = await Promise.all([
  write("w", 1100000),
  call("plugin:fs|exists", {path: data + "/w"}),
  write("v", 1000000),
  call("plugin:fs|exists", {path: data + "/v"}),
  call("plugin:fs|" + "x".repeat(5000), {}),
  call("plugin:fs|exists", {path: data + "/v"}),
]);
)";
    page_harness::PageOptions options{
        .facilities = std::vector{shell::facilities::fs()},
        .page_lane = GetParam(),
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["answers"], shell::Json::parse(R"([
        ["err", "the call's headers are too large: more than 1048576 bytes of JSON"], ["ok", false],
        ["ok", null], ["ok", true],
        ["err", "the command's name is too long: more than 4096 bytes"], ["ok", true]])"));
    EXPECT_FALSE(fs::exists(places.app_data() / "w"));
}

INSTANTIATE_TEST_SUITE_P(Roads, BridgeDeathTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PageLane" : "BridgeScheme"; });

// Every command of the shell's tables, sent arguments of a few shapes it
// does not take (small, and over 64 KiB), by either road, answers, and the launcher answers the next call: none
// ends it. Left out are the commands that end the process or close the
// window whatever their arguments (process exit and restart, the window's
// destroy). A rejection says why: none is left to the resolver dropped, and
// none comes from a command that threw on what it read.
class CommandTableDeathTest : public testing::TestWithParam<bool> {};

TEST_P(CommandTableDeathTest, NoCommandEndsTheLauncherOnArgumentsOfAWrongShape) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::set<std::string> by_design = {"plugin:process|exit", "plugin:process|restart", "plugin:window|destroy"};
    std::vector<shell::Facility> registered;
    std::vector<std::string> commands = {"extract_zip"};
    shell::AccessTable table;
    for (const auto& entry : shell::facilities::shell_facilities()) {
        shell::Facility facility = shell::facilities::build_facility(entry);
        for (const auto& [name, command] : facility.commands) {
            std::string full = "plugin:" + facility.name + "|" + name;
            table.allowed[full] = {shell::Grant{.windows = {*shell::compile_glob("main")}}};
            if (!by_design.contains(full)) commands.push_back(full);
        }
        if (!entry.built_in) registered.push_back(std::move(facility));
    }
    ASSERT_GT(commands.size(), 30u);
    const std::string body = "const COMMANDS = " + shell::Json(commands).dump() + ";\n" + R"(
const wrong = {path: 1, paths: 1, rid: "x", options: "x", message: 1, program: [], args: 1, onEvent: 5,
  handler: 5, event: 2, directory: "x", clientConfig: 1, key: 1, archivePath: 2, destDir: 2, kind: 3, text: 4,
  url: 6, id: [], items: 7, menu: 8, icon: 9, method: [], headers: 1, data: 2, title: 3, buttons: 4};
const shapes = [[1], new Array(40000).fill(0), "text", 7, null, wrong];
r.answers = {};
r.silent = [];
r.threw = [];
for (const command of COMMANDS) {
  const answers = await Promise.all(shapes.map((args) => call(command, args)));
  r.answers[command] = answers.map(([how]) => how);
  for (const [how, value] of answers) {
    if (how === "err" && value === "the command ended without a reply") r.silent.push(command);
    if (how === "err" && value.startsWith("the command " + command + " failed")) r.threw.push(value);
  }
  const after = await call("echo", {after: command});
  if (after[0] !== "ok") throw "after " + command + ": " + JSON.stringify(after);
}
)";
    page_harness::PageOptions options{
        .facilities = std::move(registered),
        .authority = std::make_shared<const shell::RuntimeAuthority>(
            shell::make_runtime_authority({}, std::move(table))),
        .page_lane = GetParam(),
        .commands = [&places](shell::Invocation& invocation) { return test_command(places, invocation); },
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["answers"].size(), commands.size());
    EXPECT_EQ(r["silent"], shell::Json::array());
    EXPECT_EQ(r["threw"], shell::Json::array()) << "commands that read their arguments without the shell's checks";
}

// By either road.
INSTANTIATE_TEST_SUITE_P(Roads, CommandTableDeathTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PageLane" : "BridgeScheme"; });

// The navigations that the window's view has decided on, for a page that
// waits for one: a frame whose navigation the view does not follow fires
// no event. The hook sees a navigation just before the view's own handler
// decides on it in the same emission, so a waiting call is answered from
// the main loop, after that decision.
struct NavigationWatch {
    std::set<std::string> decided;
    std::multimap<std::string, shell::Resolver> waiting;

    static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        if (WebKitPolicyDecisionType(g_value_get_enum(&values[2])) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        struct Decided {
            NavigationWatch* watch;
            std::string url;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer pending) {
                auto* decided = static_cast<Decided*>(pending);
                decided->watch->settle(decided->url);
                return G_SOURCE_REMOVE;
            },
            new Decided{static_cast<NavigationWatch*>(data),
                        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))},
            [](gpointer pending) { delete static_cast<Decided*>(pending); });
        return TRUE;
    }

    void settle(const std::string& url) {
        decided.insert(url);
        auto [first, last] = waiting.equal_range(url);
        for (auto it = first; it != last; ++it) it->second.resolve(nullptr);
        waiting.erase(first, last);
    }

    // "watch_navigations" starts watching; "navigation_decided" {url}
    // answers once the view has decided on a navigation to `url`.
    bool command(shell::Invocation& invocation) {
        if (invocation.command == "watch_navigations") {
            // The child lives as long as the page: the watch outlives the hook.
            g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, seen, this, nullptr);
            invocation.resolver.resolve(nullptr);
        } else if (invocation.command == "navigation_decided") {
            std::string url = invocation.payload.value("url", std::string());
            if (decided.contains(url)) invocation.resolver.resolve(nullptr);
            else waiting.emplace(std::move(url), std::move(invocation.resolver));
        } else {
            return false;
        }
        return true;
    }
};

// Only the bridge script's own calls run. Whatever else a page aims at the
// bridge scheme, naming a command in its path (a picture, a frame or a
// style sheet, which data from the publisher can hold, and a page's own
// requests with any method, with or without a made-up proof), is answered
// without running that command; the script's calls go on all the while.
// The script's proof stays out of the page's reach even when the page has
// replaced what a call goes through.
TEST(BridgeAdmissionDeathTest, RunsOnlyTheBridgeScriptsCalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::string body = R"(
const at = (name) => "halvet-ipc://localhost/" + name;
const status = (request) => request.then((response) => response.status, (error) => "failed: " + error);
// Resolves once the element has loaded or failed, as a picture or a style
// sheet does however long it takes.
const placed = (element) => new Promise((done) => {
  element.onload = () => done("loaded");
  element.onerror = () => done("error");
  document.body.appendChild(element);
});
const element = (tag, attributes) => Object.assign(document.createElement(tag), attributes);
// A frame's navigation is the view's to decide first, and one that the view
// does not follow fires no event: the frame is placed once the launcher
// tells that its view has decided. Any event of it is kept for the end.
await call("watch_navigations");
const frameEvents = [];
const framed = async (src) => {
  const frame = element("iframe", {src});
  frame.onload = () => frameEvents.push("loaded");
  frame.onerror = () => frameEvents.push("error");
  document.body.appendChild(frame);
  const decided = await call("navigation_decided", {url: frame.src});
  return decided[0] === "ok" ? "decided by the view" : decided;
};
const json = {"Content-Type": "application/json"};
const hostile = {
  get: () => status(fetch(at("mark:get"))),
  head: () => status(fetch(at("mark:head"), {method: "HEAD"})),
  put: () => status(fetch(at("mark:put"), {method: "PUT", body: "{}", headers: json})),
  postWithoutProof: () => status(fetch(at("mark:postWithoutProof"), {method: "POST", body: "{}", headers: json})),
  postWithWrongProof: () => status(fetch(at("mark:postWithWrongProof"),
    {method: "POST", body: "{}", headers: {...json, "X-Halvet-Proof": "0".repeat(64)}})),
  postWithEmptyProof: () => status(fetch(at("mark:postWithEmptyProof"),
    {method: "POST", body: "{}", headers: {...json, "X-Halvet-Proof": ""}})),
  postAsAForm: () => status(fetch(at("mark:postAsAForm"), {method: "POST", mode: "no-cors", body: "a=1"})),
  image: () => placed(element("img", {src: at("mark:image")})),
  frame: () => framed(at("mark:frame")),
  styleSheet: () => placed(element("link", {rel: "stylesheet", href: at("mark:styleSheet")})),
  // The harness's report ends the page's process, as an exit command would.
  imageEndingTheProcess: () => placed(element("img", {src: at("report")})),
};
r.hostile = {};
for (const [what, attempt] of Object.entries(hostile)) r.hostile[what] = await attempt();

// What a page can put in a call's way: its own fetch, Headers' methods, and
// getters and setters on Object.prototype for what fetch reads of its
// arguments and for the proof's header. None may meet the proof.
const seen = [];
const keep = (value) => { try { seen.push(typeof value === "string" ? value : JSON.stringify(value)); } catch (_) {} };
const pageFetch = window.fetch;
window.fetch = function (...args) { keep(args); keep(args[1] && args[1].headers); return pageFetch.apply(this, args); };
for (const name of ["set", "append"]) {
  const original = Headers.prototype[name];
  Headers.prototype[name] = function (...args) { keep(args); return original.apply(this, args); };
}
const traps = ["X-Halvet-Proof", "x-halvet-proof", "signal", "window", "mode", "credentials", "cache", "redirect",
  "referrer", "referrerPolicy", "integrity", "keepalive", "priority", "duplex"];
for (const name of traps) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    get() { keep(this); keep(this.headers); return undefined; },
    set(value) { keep(value); },
  });
}
r.real = await call("mark:real", {real: true});
for (const name of traps) delete Object.prototype[name];
for (const [name, value] of Object.entries(window)) if (typeof value === "string") keep(name + "=" + value);
for (const member of Object.values(H)) keep(String(member));
keep(document.documentElement.outerHTML);
const frame = await new Promise((done) => {
  const frame = element("iframe", {src: "/frame.html", onload: () => done(frame)});
  document.body.appendChild(frame);
});
r.frameHasBridge = !!frame.contentWindow.__HALVET__;
r.frameEvents = frameEvents;
r.leaked = await call("holds_proof", {texts: seen});
r.marks = await call("marks");
)";
    auto marks = std::make_shared<std::vector<std::string>>();
    auto navigations = std::make_shared<NavigationWatch>();
    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .page_lane = false,  // the script's calls take the bridge scheme too
        .commands =
            [&places, marks, navigations](shell::Invocation& invocation) {
                const std::string& name = invocation.command;
                if (navigations->command(invocation)) return true;
                if (name.starts_with("mark:")) {
                    marks->push_back(name);
                    // The proof is the bridge's own, no argument of a command.
                    if (invocation.headers.contains("x-halvet-proof"))
                        invocation.resolver.reject("the command was handed the proof");
                    else invocation.resolver.resolve(invocation.payload);
                } else if (name == "marks") {
                    invocation.resolver.resolve(*marks);
                } else if (name == "holds_proof") {
                    const std::string& proof = invocation.core->bridge_proof;
                    if (proof.empty()) {
                        invocation.resolver.reject("no proof was made");
                        return true;
                    }
                    bool held = false;
                    for (const auto& text : invocation.payload.value("texts", shell::Json::array()))
                        held = held || (text.is_string() && text.get<std::string>().find(proof) != std::string::npos);
                    invocation.resolver.resolve(held);
                } else {
                    return test_command(places, invocation);
                }
                return true;
            },
        // A page of the application's own for a frame.
        .files = [](std::string_view path) -> std::optional<std::string> {
            if (path == "/frame.html") return "<!doctype html><p>frame</p>";
            return std::nullopt;
        },
        .report_within_seconds = 120,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    ASSERT_TRUE(r.contains("marks")) << "a hostile request ended the page early: " << r;
    // Nothing but the script's own call ran.
    EXPECT_EQ(r["marks"], shell::Json::parse(R"(["ok", ["mark:real"]])")) << r["hostile"];
    EXPECT_EQ(r["real"], shell::Json::parse(R"(["ok", {"real": true}])"));
    // The page's own requests see why: the method, or the missing proof.
    const shell::Json& hostile = r["hostile"];
    for (const char* what : {"get", "head", "put"}) EXPECT_EQ(hostile[what], 405) << what;
    for (const char* what : {"postWithoutProof", "postWithWrongProof", "postWithEmptyProof"})
        EXPECT_EQ(hostile[what], 403) << what;
    EXPECT_EQ(hostile["image"], "error");
    EXPECT_EQ(hostile["styleSheet"], "error");
    EXPECT_EQ(hostile["frame"], "decided by the view");
    EXPECT_EQ(r["frameEvents"], shell::Json::array()) << "the view followed a frame to the bridge";
    EXPECT_EQ(r["leaked"], shell::Json::parse(R"(["ok", false])"));
    EXPECT_EQ(r["frameHasBridge"], false);
}

// A call the "held" command keeps until "release" answers all kept calls at
// once, in the order they came, so that their replies reach the page
// together.
struct HeldCall {
    shell::Resolver resolver;
    shell::Json payload;
    std::optional<std::string> raw_body;
};

// Byte i of a reply made from `seed`; the page makes the same.
std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + std::size_t(seed) + (i >> 8)) & 255);
    return bytes;
}

// A raw call gets its bytes back; the others what their arguments ask for.
void answer(HeldCall& call) {
    if (call.raw_body) return call.resolver.resolve_bytes(*call.raw_body);
    const shell::Json& args = call.payload;
    const int seed = args.value("seed", 0);
    const std::size_t size = args.value("size", std::size_t(0));
    const std::string kind = args.value("kind", "");
    if (kind == "bytes") return call.resolver.resolve_bytes(pattern(size, seed));
    if (kind == "fail") return call.resolver.reject("failed " + std::to_string(seed));
    call.resolver.resolve({{"seed", seed},
                           {"pad", args.value("pad", std::string()).size()},
                           {"text", std::string(size, char('a' + seed % 26))}});
}

// Replies that arrive together are read in one go by the page process and
// calls that leave together by the launcher: every reply settles in order
// and whole, whether it lies within one read, straddles two or is larger
// than one, and when the page's receiver sends a call or reloads the page
// while more replies wait behind the one it is given.
TEST(PageLaneDeathTest, BurstsOfRepliesSettleInOrderWhateverTheReceiverDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    // The first load's burst reloads the page from the receiver; the second
    // load's burst sends a call from it and reports. The sizes put heads and
    // bodies across the page process's 64 KiB reads: a 36-byte frame, then
    // one of 24 + 65466 bytes, leave the next head 10 bytes short of the
    // first read's end.
    const std::string body = R"(
const pattern = (size, seed) => new Uint8Array(size).map((_, i) => (i * 31 + seed + (i >> 8)) & 255);
const same = (a, b) => a.byteLength === b.byteLength && a.every((x, i) => x === b[i]);
const specs = [
  {kind: "text", size: 10}, {kind: "bytes", size: 65466}, {kind: "bytes", size: 5},
  {kind: "bytes", size: 300000}, {kind: "text", size: 70000}, {kind: "fail"}, {kind: "bytes", size: 0},
  {raw: 200003}, {kind: "text", size: 3, pad: 90000}, {kind: "bytes", size: (1 << 20) + 3},
  {raw: 7}, {kind: "text", size: 1},
].map((spec, seed) => ({...spec, seed}));
const expected = (spec) => spec.raw !== undefined ? ["ok", pattern(spec.raw, spec.seed)]
  : spec.kind === "bytes" ? ["ok", pattern(spec.size, spec.seed)]
  : spec.kind === "fail" ? ["err", "failed " + spec.seed]
  : ["ok", {pad: spec.pad || 0, seed: spec.seed, text: String.fromCharCode(97 + spec.seed % 26).repeat(spec.size)}];
const matches = (got, want) => got[0] === want[0] && (want[1] instanceof Uint8Array
  ? got[1] instanceof ArrayBuffer && same(new Uint8Array(got[1]), want[1])
  : JSON.stringify(got[1]) === JSON.stringify(want[1]));

// The bridge's receiver keeps each reply with a push; the hook runs inside
// it, while the page process is still taking replies out of what it read.
let hook = null, hooked = 0;
const push = Array.prototype.push;
Array.prototype.push = function (...items) {
  const item = items[0];
  if (hook && items.length === 1 && Array.isArray(item) && item.length === 4 && typeof item[0] === "number") {
    const run = hook;
    hook = null;
    hooked++;
    run();
  }
  return push.apply(this, items);
};

const burst = async () => {
  const settled = [];
  const answers = specs.map((spec, i) => (spec.raw !== undefined
    ? call("held", pattern(spec.raw, spec.seed))
    : call("held", {...spec, pad: "p".repeat(spec.pad || 0)})).then((got) => { settled.push(i); return got; }));
  const released = call("release");
  // The replies pile up in the socket while the page is busy.
  const until = performance.now() + 300;
  while (performance.now() < until) {}
  const got = await Promise.all(answers);
  return {released: await released, order: settled.join(), bad: specs.filter((spec, i) => !matches(got[i], expected(spec))).map((s) => s.seed)};
};

if (!sessionStorage.getItem("loaded")) {
  sessionStorage.setItem("loaded", "1");
  hook = () => location.reload();
  await burst();
  await new Promise(() => {});  // the reload ends this page
}
let inside;
hook = () => { inside = call("echo", {inside: true}); };
r.burst = await burst();
r.hooked = hooked;
r.inside = await inside;
r.after = await call("echo", {after: 1});
)";

    auto held = std::make_shared<std::vector<HeldCall>>();
    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .commands =
            [&places, held](shell::Invocation& invocation) {
                if (invocation.command == "held") {
                    held->push_back({std::move(invocation.resolver), invocation.payload, invocation.raw_body});
                } else if (invocation.command == "release") {
                    const std::size_t count = held->size();
                    for (HeldCall& call : *held) answer(call);
                    held->clear();
                    invocation.resolver.resolve(count);
                } else {
                    return test_command(places, invocation);
                }
                return true;
            },
        .report_within_seconds = 60,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["burst"]["released"], shell::Json::parse(R"(["ok",12])"));
    EXPECT_EQ(r["burst"]["order"], "0,1,2,3,4,5,6,7,8,9,10,11");
    EXPECT_EQ(r["burst"]["bad"], shell::Json::array()) << "the seeds of replies that came back wrong";
    EXPECT_EQ(r["hooked"], 1) << "the receiver no longer keeps replies with a push: the hook never ran";
    EXPECT_EQ(r["inside"], shell::Json::parse(R"(["ok",{"inside":true}])"));
    EXPECT_EQ(r["after"], shell::Json::parse(R"(["ok",{"after":1}])"));
    // Both loads' calls all went by the lane.
    EXPECT_EQ(r["lane_calls"], 2 * 13 + 3);
}

// The main thread runs the page's calls for it in the order they were sent,
// even when one of them carries arguments large enough to be decoded on the
// blocking pool meanwhile: a call may rely on the ones sent before it. Each
// call answers by itself, so a broken order shows in the recorded sequence
// rather than as a page that waits.
TEST(PageLaneDeathTest, MainThreadCallsRunInTheOrderSentBehindALargeOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    // Zeros are the slowest arguments to decode for their size: a pad of
    // 1 MiB of them keeps its call on the pool well after the small calls
    // behind it have arrived.
    const std::string body = R"(
const pad = new Array(1 << 19).fill(0);
const sent = [{n: 0}, {n: 1, pad}, {n: 2}, {n: 3}, {n: 4, pad}, {n: 5}, {n: 6}].map((args) => call("in_order", args));
r.answers = (await Promise.all(sent)).map(([outcome, value]) => outcome === "ok" ? value : outcome + ": " + value);
r.ran = await call("ran_in_order");
)";
    auto ran = std::make_shared<std::vector<int>>();
    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .commands =
            [&places, ran](shell::Invocation& invocation) {
                if (invocation.command == "in_order") {
                    ran->push_back(invocation.payload.value("n", -1));
                    invocation.resolver.resolve(ran->back());
                } else if (invocation.command == "ran_in_order") {
                    invocation.resolver.resolve(*ran);
                } else {
                    return test_command(places, invocation);
                }
                return true;
            },
        .report_within_seconds = 60,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["answers"], shell::Json::parse("[0, 1, 2, 3, 4, 5, 6]"));
    EXPECT_EQ(r["ran"], shell::Json::parse(R"(["ok", [0, 1, 2, 3, 4, 5, 6]])"))
        << "the order in which the main thread ran the calls sent as 0 to 6 (1 and 4 with the large arguments)";
    // All of them went by the lane, with the last and the report.
    EXPECT_EQ(r["lane_calls"], 7 + 2);
}

// A download hands the page one array per part and the page process makes
// its engine collect every few tens of megabytes, while the page is still
// holding some parts: those must come through whole.
TEST(PageLaneDeathTest, PartsThePageKeepsOutliveTheCollections) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const std::string body = R"(
const byte = (seed, i) => (i * 13 + seed + (i >> 10)) & 255;
const kept = [];
let dropped = 0;
for (let seed = 0; seed < 96; ++seed) {
  const part = new Uint8Array(await H.invoke("part", {seed}));
  if (seed % 8 === 0) kept.push([seed, part]);
  else dropped += part[part.length - 1] === byte(seed, part.length - 1) ? 1 : 0;
}
r.dropped = dropped;
r.bad = kept.filter(([seed, part]) => part.length !== (1 << 20) || !part.every((x, i) => x === byte(seed, i)))
  .map(([seed]) => seed);
)";
    page_harness::PageOptions options{
        .facilities = std::vector<shell::Facility>{},
        .commands =
            [&places](shell::Invocation& invocation) {
                if (invocation.command != "part") return test_command(places, invocation);
                const int seed = invocation.payload.value("seed", 0);
                std::string part(std::size_t{1} << 20, '\0');
                for (std::size_t i = 0; i < part.size(); ++i) part[i] = char((i * 13 + seed + (i >> 10)) & 255);
                invocation.resolver.resolve_bytes(std::move(part));
                return true;
            },
        .report_within_seconds = 60,
    };
    shell::Json r = report_of_page(places, body, std::move(options));
    if (r.is_null()) return;
    EXPECT_EQ(r["dropped"], 84);
    EXPECT_EQ(r["bad"], shell::Json::array()) << "the seeds of kept parts that changed";
}

// Both roads decode a call's body with one function; what the page sees of
// it is tested above, the cases that decide between its outcomes here.
TEST(CallDecoding, BodiesAndRejection) {
    struct Case {
        const char* what;
        std::string body;
        bool raw;
        shell::Json payload;
        std::optional<std::string> raw_body;
        const char* error;  // when the call is refused
    };
    const Case cases[] = {
        {"JSON arguments", R"({"a":[1,2]})", false, shell::Json{{"a", {1, 2}}}, {}, nullptr},
        {"no body", "", false, shell::Json::object(), {}, nullptr},
        {"bytes that are no JSON", "\xff{", true, shell::Json::object(), "\xff{", nullptr},
        {"empty bytes", "", true, shell::Json::object(), "", nullptr},
        {"broken JSON", "{\"a\":", false, {}, {}, "the command's arguments are not valid JSON"},
        {"arguments nested 400,000 levels deep",
         std::string(400'000, '[') + std::string(400'000, ']'),
         false,
         {},
         {},
         "the command's arguments are nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell::Invocation invocation{.resolver = shell::make_resolver([](shell::Reply) {})};
        auto decoded = shell::decode_body(c.body, c.raw, invocation);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(invocation.payload, c.payload);
        EXPECT_EQ(invocation.raw_body, c.raw_body);
    }
}

// A call is decided on as it arrives: one over a limit, one the page may
// not make, and one to no such command are refused there and then, without
// a turn, without waiting for the heavy permit (held here all the while) and
// without their arguments, which the road then need not read. A call that
// is taken runs in its turn, with its headers under lower-case names (of
// two that differ only in case, the later one counts).
TEST(PageCallArrival, RefusesBeforeItWaitsForAnything) {
    constexpr std::uint64_t kLarge = 14 << 20;
    shell::AccessTable table = manifest::access_table("https://publisher.test", "https://backup.test");
    shell::Grant main_window{.windows = {*shell::compile_glob("main")}};
    table.allowed["plugin:probe|headers"] = {main_window};
    auto core = std::make_shared<shell::AppCore>();
    core->manifest.authority = std::make_shared<const shell::RuntimeAuthority>(
        shell::make_runtime_authority({}, std::move(table)));
    core->facilities = shell::facilities::builtin_facilities();
    core->facilities.push_back(shell::facilities::fs());
    shell::Facility probe = *shell::make_facility("probe");
    probe.commands.emplace("headers", shell::Command(
                                          [](shell::App&, shell::Invocation& invocation) {
                                              invocation.resolver.resolve(shell::Json(invocation.headers));
                                          },
                                          shell::Runs::InPageOrder));
    core->facilities.push_back(std::move(probe));
    core->invoke_handler = [](shell::Invocation&) { return false; };
    core->native_names = halvet::is_native_command;
    auto window = std::make_shared<shell::WindowCalls>();
    window->address.set("halvet://localhost/");

    std::promise<shell::runtime::HeavyPermit> given;
    shell::runtime::spawn_heavy([&](shell::runtime::HeavyPermit permit) { given.set_value(std::move(permit)); });
    shell::runtime::HeavyPermit held = given.get_future().get();

    struct Case {
        const char* what;
        shell::CallHead head;
        const char* refusal;
    };
    auto named = [](std::string command, shell::CallSize size = {}) {
        size.command = command.size();
        return shell::CallHead{.command = std::move(command), .size = size};
    };
    const Case cases[] = {
        {"a command the page may not make", named("plugin:shell|open", {.body = kLarge}),
         "Command plugin:shell|open not allowed by ACL"},
        {"a granted command that does not exist", named("plugin:fs|copy_file", {.body = kLarge}),
         "Command plugin:fs|copy_file not found"},
        {"a native command that does not exist", named("no_such_command", {.body = kLarge}),
         "Command no_such_command not found"},
        {"a name too long", {.size = {.command = 4097}}, "the command's name is too long: more than 4096 bytes"},
        {"headers too large", named("plugin:fs|exists", {.headers = (1 << 20) + 1}),
         "the call's headers are too large: more than 1048576 bytes of JSON"},
        {"arguments too large", named("plugin:fs|exists", {.body = (16 << 20) + 1}),
         "the command's arguments are too large: more than 16777216 bytes of JSON"},
        {"bytes too large", named("plugin:fs|write_text_file", {.body = (std::uint64_t(1) << 31) + 1, .raw = true}),
         "the command's body is too large: more than 2147483648 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<shell::Reply> reply;
        shell::PageCall call(core, window, c.head,
                             shell::Invocation{.webview_label = "main",
                                               .resolver = shell::make_resolver(
                                                   [&reply](shell::Reply given) { reply = std::move(given); }),
                                               .core = core},
                             false);
        EXPECT_TRUE(call.answered());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, shell::Json(c.refusal).dump());
    }

    std::promise<shell::Reply> answered;
    shell::PageCall taken(
        core, window,
        shell::CallHead{.command = "plugin:probe|headers",
                        .headers = {{"X-Rid", "1"}, {"Content-Type", "text/plain"}, {"x-RID", "2"}},
                        .size = {.command = 20}},
        shell::Invocation{.webview_label = "main",
                          .resolver = shell::make_resolver([&](shell::Reply reply) { answered.set_value(reply); }),
                          .core = core},
        false);
    ASSERT_FALSE(taken.answered());
    std::move(taken).go_on_with("{}");
    auto reply = answered.get_future();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get().body, R"({"content-type":"text/plain","x-rid":"2"})");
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
