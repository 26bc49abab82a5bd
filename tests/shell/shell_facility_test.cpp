// The shell facility with real programs: execute's exit status, signal and
// output, arguments passed as given, the scope's rules for programs,
// arguments, environment and working folder; and, from a real page with the
// launcher's access table, spawn's events on its channel (in batches, in
// order, and within a bounded backlog for a game that writes without pause)
// and the chmod of an install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../support/facility_call.hpp"
#include "page_harness.hpp"
#include "shell/facilities.hpp"

namespace {

using namespace test_support;
using Json = nlohmann::json;

class ShellFacility : public testing::Test {
protected:
    Answer execute(Json args, shell::CommandScope scope, Json options = Json::object(), std::string program = "sh") {
        return call(app, shell_facility,
                    {"execute",
                     {{"program", program}, {"args", std::move(args)}, {"options", std::move(options)}},
                     std::move(scope)});
    }
    static shell::CommandScope sh(Json args_rule = true) {
        return allowing({Json{{"name", "sh"}, {"cmd", "/bin/sh"}, {"args", std::move(args_rule)}, {"sidecar", false}}});
    }

    std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
    shell::App app{core};
    shell::Facility shell_facility = shell::facilities::shell();
};

TEST_F(ShellFacility, ExecuteReportsExitOutputAndSignal) {
    Answer done = execute({"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"}, sh());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value(), (Json{{"code", 3}, {"signal", nullptr}, {"stdout", "out\n"}, {"stderr", "err"}}));

    done = execute({"-c", "kill -TERM $$"}, sh());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value()["code"], nullptr);
    EXPECT_EQ(done.value()["signal"], 15);

    // Output that is not UTF-8 arrives with replacement characters.
    done = execute({"-c", "printf 'a\\377b'"}, sh());
    EXPECT_EQ(done.value()["stdout"],
              "a\xef\xbf\xbd"
              "b");
}

TEST_F(ShellFacility, PassesArgumentsAsGivenWithWorkingDirectoryAndEnvironment) {
    // The page's arguments reach the program one by one, untouched by any
    // shell: spaces, quotes and dollar signs stay as they are.
    Answer done = execute({"-c", "printf '%s|' \"$@\"", "name", "a b", "\"q\"", "$HOME", "", "*"}, sh());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value()["stdout"], "a b|\"q\"|$HOME||*|");

    done = execute({"-c", "pwd; printf '%s' \"$HALVET_TEST_VALUE\""}, sh(),
                   {{"cwd", "/usr"}, {"env", {{"HALVET_TEST_VALUE", "v 1"}}}});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value()["stdout"], "/usr\nv 1");
}

