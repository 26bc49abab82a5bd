// What the page finds and gets from the shell besides files and windows:
// the application's version and icon, path joining, the system's names in
// the page, callbacks and channels (byte messages in order), and message
// dialogs answered while the window stays live.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "manifest/access_table.hpp"
#include "page_harness.hpp"
#include "shell/core/core.hpp"

namespace {

using namespace page_harness;

// The icon call answers a resource id as a number, and the next line hands that id back as `rid`,
// so the close must come after the icon call and depends on it succeeding; each answer is stored
// whole as ["ok", value] or ["err", message].
TEST(PageSideDeathTest, AppPathAndSystemValues) {
    // Under the threadsafe style the child runs the test binary again up to this test, so this
    // flag and prepare_places below run in both processes, and both reach the same directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    EXPECT_EXIT(run_page_in_child(places, R"(
r.version = await call("plugin:app|version");
r.icon = await call("plugin:app|default_window_icon");
r.closeIcon = await call("plugin:resources|close", {rid: r.icon[1]});
r.os = H.os;
r.otherDirectory = await call("plugin:path|resolve_directory", {directory: 3});
r.grantedButNotOffered = await call("plugin:app|name");
)"),
                testing::ExitedWithCode(0), "");

    // The child wrote report.json before exiting with 0; the parent reads it only after
    // EXPECT_EXIT has returned.
    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    // A report carrying "thrown" fails here and prints that value, before any of the single checks
    // run.
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["version"], Json::parse(R"(["ok","2.0.2"])"));
    ASSERT_EQ(r["icon"][0], "ok");
    EXPECT_TRUE(r["icon"][1].is_number_unsigned());
    EXPECT_EQ(r["closeIcon"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["os"]["platform"], "linux");
#if defined(__x86_64__)
    // The architecture name is checked only in x86_64 builds; on other machines only the platform
    // is compared.
    EXPECT_EQ(r["os"]["arch"], "x86_64");
#endif
    EXPECT_EQ(r["otherDirectory"][0], "err");
    // The failure is "not found", not the ACL message that
    // JoinsRefusedByTheTableAreRefusedInThePage expects, so the call passed the access table and
    // no facility answered it.
    EXPECT_EQ(r["grantedButNotOffered"], Json::parse(R"(["err","Command plugin:app|name not found"])"));
}

// The page answers joins by itself, by the launcher's rule: each answer
// must be the one that the shared cases give and that the launcher gives
// (asked in a page without the page lane, whose bridge takes every call to
// the launcher), and what the page cannot answer exactly goes to the
// launcher.
TEST(PageSideDeathTest, JoinsAnsweredInThePageAreTheLaunchers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // Each shared case holds "args" and, depending on the case, "joined" or "refused"; only the
    // args go to the page, and the results stay here and are matched by index.
    Json cases = Json::parse(std::ifstream(HALVET_SOURCE_DIR "/tests/shared/path_join_cases.json"))["cases"];
    Json table = Json::array();
    for (const auto& entry : cases) table.push_back(entry["args"]);
    // A lone surrogate cannot be written in the shared cases' JSON; the
    // launcher refuses it while decoding the call.
    const std::string with_table = "const table = " + table.dump() + ";\n" + R"(table.push({paths: ["/a", "\ud800x"]});
)";
    // The test's own "lane_calls" reads the core's page_lane_calls counter, which tells how many
    // calls went past the page to the launcher.
    PageOptions options{.commands = [](shell::Invocation& invocation) {
        if (invocation.command != "lane_calls") return false;
        invocation.resolver.resolve(invocation.core->page_lane_calls.load());
        return true;
    }};
    // Each "sent" is after − before − 1 because the second lane_calls call is itself counted: with
    // before 5, a join answered in the page gives after 6 and sent 0.
    EXPECT_EXIT(run_page_in_child(places, with_table + R"(
const laneCalls = async () => (await call("lane_calls"))[1];
await laneCalls();
r.inPage = [];
r.sent = [];
for (const args of table) {
  const before = await laneCalls();
  r.inPage.push(await call("plugin:path|join", args));
  r.sent.push((await laneCalls()) - before - 1);
}
)",
                                  std::move(options)),
                testing::ExitedWithCode(0), "");
    // This report must be read now, because the second child below writes report.json in the same
    // places.
    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];

    // Without the page lane, every join goes through the bridge scheme, so these answers are the
    // launcher's own.
    EXPECT_EXIT(run_page_in_child(places, with_table + R"(
r.byLauncher = [];
for (const args of table) r.byLauncher.push(await call("plugin:path|join", args));
)",
                                  PageOptions{.page_lane = false}),
                testing::ExitedWithCode(0), "");
    Json launcher = read_report(places);
    ASSERT_TRUE(launcher.is_object()) << launcher;
    ASSERT_FALSE(launcher.contains("thrown")) << launcher["thrown"];

    // The in-page answers must match the launcher's exactly, error messages included.
    EXPECT_EQ(r["inPage"], launcher["byLauncher"]);
    // The extra entry is the lone-surrogate case that the page pushed after the shared table.
    ASSERT_EQ(r["inPage"].size(), cases.size() + 1);
    ASSERT_EQ(r["sent"].size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& entry = cases[i];
        bool refused = entry.value("refused", false);
        // For refused cases only the "err" tag is checked; the message comparison comes from the
        // equality with the launcher above.
        if (refused) EXPECT_EQ(r["inPage"][i][0], "err") << entry;
        else EXPECT_EQ(r["inPage"][i], Json::array({"ok", entry["joined"]})) << entry;
        // The launcher counts the calls that reach it: those the page does
        // not answer, being refused or holding a text that travels escaped
        // (a control character).
        bool escaped = entry["args"].dump().find("\\u") != std::string::npos;
        EXPECT_EQ(r["sent"][i], refused || escaped ? 1 : 0) << entry;
    }
    // The surrogate case is refused by the page itself: "err" with nothing sent to the launcher.
    EXPECT_EQ(r["inPage"].back()[0], "err");
    EXPECT_EQ(r["sent"].back(), 0);
}

