// The access authority's own rules, on tables made here: remote grants,
// webview patterns, denied and guarded commands, label globs and path
// patterns.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "shell/logic/authority.hpp"
#include "shell/logic/scope.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;

// Each case names a command and a caller; the expected outcome comes only from whether
// decide_access returns a value, and the returned scope is checked once, after the loop.
TEST(AccessDecision, RemoteGrantsWebviewPatternsDeniedCommandsAndGuardedNativeCommands) {
    auto glob = [](const char* text) { return *shell::compile_glob(text); };
    shell::AccessTable table;
    // The same window and page are allowed under app/ and refused on another path; a local caller
    // is refused even with a matching page, because this grant sets local to false.
    table.allowed["plugin:x|remote"] = {shell::Grant{
        .windows = {glob("main")}, .origin = {.local = false, .remote_url_pattern = "https://site.test/app/*"}}};
    // No window patterns, only a webview one: webview panel-2 in window main is let in, but window
    // panel-2 with webview main is refused, so the webview label decides. Its scope index 1
    // selects command_scopes[1].
    table.allowed["plugin:x|webview"] = {shell::Grant{.windows = {}, .webviews = {glob("panel-*")}, .scope = 1}};
    table.allowed["plugin:x|denied"] = {shell::Grant{.windows = {glob("*")}}};
    // The case from window main and webview main is expected to be refused although this denied
    // pattern names only other and the allowed one matches everything.
    table.denied["plugin:x|denied"] = {shell::Grant{.windows = {glob("other")}}};
    // A command without the plugin: prefix needs its own listed grant; unlisted_native, with no
    // entry, is refused.
    table.allowed["native"] = {shell::Grant{.windows = {glob("main")}}};
    table.command_scopes[1] = shell::Scope{.allow = {Json{{"a", 1}}}, .deny = {Json{{"b", 2}}}};
    // Keyed by the plugin name between "plugin:" and "|", so these entries join the webview
    // command's result in addition to its own scope's.
    table.global_scopes["x"] = shell::Scope{.allow = {Json{{"c", 3}}}};
    table.own_permissions = true;
    const auto guarded = shell::make_runtime_authority({}, std::move(table));

    struct Case {
        const char* command;
        shell::Caller caller;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:x|remote", {.window_label = "main", .local = false, .page_url = "https://site.test/app/page"}, true},
        {"plugin:x|remote", {.window_label = "main", .local = false, .page_url = "https://site.test/other"}, false},
        {"plugin:x|remote", {.window_label = "main", .local = true, .page_url = "https://site.test/app/page"}, false},
        {"plugin:x|webview", {.window_label = "main", .webview_label = "panel-2", .local = true}, true},
        {"plugin:x|webview", {.window_label = "panel-2", .webview_label = "main", .local = true}, false},
        {"plugin:x|denied", {.window_label = "main", .webview_label = "main", .local = true}, false},
        {"native", {.window_label = "main", .local = true}, true},
        {"native", {.window_label = "other", .local = true}, false},
        {"unlisted_native", {.window_label = "main", .local = true}, false},
    };
    for (const Case& c : cases) {
        auto decided = shell::decide_access(guarded, c.command, c.caller);
        // The command and window label are printed so a failing case can be told apart.
        EXPECT_EQ(decided.has_value(), c.allowed) << c.command << " " << c.caller.window_label;
    }
    // Only a webview label is given here, and panel-1 matches panel-*, so access is granted
    // without any window label.
    auto scope = shell::decide_access(guarded, "plugin:x|webview", {.webview_label = "panel-1", .local = true});
    ASSERT_TRUE(scope);
    // The command scope's entry comes first and the global one after it: a:1 then c:3. Deny has
    // only b:2 because the global scope sets no deny.
    EXPECT_EQ(scope->allow, (std::vector<Json>{Json{{"a", 1}}, Json{{"c", 3}}}));
    EXPECT_EQ(scope->deny, (std::vector<Json>{Json{{"b", 2}}}));
}

TEST(Glob, MatchesLabels) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // Empty text matches only the empty pattern or "*". "?" takes exactly one character, "[!...]"
    // negates a class, a leading "]" in a class is literal, and a backslash makes "*" literal. The
    // last case has no b in its text, so it must fail.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "anything", true},
        {"panel-*", "panel-", true},
        {"panel-*", "panel", false},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"*-*-end", "a-b-c-end", true},
        {"*-*-end", "a-end", false},
        {"[mw]ain", "wain", true},
        {"[mw]ain", "rain", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},
        {"[]]x", "]x", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases) {
        auto glob = shell::compile_glob(c.pattern);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(shell::glob_matches(*glob, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
    // An unclosed class, a trailing backslash and a reversed range each fail to compile.
    for (const char* broken : {"[abc", "a\\", "[z-a]"}) EXPECT_FALSE(shell::compile_glob(broken)) << broken;
}

TEST(PathPatterns, ExactChildrenDescendantsAndDeny) {
    // The brackets in this name test that the directory's own path is matched literally rather
    // than as a pattern.
    const fs::path data = "/nonexistent-halvet/data [1]";
    // A single "*" admits direct children only: data/a is allowed, but data/a/b and data itself
    // are refused.
    const shell::CommandScope children{.allow = {Json{{"path", "$APPDATA/*"}}}, .deny = {}};
    const shell::CommandScope exact{.allow = {Json{{"path", "$APPDATA/config.json"}}}, .deny = {}};
    // A deny entry outweighs the allow: secret/key is refused although "**" covers it.
    const shell::CommandScope denying{.allow = {Json{{"path", "$APPDATA/**"}}},
                                      .deny = {Json{{"path", "$APPDATA/secret/**"}}}};
    const shell::CommandScope other{.allow = {Json{{"path", "$HOME/**"}}, Json{{"path", "relative/**"}}}, .deny = {}};
    EXPECT_TRUE(shell::path_allowed(children, data / "a", data));
    EXPECT_FALSE(shell::path_allowed(children, data / "a/b", data));
    EXPECT_FALSE(shell::path_allowed(children, data, data));
    EXPECT_TRUE(shell::path_allowed(exact, data / "config.json", data));
    EXPECT_FALSE(shell::path_allowed(exact, data / "config.json.bak", data));
    // The directory's own name stays literal: "[1]" is no character class.
    EXPECT_FALSE(shell::path_allowed(children, "/nonexistent-halvet/data 1/a", data));
    EXPECT_TRUE(shell::path_allowed(denying, data / "games", data));
    EXPECT_FALSE(shell::path_allowed(denying, data / "secret/key", data));
    EXPECT_FALSE(shell::path_allowed(other, "/home/x/a", data));
    // With only the data directory given, neither the $HOME pattern nor the relative one admits
    // these absolute paths.
    EXPECT_FALSE(shell::path_allowed(other, "/relative/a", data));
}

}  // namespace