TEST_F(ShellFacility, RefusesWhatTheScopeDoesNotAllow) {
    const std::string refused = "program not allowed on the configured shell scope: ";
    struct Case {
        const char* what;
        std::string program;
        Json args;
        shell::CommandScope scope;
    } cases[] = {
        {"unknown name", "bash", Json::array(), sh()},
        {"the command instead of the name", "/bin/sh", Json::array(), sh()},
        {"arguments where none are allowed", "sh", {"-c", "true"}, sh(false)},
        {"arguments where the entry says nothing",
         "sh",
         {"-c", "true"},
         allowing({Json{{"name", "sh"}, {"cmd", "/bin/sh"}}})},
        {"an argument that differs from the fixed one", "sh", {"-c", "true"}, sh({"-c", "false"})},
        {"an argument that fails its validator", "sh", {"-c", "rm -rf x"}, sh({"-c", {{"validator", "^echo .*$"}}})},
        {"more arguments than the entry lists", "sh", {"-c", "true", "x"}, sh({"-c", "true"})},
        // A path rule names a directory of the data directory, nothing else.
        {"a path rule outside the data directory", "sh", {"/bin/true"}, sh({{{"beneath", "/bin"}}})},
        {"a path rule that climbs out", "sh", {"/bin/true"}, sh({{{"beneath", "$APPDATA/../../../../../bin"}}})},
        {"a path rule that is no text", "sh", {"/bin/true"}, sh({{{"beneath", 1}}})},
        {"a bundled program", "sh", Json::array(),
         allowing({Json{{"name", "sh"}, {"cmd", "/bin/sh"}, {"args", true}, {"sidecar", true}}})},
        {"a denied name",
         "sh",
         Json::array(),
         {{Json{{"name", "sh"}, {"cmd", "/bin/sh"}, {"args", true}}}, {Json{{"name", "sh"}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execute(c.args, c.scope, Json::object(), c.program).error(), refused + c.program) << c.what;
        Answer spawned = call(
            app, shell_facility,
            {"spawn", {{"program", c.program}, {"args", c.args}, {"onEvent", "__CHANNEL__:1"}}, c.scope});
        EXPECT_EQ(spawned.error(), refused + c.program) << c.what;
    }

    // What the entry lists is allowed.
    EXPECT_TRUE(execute({"-c", "echo hi"}, sh({"-c", {{"validator", "^echo .*$"}}})).ok());

    EXPECT_EQ(call(app, shell_facility, {"execute", {{"args", Json::array()}}, sh()}).error(),
              "invalid args `program` for command `plugin:shell|execute`: command plugin:shell|execute missing "
              "required key program");
    EXPECT_EQ(execute({1, 2}, sh()).error(),
              "invalid args `args` for command `plugin:shell|execute`: expected a "
              "list of texts");
    EXPECT_EQ(
        execute(Json::array(), allowing({Json{{"name", "sh"}, {"cmd", "/nonexistent/sh"}, {"args", true}}})).error(),
        "No such file or directory (os error 2)");
}

// An entry that fixes its arguments fixes what runs: the page gives it no
// environment (LD_PRELOAD of a library it wrote) and no working folder, and
// such a call is refused before anything starts. Calls without them, as the
// launcher makes, run.
TEST_F(ShellFacility, AProgramWithFixedArgumentsTakesNoEnvironmentOrWorkingFolder) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "halvet-shell-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const fs::path root = pattern;
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{root};
    const fs::path marker = root / "ran", script = root / "mark.sh";
    const std::string mark = "echo ran >> '" + marker.string() + "'";
    std::ofstream(script) << "#!/bin/sh\n" << mark << "\n";
    fs::permissions(script, fs::perms(0755));
    const std::string refused = "the shell scope of mark lets the page set no environment or working folder";
    struct Rule {
        const char* what;
        Json entry;
    } rules[] = {
        {"a list", {{"name", "mark"}, {"cmd", "/bin/sh"}, {"args", {"-c", mark}}}},
        {"false", {{"name", "mark"}, {"cmd", script.string()}, {"args", false}}},
        {"none", {{"name", "mark"}, {"cmd", script.string()}}},
    };
    auto args_of = [&](const Rule& rule) {
        return rule.entry.contains("args") && rule.entry["args"].is_array() ? rule.entry["args"] : Json::array();
    };
    const Json steered[] = {
        {{"env", {{"LD_PRELOAD", (root / "page.so").string()}}}},
        {{"cwd", "/tmp"}},
        {{"env", {{"HALVET_TEST_VALUE", "1"}}}, {"cwd", "/tmp"}},
        {{"env", Json::object()}},
        {{"env", Json::object()}, {"cwd", nullptr}},
        {{"cwd", ""}},
    };
    for (const auto& rule : rules) {
        for (const auto& options : steered) {
            Call call{"execute",
                      {{"program", "mark"}, {"args", args_of(rule)}, {"options", options}},
                      allowing({rule.entry})};
            EXPECT_EQ(test_support::call(app, shell_facility, call).error(), refused) << rule.what << " " << options;
            call.command = "spawn";
            call.payload["onEvent"] = "__CHANNEL__:1";
            EXPECT_EQ(test_support::call(app, shell_facility, call).error(), refused) << rule.what << " " << options;
        }
    }
    EXPECT_FALSE(fs::exists(marker));

    // Absent, null or empty options, as the interface sends them.
    const std::optional<Json> plain[] = {std::nullopt, Json(nullptr), Json::object(), Json{{"env", nullptr}},
                                         Json{{"cwd", nullptr}, {"env", nullptr}}};
    int runs = 0;
    for (const auto& rule : rules) {
        for (const auto& options : plain) {
            Json payload{{"program", "mark"}, {"args", args_of(rule)}};
            if (options) payload["options"] = *options;
            Answer done = test_support::call(app, shell_facility, {"execute", payload, allowing({rule.entry})});
            ASSERT_TRUE(done.ok()) << rule.what << " " << payload << ": " << done.error();
            EXPECT_EQ(done.value()["code"], 0);
            ++runs;
        }
    }
    std::ifstream in(marker);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, runs);
}

// The page's helper that starts a program and follows it on its channel.
constexpr const char* kRunInPage = R"(
const run = async (program, args) => {
  const events = [];
  let ended;
  const terminated = new Promise((resolve) => { ended = resolve; });
  const onEvent = new H.Channel((message) => {
    events.push(message);
    if (message.event === "Terminated") ended();
  });
  try {
    const pid = await H.invoke("plugin:shell|spawn", {program, args, options: {}, onEvent});
    await terminated;
    return {pid, events};
  } catch (e) {
    return {error: e};
  }
};
const game = (path) => run("run-unix", ["-c", 'exec "$0"', path]);
)";