// Where the access table does not grant joins, the page process does not
// answer them either.
TEST(PageSideDeathTest, JoinsRefusedByTheTableAreRefusedInThePage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // The manifest's table is built for one site, and the join grant is removed, so only the
    // table's decision differs from the default run.
    shell::AccessTable table = manifest::access_table("https://example.test", "https://example.test");
    table.allowed.erase("plugin:path|join");
    PageOptions options{.authority = std::make_shared<const shell::RuntimeAuthority>(
                            shell::make_runtime_authority({}, std::move(table)))};
    EXPECT_EXIT(run_page_in_child(places, R"(
r.join = await call("plugin:path|join", {paths: ["/a", "b"]});
)",
                                  std::move(options)),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    // This is the ACL refusal text, which differs from the "not found" text of an ungranted
    // command.
    EXPECT_EQ(r["join"], Json::parse(R"(["err", "Command plugin:path|join not allowed by ACL"])"));
}

TEST(PageSideDeathTest, CallbacksAndChannelsKeepTheirOrderWithBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // A Channel serialises to a "__CHANNEL__:" text, which is how channel_echo finds it; byte
    // messages arrive as ArrayBuffers and are turned into arrays, and the page awaits "last"
    // before reading `got`.
    EXPECT_EXIT(run_page_in_child(places, R"(
const got = [];
let done;
const finished = new Promise((resolve) => done = resolve);
const channel = new H.Channel((message) => {
  got.push(message instanceof ArrayBuffer ? Array.from(new Uint8Array(message)) : message);
  if (message === "last") done();
});
r.serialised = JSON.stringify({onMessage: channel});
r.echo = await call("channel_echo", {onMessage: channel});
await finished;
r.got = got;
r.stale = await call("plugin:__halvet|fetch_channel_data", {key: 1});

const calls = [];
const once = H.transformCallback((message) => calls.push(["once", message]), true);
const many = H.transformCallback((message) => calls.push(["many", message]));
H.dispatch(once, 1); H.dispatch(once, 2); H.dispatch(many, 3); H.dispatch(many, 4);
H.unregisterCallback(many); H.dispatch(many, 5);
r.calls = calls;
r.distinct = once !== many;
r.frozen = (() => { try { H.invoke = null; } catch (_) {} return typeof H.invoke; })();
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_TRUE(std::string(r["serialised"]).starts_with("{\"onMessage\":\"__CHANNEL__:")) << r["serialised"];
    EXPECT_EQ(r["echo"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["got"], Json::parse(R"(["first",[0,1,2,255],"last"])"));
    EXPECT_EQ(r["stale"][0], "err");  // taken once
    // Trace: `once` takes 1 and then drops 2; `many` takes 3 and 4, and 5 is dropped after
    // unregisterCallback.
    EXPECT_EQ(r["calls"], Json::parse(R"([["once",1],["many",3],["many",4]])"));
    EXPECT_EQ(r["distinct"], true);
    // The assignment to H.invoke either throws or is ignored; either way typeof must still be
    // "function".
    EXPECT_EQ(r["frozen"], "function");
}

// Each `ask` starts the dialog call without awaiting it, then makes other calls, so the shell must
// keep answering while the dialog is open.
TEST(DialogFacilityDeathTest, MessageDialogsAnswerWhileTheWindowStaysLive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // GTK responses: -5 ok, -4 delete (Escape or the close box), -8 yes, -9 no.
    EXPECT_EXIT(run_page_in_child(places, R"(
const ask = async (args, response) => {
  const answer = call("plugin:dialog|message", args);
  // While the dialog is open, the page and the shell go on answering.
  const version = (await call("plugin:app|version"))[1];
  const shown = (await call("answer_dialog", {response}))[1];
  return {shown, answer: await answer, version};
};
r.yes = await ask({message: "Удалить «Игру»?", title: "Warning", kind: "warning", buttons: "YesNo"}, -8);
r.no = await ask({message: "Delete?", title: "Warning", kind: "warning", buttons: "YesNo"}, -9);
r.dismissed = await ask({message: "Delete?", buttons: "YesNo"}, -4);
r.notice = await ask({message: "Settings saved.", title: "OK", kind: "info"}, -5);
r.error = await ask({message: "100% <b>%s</b>", title: "Error", kind: "error"}, -4);
// Text that would take the window seconds to lay out is cut, on a
// character boundary, with an ellipsis.
r.long = await ask({message: "é".repeat(999) + "ж".repeat(200000), title: "т".repeat(300)}, -5);
r.lines = await ask({message: "line\n".repeat(1000)}, -5);
r.badKind = await call("plugin:dialog|message", {message: "x", kind: "question"});
r.noMessage = await call("plugin:dialog|message", {title: "x"});
r.leftOpen = (await call("answer_dialog", {response: -5}));
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // modalFor names the window "main" as the dialog's parent.
    EXPECT_EQ(r["yes"]["shown"], Json::parse(R"({"title":"Warning","text":"Удалить «Игру»?","kind":"warning",
                                                 "modalFor":"main"})"));
    EXPECT_EQ(r["yes"]["answer"], Json::parse(R"(["ok","Yes"])"));
    EXPECT_EQ(r["yes"]["version"], "2.0.2");
    EXPECT_EQ(r["no"]["answer"], Json::parse(R"(["ok","No"])"));
    // For a YesNo dialog, dismissing it with Escape or the close box (-4) answers "No".
    EXPECT_EQ(r["dismissed"]["answer"], Json::parse(R"(["ok","No"])"));
    // Without a title or kind, the dialog uses the application's name and "info".
    EXPECT_EQ(r["dismissed"]["shown"]["title"], "Tovrel Halvet");
    EXPECT_EQ(r["dismissed"]["shown"]["kind"], "info");
    EXPECT_EQ(r["notice"]["answer"], Json::parse(R"(["ok","Ok"])"));
    EXPECT_EQ(r["notice"]["shown"]["title"], "OK");
    // An Ok-only dialog answers "Ok" even when it is dismissed with -4.
    EXPECT_EQ(r["error"]["answer"], Json::parse(R"(["ok","Ok"])"));
    EXPECT_EQ(r["error"]["shown"]["text"], "100% <b>%s</b>");  // shown as written
    EXPECT_EQ(r["error"]["shown"]["kind"], "error");
    EXPECT_EQ(r["long"]["answer"], Json::parse(R"(["ok","Ok"])"));
    std::string cut;
    for (int i = 0; i < 999; ++i) cut += "é";
    // The cut counts characters, not bytes: 999 two-byte "é" and then one "ж" make the first 1000
    // characters, and "…" follows.
    EXPECT_EQ(r["long"]["shown"]["text"], cut + "ж…");
    std::string title;
    for (int i = 0; i < 200; ++i) title += "т";
    // The 300-character title is cut to 200 characters plus "…".
    EXPECT_EQ(r["long"]["shown"]["title"], title + "…");
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += i ? "\nline" : "line";
    // 1000 lines become the first 40, joined by line feeds; the 40th line's own line feed is
    // dropped before the "…".
    EXPECT_EQ(r["lines"]["shown"]["text"], lines + "…");
    EXPECT_EQ(r["lines"]["version"], "2.0.2");
    EXPECT_EQ(r["badKind"][0], "err");
    EXPECT_EQ(r["noMessage"][0], "err");
    // Every earlier dialog has been answered, so none is left open and the hook reports "no
    // dialog".
    EXPECT_EQ(r["leftOpen"], Json::parse(R"(["err","no dialog"])"));
}

}  // namespace