void write_script(const std::filesystem::path& path, const std::string& body, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, mode);
}

// spawn as the launcher starts a game: its output lines and its end arrive
// on the page's channel; execute as the install marks a program executable.
TEST(ShellFacilityPageDeathTest, SpawnReportsOnItsChannelAndExecuteRunsChmod) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const auto games = places.app_data() / "games";
    const std::string program = (games / "g1" / "my game").string();
    write_script(program, "echo started", std::filesystem::perms(0644));
    write_script(games / "chatty", "echo one; echo two >&2; echo three; printf tail; exit 4",
                 std::filesystem::perms(0755));
    write_script(games / "pipe", "grep SigIgn /proc/self/status", std::filesystem::perms(0755));
    EXPECT_EXIT(page_harness::run_page_in_child(places,
                                                std::string(kRunInPage) + R"(
const games = ")" + games.string() + R"(";
r.chmod = await call("plugin:shell|execute", {program: "chmod", args: ["+x", ")" +
                                                    program + R"("], options: {}});
r.game = await game(")" + program + R"(");
r.output = await game(games + "/chatty");
r.pipe = await game(games + "/pipe");
r.chmodSpawn = await call("plugin:shell|spawn", {program: "chmod", args: [], options: {}, onEvent: new H.Channel()});
r.unixExecute = await call("plugin:shell|execute", {program: "run-unix", args: ["-c", "true"], options: {}});
r.shSpawn = await call("plugin:shell|spawn", {program: "sh", args: [], options: {}, onEvent: new H.Channel()});
)",
                                                page_harness::launcher_facilities("https://127.0.0.1:9")),
                testing::ExitedWithCode(0), "");

    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["chmod"], Json::parse(R"(["ok",{"code":0,"signal":null,"stdout":"","stderr":""}])"));
    EXPECT_TRUE(std::filesystem::status(program).permissions() == std::filesystem::perms(0755));

    EXPECT_GT(r["game"]["pid"].get<int>(), 0) << r["game"];
    EXPECT_EQ(r["game"]["events"], Json::parse(R"([{"event":"Stdout","payload":"started"},
        {"event":"Terminated","payload":{"code":0,"signal":null}}])"));

    // Each stream keeps its order; the two may interleave.
    Json stdout_lines = Json::array(), stderr_lines = Json::array();
    for (const auto& event : r["output"]["events"]) {
        if (event["event"] == "Stdout") stdout_lines.push_back(event["payload"]);
        if (event["event"] == "Stderr") stderr_lines.push_back(event["payload"]);
    }
    EXPECT_EQ(stdout_lines, Json::parse(R"(["one","three","tail"])"));
    EXPECT_EQ(stderr_lines, Json::parse(R"(["two"])"));
    EXPECT_EQ(r["output"]["events"].back(),
              Json::parse(R"({"event":"Terminated","payload":{"code":4,"signal":null}})"));

    // A started game ignores SIGPIPE (13), so that it survives the launcher
    // that read its output.
    std::string ignored = r["pipe"]["events"][0]["payload"].get<std::string>();
    auto mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(mask & (1ull << (13 - 1))) << ignored;

    const std::string refused = "program not allowed on the configured shell scope: ";
    EXPECT_EQ(r["chmodSpawn"], Json::array({"err", refused + "chmod"}));
    EXPECT_EQ(r["unixExecute"], Json::array({"err", refused + "run-unix"}));
    EXPECT_EQ(r["shSpawn"], Json::array({"err", refused + "sh"}));
}

// A launcher started with SIGCHLD ignored (its parent's choice, which a
// program inherits) cannot learn how a program ended: the channel says so,
// and still ends with "Terminated", the message that lets the page go of it.
TEST(ShellFacilityPageDeathTest, TheChannelEndsWithTerminatedWhenTheEndCannotBeLearned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const auto program = places.app_data() / "games" / "quiet";
    write_script(program, "echo started", std::filesystem::perms(0755));
    auto run = [&] {
        std::signal(SIGCHLD, SIG_IGN);
        page_harness::run_page_in_child(places,
                                        std::string(kRunInPage) + "r.game = await game(\"" + program.string() + "\");",
                                        page_harness::launcher_facilities("https://127.0.0.1:9"));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["game"]["events"], Json::parse(R"json([{"event":"Stdout","payload":"started"},
        {"event":"Error","payload":"No child processes (os error 10)"},
        {"event":"Terminated","payload":{"code":null,"signal":null}}])json"));
}

// The lines of a program that writes much at once: every one arrives once,
// in order on its stream, in the shape of a single message, then
// Terminated; and they come in few script runs, not one each.
TEST(ShellFacilityPageDeathTest, SpawnHandsOutputOverInBatchesInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const auto games = places.app_data() / "games";
    constexpr int kLines = 5000;
    // Both streams at once, a line longer than a message may be, and a last
    // line without its line feed.
    write_script(games / "both",
                 "seq -f 'out %g' " + std::to_string(kLines) + " & seq -f 'err %g' " + std::to_string(kLines) +
                     " >&2; wait; printf '%070000d\\n' 0; printf tail >&2",
                 std::filesystem::perms(0755));
    EXPECT_EXIT(page_harness::run_page_in_child(places,
                                                R"(
const events = [];
let runs = 0, inRun = false, ended;
const terminated = new Promise((resolve) => { ended = resolve; });
// Messages of one script run arrive before its microtasks run.
const onEvent = new H.Channel((message) => {
  if (!inRun) {
    inRun = true;
    runs++;
    queueMicrotask(() => { inRun = false; });
  }
  events.push(message);
  if (message.event === "Terminated") ended();
});
await H.invoke("plugin:shell|spawn", {program: "run-unix", args: ["-c", 'exec "$0"', ")" +
                                                    (games / "both").string() + R"("], options: {}, onEvent});
await terminated;
await new Promise((resolve) => setTimeout(resolve, 200));
r.events = events;
r.runs = runs;
)",
                                                page_harness::launcher_facilities("https://127.0.0.1:9")),
                testing::ExitedWithCode(0), "");

    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    Json expected_out = Json::array(), expected_err = Json::array();
    for (int i = 1; i <= kLines; ++i) {
        expected_out.push_back("out " + std::to_string(i));
        expected_err.push_back("err " + std::to_string(i));
    }
    expected_out.push_back(std::string(64 << 10, '0'));
    expected_out.push_back(std::string(70000 - (64 << 10), '0'));
    expected_err.push_back("tail");

    const Json& events = r["events"];
    ASSERT_FALSE(events.empty());
    Json out = Json::array(), err = Json::array();
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const Json& event = events[i];
        ASSERT_EQ(event.size(), 2u) << event;
        ASSERT_TRUE(event["payload"].is_string()) << event;
        if (event["event"] == "Stdout") out.push_back(event["payload"]);
        else if (event["event"] == "Stderr") err.push_back(event["payload"]);
        else ADD_FAILURE() << "before the end: " << event;
    }
    EXPECT_TRUE(out == expected_out) << out.size() << " lines on standard output";
    EXPECT_TRUE(err == expected_err) << err.size() << " lines on standard error";
    EXPECT_EQ(events.back(), Json::parse(R"({"event":"Terminated","payload":{"code":0,"signal":null}})"));
    // A run per line would make over ten thousand.
    EXPECT_LT(r["runs"].get<int>(), 2 * kLines / 10) << r["runs"];
}

// The launcher's peak resident memory above what it was when the page asked
// for the baseline; a child whose memory grows past `limit_kib` meanwhile
// ends at once with 5, so that a fault shows as a failure, not as a machine
// out of memory.
struct MemoryGuard {
    long limit_kib;
    std::atomic<long> baseline{0}, peak{0};

    static long resident_kib() {
        std::ifstream statm("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
    void start() {
        baseline = peak = resident_kib();
        std::thread([this] {
            for (;;) {
                long now = resident_kib();
                if (now > peak) peak = now;
                if (now - baseline > limit_kib) {
                    std::fprintf(stderr, "resident memory grew by %ld KiB\n", now - baseline);
                    std::_Exit(5);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }).detach();
    }
    // "memory_baseline" starts the guard; "memory_growth" answers the peak
    // growth so far in KiB.
    bool command(shell::Invocation& invocation) {
        if (invocation.command == "memory_baseline") start();
        else if (invocation.command == "memory_growth") {
            invocation.resolver.resolve(peak - baseline);
            return true;
        } else return false;
        invocation.resolver.resolve(nullptr);
        return true;
    }
};

// A game that writes far more than the page runs, while the page is stuck:
// the game is never held up (the page stays stuck until the game has
// ended, so a launcher that held the game up would never report), the
// launcher's memory stays flat, and once the page runs again it gets whole
// lines in order, then Terminated.
TEST(ShellFacilityPageDeathTest, AChattyGameIsNeverHeldUpByASlowPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const auto games = places.app_data() / "games";
    const auto finished = places.root / "finished";
    constexpr long kLines = 2'800'000;  // 67 MB
    write_script(games / "chatty",
                 "yes 'a line of a chatty game' | head -n " + std::to_string(kLines) + "; date +%s%3N > '" +
                     finished.string() + ".new' && mv '" + finished.string() + ".new' '" + finished.string() + "'",
                 std::filesystem::perms(0755));
    EXPECT_EXIT(
        {
            static MemoryGuard guard{.limit_kib = 96 << 10};
            page_harness::PageOptions options = page_harness::launcher_facilities("https://127.0.0.1:9");
            options.commands = [](shell::Invocation& invocation) { return guard.command(invocation); };
            // Whether the game has ended, for a page that cannot wait for
            // an answer: it asks by synchronous requests for this file.
            options.files = [finished](std::string_view path) -> std::optional<std::string> {
                if (path != "/game-ended") return std::nullopt;
                return std::filesystem::exists(finished) ? "yes" : "no";
            };
            // How long the game takes depends on the machine's load; only
            // a hang fails here.
            options.report_within_seconds = 240;
            page_harness::run_page_in_child(places,
                                            R"(
let stuckUntil = 0, asked = 0, lines = 0, ended;
const gameEnded = () => {
  const request = new XMLHttpRequest();
  request.open("GET", "/game-ended?" + asked++, false);
  request.send();
  return request.responseText === "yes";
};
const terminated = new Promise((resolve) => { ended = resolve; });
const onEvent = new H.Channel((message) => {
  if (!stuckUntil) {
    // The page is stuck on the first line until the game has ended.
    while (!gameEnded()) {
      const until = performance.now() + 20;
      while (performance.now() < until);
    }
    stuckUntil = Date.now();
  }
  if (message.event === "Stdout") {
    lines++;
    if (message.payload !== "a line of a chatty game") r.odd = message;
  } else {
    r.last = message;
    ended();
  }
});
await H.invoke("memory_baseline");
await H.invoke("plugin:shell|spawn", {program: "run-unix", args: ["-c", 'exec "$0"', ")" +
                                                (games / "chatty").string() + R"("], options: {}, onEvent});
await terminated;
r.stuckUntil = stuckUntil;
r.asked = asked;
r.lines = lines;
r.growthKib = await H.invoke("memory_growth");
)",
                                            std::move(options));
        },
        testing::ExitedWithCode(0), "");

    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << "the page did not report (a game held up by the stuck page never ends)";
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_FALSE(r.contains("odd")) << r["odd"];
    EXPECT_EQ(r["last"], Json::parse(R"({"event":"Terminated","payload":{"code":0,"signal":null}})"));
    // The page's question reached the launcher, whose answer was the game's
    // own mark.
    long long finished_ms = 0;
    std::ifstream(finished) >> finished_ms;
    EXPECT_GT(finished_ms, 0);
    EXPECT_LE(finished_ms, r["stuckUntil"].get<long long>()) << "the page ran again before the game ended";
    // Lines beyond the backlog were dropped, not kept.
    EXPECT_GT(r["lines"].get<long>(), 0);
    EXPECT_LT(r["lines"].get<long>(), kLines);
    std::printf("delivered %ld of %ld lines; the page asked %ld times; memory grew by %ld KiB\n",
                r["lines"].get<long>(), kLines, r["asked"].get<long>(), r["growthKib"].get<long>());
}

// A script in the page tries to run a command of its own, or a program or a
// chmod outside where the launcher's entries point: each is refused before
// anything starts, and nothing outside changes. A game reached through a
// link inside the games folder starts as the file the link leads to.
TEST(ShellFacilityPageDeathTest, ThePageRunsNothingButGamesAndChmodsNothingOutside) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    namespace fs = std::filesystem;
    const fs::path data = places.app_data(), games = data / "games", outside = places.root / "outside";
    const fs::path ran = places.root / "ran";
    // Every program that must not start leaves a mark when it does.
    const std::string mark = "echo \"$0\" >> '" + ran.string() + "'";
    write_script(games / "g1" / "run.sh", "echo \"$0\"", fs::perms(0755));
    write_script(data / "beside-games.sh", mark, fs::perms(0755));
    write_script(outside / "evil.sh", mark, fs::perms(0755));
    std::ofstream(outside / "secret.txt") << "secret";
    fs::permissions(outside / "secret.txt", fs::perms(0640));
    std::error_code made;  // the child finds them made
    fs::create_symlink(outside / "evil.sh", games / "link-out", made);
    fs::create_directory_symlink(outside, games / "dir-out", made);
    fs::create_directory_symlink("..", games / "up", made);
    fs::create_symlink(outside / "secret.txt", data / "secret-link", made);
    fs::create_symlink("g1/run.sh", games / "link-in", made);

    EXPECT_EXIT(page_harness::run_page_in_child(places,
                                                std::string(kRunInPage) + R"(
const data = ")" + data.string() + R"(", games = data + "/games", outside = ")" +
                                                    outside.string() + R"(";
const start = 'exec "$0"';
const unix = {
  script: ["-c", "id -un; echo pwned > \"$HOME/marker\""],
  otherScript: ["-c", start + "; touch \"$HOME/marker\"", games + "/g1/run.sh"],
  extraArgument: ["-c", start, games + "/g1/run.sh", "--extra"],
  missingPath: ["-c", start],
  outsideGames: ["-c", start, data + "/beside-games.sh"],
  outsideData: ["-c", start, outside + "/evil.sh"],
  dotDot: ["-c", start, games + "/../beside-games.sh"],
  dotDotBack: ["-c", start, games + "/../games/g1/run.sh"],
  linkOut: ["-c", start, games + "/link-out"],
  folderLinkOut: ["-c", start, games + "/dir-out/evil.sh"],
  upLink: ["-c", start, games + "/up/beside-games.sh"],
  relative: ["-c", start, "games/g1/run.sh"],
  missingFile: ["-c", start, games + "/g1/none.sh"],
  nul: ["-c", start, games + "/g1/run.sh\u0000x"],
};
const chmod = {
  modeOfItsOwn: ["600", outside + "/secret.txt"],
  otherMode: ["600", data + "/beside-games.sh"],
  outsideData: ["+x", outside + "/secret.txt"],
  dotDot: ["+x", data + "/../outside/secret.txt"],
  linkOut: ["+x", data + "/secret-link"],
  extraArgument: ["+x", data + "/beside-games.sh", outside + "/secret.txt"],
  option: ["+x", "--reference=" + outside + "/secret.txt", data + "/beside-games.sh"],
};
r.unix = {};
for (const [name, args] of Object.entries(unix))
  r.unix[name] = await call("plugin:shell|spawn", {program: "run-unix", args, options: {}, onEvent: new H.Channel()});
r.chmod = {};
for (const [name, args] of Object.entries(chmod))
  r.chmod[name] = await call("plugin:shell|execute", {program: "chmod", args, options: {}});
r.windows = await call("plugin:shell|spawn", {program: "run-windows", args: ["/c", "del", "x"], options: {},
                                              onEvent: new H.Channel()});
r.linkIn = await game(games + "/link-in");
)",
                                                page_harness::launcher_facilities("https://127.0.0.1:9")),
                testing::ExitedWithCode(0), "");

    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    const std::string refused = "program not allowed on the configured shell scope: ";
    for (const auto& [name, answer] : r["unix"].items())
        EXPECT_EQ(answer, Json::array({"err", refused + "run-unix"})) << name;
    for (const auto& [name, answer] : r["chmod"].items())
        EXPECT_EQ(answer, Json::array({"err", refused + "chmod"})) << name;
    EXPECT_EQ(r["windows"], Json::array({"err", refused + "run-windows"}));

    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(places.root / "marker"));
    EXPECT_FALSE(fs::exists(places.root / "home" / "marker"));
    EXPECT_TRUE(fs::status(outside / "secret.txt").permissions() == fs::perms(0640));
    EXPECT_TRUE(fs::status(data / "beside-games.sh").permissions() == fs::perms(0755));

    EXPECT_EQ(r["linkIn"]["events"],
              Json::array({{{"event", "Stdout"}, {"payload", fs::canonical(games / "g1" / "run.sh").string()}},
                           {{"event", "Terminated"}, {"payload", {{"code", 0}, {"signal", nullptr}}}}}))
        << r["linkIn"];
}

}  // namespace
