// The access authority with the launcher's own table: which commands a page
// may send, the scope entries that reach the scoped facilities, and how those
// facilities' path, URL and program checks decide. The table is the
// manifest's data over the logic layer; nothing here needs the shell proper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "manifest/access_table.hpp"
#include "manifest/launcher_manifest.hpp"
#include "manifest/permission_sets.hpp"
#include "shell/app.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/scope.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;

// The publisher and backup sites the table is built for. The URL scope tests below expect patterns
// derived from them.
constexpr const char* kPublisher = "https://publisher.test";
constexpr const char* kBackup = "https://backup.test";

// The launcher's programs, each with the arguments it takes.
const Json kRunWindows = Json::parse(
    R"({"args": ["/c", "start", "", {"beneath": "$APPDATA/games"}], "cmd": "cmd", "name": "run-windows",
        "sidecar": false})");
// In each program entry every argument is a fixed text except the last, which is an object.
const Json kRunUnix = Json::parse(
    R"({"args": ["-c", "exec \"$0\"", {"beneath": "$APPDATA/games"}], "cmd": "/bin/sh", "name": "run-unix",
        "sidecar": false})");
const Json kChmod = Json::parse(
    R"({"args": ["+x", {"beneath": "$APPDATA"}], "cmd": "/bin/chmod", "name": "chmod", "sidecar": false})");

// Built once on first use and shared by every test. It combines the facility permissions with the
// table for the two test sites.
const shell::RuntimeAuthority& authority() {
    static const shell::RuntimeAuthority built = shell::make_runtime_authority(
        manifest::facility_permissions(), manifest::access_table(kPublisher, kBackup));
    return built;
}

// Decides for the main window of a local page, the one caller the table grants. On refusal it
// records a failure and returns an empty scope, so the caller's own checks still run and fail.
shell::CommandScope scope_of(std::string_view command) {
    auto decided = shell::decide_access(authority(), command, {.window_label = "main", .local = true});
    EXPECT_TRUE(decided.has_value()) << command;
    return decided.value_or(shell::CommandScope{});
}

// ---- The table as data ----

TEST(AccessTable, HoldsTheGrantedCommandsWithTheirGrantsAndScopes) {
    const shell::AccessTable& table = authority().table;
    std::map<std::string, std::uint64_t> scoped;  // command: its scope
    // Every allowed command has at least one grant. Each grant is bound to the main window alone,
    // to no webview, and to local pages only.
    for (const auto& [command, list] : table.allowed) {
        ASSERT_FALSE(list.empty()) << command;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const shell::Grant& grant = list[i];
            ASSERT_EQ(grant.windows.size(), 1u) << command;
            EXPECT_EQ(grant.windows[0].text, "main");
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_TRUE(grant.origin.local);
            // A grant's scope is an id into command_scopes, not the scope itself.
            if (grant.scope) {
                // A scoped grant comes first; the others of that command carry none.
                EXPECT_EQ(i, 0u) << command;
                scoped.emplace(command, *grant.scope);
            }
        }
    }
    // No command is denied, and the table carries no permissions of its own.
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.own_permissions);

    // The commands that carry a scope, each its own.
    EXPECT_EQ(scoped, (std::map<std::string, std::uint64_t>{{"plugin:http|fetch", 1},
                                                            {"plugin:http|fetch_cancel", 2},
                                                            {"plugin:http|fetch_send", 3},
                                                            {"plugin:http|fetch_read_body", 4},
                                                            {"plugin:http|fetch_cancel_body", 5},
                                                            {"plugin:fs|exists", 6},
                                                            {"plugin:fs|mkdir", 7},
                                                            {"plugin:fs|remove", 8},
                                                            {"plugin:fs|rename", 9},
                                                            {"plugin:fs|open", 10},
                                                            {"plugin:fs|write", 11},
                                                            {"plugin:fs|read", 12},
                                                            {"plugin:shell|spawn", 13},
                                                            {"plugin:shell|execute", 14}}));
    // The fourteen scope ids, 1 to 14, are exactly the ones the commands above name, and none of
    // them has deny entries.
    std::set<std::uint64_t> ids;
    for (const auto& [id, scope] : table.command_scopes) {
        ids.insert(id);
        EXPECT_TRUE(scope.deny.empty()) << id;
    }
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

    ASSERT_EQ(table.global_scopes.size(), 1u);
    const shell::Scope& global = table.global_scopes.at("fs");
    std::vector<Json> appdata;
    for (int i = 0; i < 4; ++i)
        appdata.insert(appdata.end(), {Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**"}}});
    EXPECT_EQ(global.allow, appdata);
    EXPECT_TRUE(global.deny.empty());

    // Grants per command where the count differs between commands.
    const std::pair<const char*, std::size_t> counts[] = {
        {"plugin:app|default_window_icon", 1},
        {"plugin:app|version", 2},
        {"plugin:fs|exists", 3},
        {"plugin:fs|read_dir", 3},
        {"plugin:fs|mkdir", 2},
        {"plugin:fs|write_text_file", 1},
        {"plugin:resources|close", 2},
        {"plugin:window|close", 1},
        {"plugin:window|theme", 2},
        {"plugin:window|start_dragging", 1},
        {"plugin:tray|new", 2},
        {"plugin:menu|new", 1},
    };
    // at() throws for a command missing from the table, and gtest reports that as a failure of
    // this test.
    for (const auto& [command, count] : counts) EXPECT_EQ(table.allowed.at(command).size(), count) << command;
}

TEST(AccessTable, EveryCommandOfTheTableResolvesForTheMainWindowAlone) {
    const shell::AccessTable& table = authority().table;
    for (const auto& [command, grants] : table.allowed) {
        SCOPED_TRACE(command);
        auto decided = shell::decide_access(authority(), command, {.window_label = "main", .local = true});
        ASSERT_TRUE(decided.has_value()) << decided.error();
        // The command's own scope first, then its facility's global one.
        std::vector<Json> expected;
        // Only the first grant is looked at for a scope, since the test above allows a scoped
        // grant only at index 0.
        if (grants[0].scope) expected = table.command_scopes.at(*grants[0].scope).allow;
        if (command.starts_with("plugin:fs|")) {
            const auto& global = table.global_scopes.at("fs").allow;
            expected.insert(expected.end(), global.begin(), global.end());
        }
        EXPECT_EQ(decided->allow, expected);
        EXPECT_TRUE(decided->deny.empty());
        // Another window of a local page, and the main window of a page that is not local, are
        // both refused with the same message.
        for (const shell::Caller& stranger : {shell::Caller{.window_label = "other", .local = true},
                                              shell::Caller{.window_label = "main", .local = false}}) {
            auto refused = shell::decide_access(authority(), command, stranger);
            ASSERT_FALSE(refused.has_value()) << stranger.window_label;
            EXPECT_EQ(refused.error(), "Command " + command + " not allowed by ACL");
        }
    }
}

TEST(AccessTable, GrantsEveryCommandTheInterfaceSends) {
    // The commands the interface's modules send, with what they may reach.
    const std::vector<Json> urls = {Json{{"url", "https://publisher.test/*"}},
                                    Json{{"url", "https://backup.test/tovrel-halvet/*"}},
                                    Json{{"url", "http://localhost:5000/*"}}};
    const std::vector<Json> none;
    // The single entry of each scoped fs command's own scope.
    std::vector<Json> data_tree = {Json{{"path", "$APPDATA/**"}}};
    std::vector<Json> data_anywhere;
    for (int i = 0; i < 4; ++i)
        data_anywhere.insert(data_anywhere.end(), {Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**"}}});
    // Commands with their own fs scope get that entry followed by the eight global ones, nine in
    // all. fs commands without one get the eight alone.
    std::vector<Json> data_scoped = data_tree;
    data_scoped.insert(data_scoped.end(), data_anywhere.begin(), data_anywhere.end());
    const std::vector<Json> programs = {kRunWindows, kRunUnix};
    const std::vector<Json> chmod = {kChmod};

    // Each entry refers to one of the vectors above, which outlive the array.
    const std::pair<const char*, const std::vector<Json>&> sent[] = {
        {"plugin:app|default_window_icon", none},
        {"plugin:app|version", none},
        {"plugin:dialog|message", none},
        {"plugin:event|listen", none},
        {"plugin:event|unlisten", none},
        {"plugin:fs|exists", data_scoped},
        {"plugin:fs|mkdir", data_scoped},
        {"plugin:fs|open", data_scoped},
        {"plugin:fs|read_dir", data_anywhere},
        {"plugin:fs|read_text_file", data_anywhere},
        {"plugin:fs|remove", data_scoped},
        {"plugin:fs|rename", data_scoped},
        {"plugin:fs|write", data_scoped},
        {"plugin:fs|write_text_file", data_anywhere},
        {"plugin:http|fetch", urls},
        {"plugin:http|fetch_cancel_body", urls},
        {"plugin:http|fetch_read_body", urls},
        {"plugin:http|fetch_send", urls},
        {"plugin:menu|new", none},
        {"plugin:path|join", none},
        {"plugin:path|resolve_directory", none},
        {"plugin:process|exit", none},
        {"plugin:process|restart", none},
        {"plugin:resources|close", none},
        {"plugin:shell|execute", chmod},
        {"plugin:shell|spawn", programs},
        {"plugin:tray|new", none},
        {"plugin:updater|check", none},
        {"plugin:updater|download_and_install", none},
        {"plugin:window|close", none},
        {"plugin:window|destroy", none},
        {"plugin:window|hide", none},
        {"plugin:window|internal_toggle_maximize", none},
        {"plugin:window|is_maximized", none},
        {"plugin:window|maximize", none},
        {"plugin:window|minimize", none},
        {"plugin:window|show", none},
        {"plugin:window|start_dragging", none},
        {"plugin:window|unmaximize", none},
    };
    for (const auto& [command, scope] : sent) EXPECT_EQ(scope_of(command).allow, scope) << command;
}

TEST(AccessTable, ScopesHoldTheSitesProgramsAndDataDirectory) {
    const auto& scopes = authority().table.command_scopes;
    const std::vector<Json> urls = {Json{{"url", "https://publisher.test/*"}},
                                    Json{{"url", "https://backup.test/tovrel-halvet/*"}},
                                    Json{{"url", "http://localhost:5000/*"}}};
    // Ids 1 to 5 are the five http commands, 6 to 12 the seven scoped fs commands, 13 spawn and 14
    // execute, matching the map checked in the first test.
    for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(scopes.at(id).allow, urls) << id;
    for (std::uint64_t id = 6; id <= 12; ++id)
        EXPECT_EQ(scopes.at(id).allow, (std::vector<Json>{Json{{"path", "$APPDATA/**"}}})) << id;
    EXPECT_EQ(scopes.at(13).allow, (std::vector<Json>{kRunWindows, kRunUnix}));
    EXPECT_EQ(scopes.at(14).allow, (std::vector<Json>{kChmod}));

    // A site given with a trailing slash or a port still yields one pattern.
    auto table = manifest::access_table("https://127.0.0.1:8443/", "https://Mirror.test");
    // A trailing slash on the publisher site is not doubled before the star, and a port is kept.
    // The backup host keeps its capitals and gets the fixed path added.
    EXPECT_EQ(table.command_scopes.at(1).allow[0], (Json{{"url", "https://127.0.0.1:8443/*"}}));
    EXPECT_EQ(table.command_scopes.at(1).allow[1], (Json{{"url", "https://Mirror.test/tovrel-halvet/*"}}));
    // A publisher site over plain http makes building the table throw.
    EXPECT_THROW(manifest::access_table("http://publisher.test", kBackup), std::runtime_error);
}

TEST(AccessTable, TheManifestCarriesAnAuthorityForTheConfiguredSites) {
    shell::Manifest built = manifest::build(manifest::embedded_assets());
    ASSERT_TRUE(built.authority);
    // The table for the build's configured sites, and every facility's
    // permissions, the same as made on their own.
    const shell::AccessTable configured = manifest::access_table();
    std::set<std::string> commands, expected_commands;
    for (const auto& [command, grants] : built.authority->table.allowed) commands.insert(command);
    for (const auto& [command, grants] : configured.allowed) expected_commands.insert(command);
    EXPECT_EQ(commands, expected_commands);
    ASSERT_EQ(built.authority->table.command_scopes.size(), configured.command_scopes.size());
    for (const auto& [id, scope] : configured.command_scopes)
        EXPECT_EQ(built.authority->table.command_scopes.at(id).allow, scope.allow) << id;
    std::set<std::string> facilities, expected_facilities;
    for (const auto& [id, facility] : built.authority->permissions) facilities.insert(id);
    for (const auto& [id, facility] : manifest::facility_permissions()) expected_facilities.insert(id);
    EXPECT_EQ(facilities, expected_facilities);
    EXPECT_TRUE(facilities.contains("fs") && facilities.contains("core:window")) << testing::PrintToString(facilities);
    // Scope 1, the fetch scope, starts with an https publisher pattern, followed by the backup
    // pattern with its fixed path.
    const auto& urls = built.authority->table.command_scopes.at(1).allow;
    ASSERT_FALSE(urls.empty());
    EXPECT_TRUE(urls[0]["url"].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(urls[1]["url"].get<std::string>().ends_with("/tovrel-halvet/*"));
}

// ---- Facility permission sets ----

TEST(PermissionSets, TwentyFacilitiesWithTheirCounts) {
    const shell::PermissionMap& map = authority().permissions;
    struct Expected {
        const char* facility;
        std::size_t permissions, sets, commands, defaults;
    };
    // commands: distinct command names that the facility's permissions name.
    const Expected expected[] = {
        {"cli", 2, 0, 1, 1},
        {"core", 0, 0, 0, 9},
        {"core:app", 30, 0, 15, 8},
        {"core:event", 8, 0, 4, 4},
        {"core:image", 10, 0, 5, 5},
        {"core:menu", 44, 0, 22, 22},
        {"core:path", 16, 0, 8, 8},
        {"core:resources", 2, 0, 1, 1},
        {"core:tray", 24, 0, 12, 12},
        {"core:webview", 36, 0, 18, 4},
        {"core:window", 156, 0, 78, 28},
        {"dialog", 10, 0, 3, 3},
        {"fs", 140, 151, 27, 3},
        {"http", 10, 0, 5, 5},
        {"notification", 32, 0, 16, 16},
        {"os", 16, 0, 8, 7},
        {"process", 4, 0, 2, 2},
        {"shell", 10, 0, 5, 1},
        {"single-window", 0, 0, 0, 0},
        {"updater", 8, 0, 4, 4},
    };
    // The map is walked with one iterator alongside the array. The array must therefore list
    // facilities in the map's iteration order, which here is alphabetical.
    ASSERT_EQ(map.size(), std::size(expected));
    std::size_t permissions = 0, sets = 0, scoped = 0;
    auto entry = map.begin();
    for (const auto& want : expected) {
        ASSERT_EQ(entry->first, want.facility);
        const shell::FacilityManifest& facility = entry->second;
        std::set<std::string> commands;
        for (const auto& [id, permission] : facility.permissions) {
            EXPECT_EQ(id, permission.identifier);
            // No permission in these sets has a description, a deny scope, a platform list or a
            // version.
            EXPECT_FALSE(permission.description || permission.scope_deny || permission.platforms || permission.version)
                << want.facility << " " << id;
            for (const auto& list : {permission.commands_allow, permission.commands_deny})
                for (const auto& command : list)
                    if (!command.starts_with("scope-")) commands.insert(command);
            // Only fs permissions carry allow scopes.
            if (permission.scope_allow) {
                EXPECT_EQ(entry->first, "fs");
                ++scoped;
            }
        }
        for (const auto& [id, set] : facility.permission_sets) {
            EXPECT_EQ(id, set.identifier);
            EXPECT_TRUE(set.description.empty());
        }
        EXPECT_EQ(facility.permissions.size(), want.permissions) << want.facility;
        EXPECT_EQ(facility.permission_sets.size(), want.sets) << want.facility;
        EXPECT_EQ(commands.size(), want.commands) << want.facility;
        ASSERT_TRUE(facility.default_set) << want.facility;
        EXPECT_EQ(facility.default_set->identifier, "default");
        EXPECT_EQ(facility.default_set->members.size(), want.defaults) << want.facility;
        EXPECT_FALSE(facility.global_scope_schema);
        permissions += facility.permissions.size();
        sets += facility.permission_sets.size();
        ++entry;
    }
    // The column sums: 558 permissions, 151 sets (all of them fs's), and 75 scoped permissions.
    EXPECT_EQ(permissions, 558u);
    EXPECT_EQ(sets, 151u);
    EXPECT_EQ(scoped, 75u);
    EXPECT_FALSE(map.contains("single-instance"));
}

TEST(PermissionSets, OutsideTheFileSystemEachCommandHasItsAllowAndDenyPermission) {
    // Permissions named for what the page asks, not for the command they reach.
    const std::set<std::string> aliases = {"dialog ask", "dialog confirm"};
    // fs is skipped because its permissions group several commands; its own shapes are checked in
    // the next test.
    for (const auto& [id, facility] : authority().permissions) {
        if (id == "fs") continue;  // its permissions group commands; checked on their own below
        std::set<std::string> allowed, denied;
        for (const auto& [name, permission] : facility.permissions) {
            SCOPED_TRACE(id + " " + name);
            // Every name is allow-X or deny-X. It lists exactly one command on its own side and
            // none on the other.
            const bool allow = name.starts_with("allow-");
            ASSERT_TRUE(allow || name.starts_with("deny-"));
            const auto& commands = allow ? permission.commands_allow : permission.commands_deny;
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty());
            std::string hyphens = commands[0];
            std::ranges::replace(hyphens, '_', '-');
            // The word is the name after its first hyphen. It is compared with the command spelled
            // with hyphens, so allow-start-dragging must reach start_dragging.
            const std::string word = name.substr(name.find('-') + 1);
            // For dialog's ask and confirm the word differs from the command reached, so only the
            // word check is skipped for them.
            if (!aliases.contains(id + " " + word)) {
                EXPECT_EQ(word, hyphens);
            }
            (allow ? allowed : denied).insert(commands[0]);
        }
        // Every command with an allow permission also has a deny one, and the reverse.
        EXPECT_EQ(allowed, denied) << id;
    }
}

TEST(PermissionSets, DefaultSetsAndTheFileSystemScheme) {
    const shell::PermissionMap& map = authority().permissions;
    using Members = std::vector<std::string>;
    // core's default set lists the defaults of the nine core: facilities, not permissions of its
    // own.
    EXPECT_EQ(map.at("core").default_set->members,
              (Members{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                       "core:tray:default"}));
    // fs's default set also names deny-default, which is a set, not a permission.
    EXPECT_EQ(map.at("fs").default_set->members,
              (Members{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
    EXPECT_EQ(map.at("shell").default_set->members, Members{"allow-open"});
    EXPECT_EQ(map.at("core:app").default_set->members[2], "allow-vesko-version");
    const Members& os = map.at("os").default_set->members;
    // os's default set leaves out hostname.
    EXPECT_EQ(std::ranges::count(os, "allow-hostname"), 0);
    EXPECT_TRUE(map.at("single-window").default_set->members.empty());

    // Default sets name only allow- permissions of their own facility, except core's and fs's.
    for (const auto& [id, facility] : map) {
        // core's members are other facilities' defaults, and fs's include a set, so neither fits
        // the rule checked below.
        if (id == "core" || id == "fs") continue;
        for (const auto& member : facility.default_set->members) {
            EXPECT_TRUE(member.starts_with("allow-")) << id << " " << member;
            EXPECT_TRUE(facility.permissions.contains(member)) << id << " " << member;
        }
    }

    const auto& fs = map.at("fs");
    const auto& permissions = fs.permissions;
    // One fs permission can reach several commands: allowing line reading allows its next-line
    // command too, while the deny permission names only the first.
    EXPECT_EQ(permissions.at("allow-read-text-file-lines").commands_allow,
              (Members{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(permissions.at("deny-read-text-file-lines").commands_deny, Members{"read_text_file_lines"});
    // allow-write-file also reaches open and write, the pair the download page uses to write a
    // file in chunks.
    EXPECT_EQ(permissions.at("allow-write-file").commands_allow, (Members{"write_file", "open", "write"}));
    EXPECT_EQ(permissions.at("create-app-specific-dirs").commands_allow, (Members{"mkdir", "scope-app-index"}));
    EXPECT_EQ(permissions.at("read-app-specific-dirs-recursive").commands_allow,
              (Members{"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                       "exists", "scope-app-recursive"}));
    // These three permissions exist with no commands and no scope.
    for (const char* empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
        const auto& permission = permissions.at(empty);
        EXPECT_TRUE(permission.commands_allow.empty() && permission.commands_deny.empty() && !permission.scope_allow)
            << empty;
    }
    EXPECT_EQ(fs.permission_sets.at("deny-default").members,
              (Members{"deny-webview-data-linux", "deny-webview-data-windows"}));

    // The three scope permissions of a directory word and the sets built on them.
    auto paths = [&](const char* id) {
        // Reads a scope permission's path entries as texts, in order. scope_allow is dereferenced,
        // so each permission checked here must have one.
        Members out;
        for (const auto& entry : *permissions.at(id).scope_allow) out.push_back(entry["path"]);
        return out;
    };
    EXPECT_EQ(paths("scope-appdata"), (Members{"$APPDATA", "$APPDATA/*"}));
    EXPECT_EQ(paths("scope-appdata-index"), Members{"$APPDATA"});
    EXPECT_EQ(paths("scope-appdata-recursive"), (Members{"$APPDATA", "$APPDATA/**"}));
    // scope-app-index names five application directories, one entry each.
    EXPECT_EQ(paths("scope-app-index"), (Members{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
    EXPECT_EQ(paths("scope-home-recursive"), (Members{"$HOME", "$HOME/**"}));
    // Named sets pair a command group with a scope permission.
    const std::pair<const char*, Members> sets[] = {
        {"allow-appdata-meta", {"read-meta", "scope-appdata-index"}},
        {"allow-appdata-meta-recursive", {"read-meta", "scope-appdata-recursive"}},
        {"allow-app-read", {"read-all", "scope-app"}},
        {"allow-download-read-recursive", {"read-all", "scope-download-recursive"}},
        {"allow-temp-write", {"write-all", "scope-temp"}},
        {"allow-home-write-recursive", {"write-all", "scope-home-recursive"}},
    };
    // After these, every member of every fs set must be a permission or another set, so sets may
    // nest.
    for (const auto& [id, members] : sets) EXPECT_EQ(fs.permission_sets.at(id).members, members) << id;
    // Every set member exists in the facility.
    for (const auto& [id, set] : fs.permission_sets)
        for (const auto& member : set.members)
            EXPECT_TRUE(permissions.contains(member) || fs.permission_sets.contains(member)) << id << " " << member;
}

TEST(PermissionSets, EveryGrantedCommandIsOneItsFacilityPublishes) {
    const auto& map = authority().permissions;
    // Facilities whose permissions are registered under a core: prefix.
    const std::set<std::string> builtin = {"app",       "event", "image",   "menu",  "path",
                                           "resources", "tray",  "webview", "window"};
    for (const auto& [text, grants] : authority().table.allowed) {
        // "plugin:" is seven characters, so the facility is the text from index 7 up to the bar.
        // plugin:window|start_dragging gives window, looked up as core:window, whose
        // allow-start-dragging must list start_dragging exactly once.
        auto bar = text.find('|');
        std::string facility = text.substr(7, bar - 7), command = text.substr(bar + 1);
        if (builtin.contains(facility)) facility = "core:" + facility;
        std::string hyphens = command;
        std::ranges::replace(hyphens, '_', '-');
        ASSERT_TRUE(map.contains(facility)) << text;
        auto permission = map.at(facility).permissions.find("allow-" + hyphens);
        ASSERT_NE(permission, map.at(facility).permissions.end()) << text;
        EXPECT_EQ(std::ranges::count(permission->second.commands_allow, command), 1) << text;
    }
}

// ---- Access decisions ----

TEST(AccessDecision, ByCommandWindowAndOrigin) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        const char* refusal;  // null: allowed
        // The number of allow entries expected in the decided scope; refused cases leave it at 0.
        std::size_t scope_entries = 0;
    };
    const Case cases[] = {
        {"plugin:fs|mkdir", "main", true, nullptr, 1 + 8},
        {"plugin:fs|exists", "main", true, nullptr, 1 + 8},  // only the first of three grants is scoped
        {"plugin:fs|read_text_file", "main", true, nullptr, 8},
        {"plugin:fs|read_dir", "main", true, nullptr, 8},
        {"plugin:http|fetch", "main", true, nullptr, 3},
        {"plugin:shell|spawn", "main", true, nullptr, 2},
        {"plugin:shell|execute", "main", true, nullptr, 1},
        {"plugin:app|version", "main", true, nullptr, 0},
        {"plugin:window|start_dragging", "main", true, nullptr, 0},
        {"plugin:fs|mkdir", "other", true, "Command plugin:fs|mkdir not allowed by ACL"},
        {"plugin:fs|mkdir", "Main", true, "Command plugin:fs|mkdir not allowed by ACL"},
        {"plugin:fs|mkdir", "main2", true, "Command plugin:fs|mkdir not allowed by ACL"},
        {"plugin:fs|mkdir", "", true, "Command plugin:fs|mkdir not allowed by ACL"},
        {"plugin:fs|mkdir", "main", false, "Command plugin:fs|mkdir not allowed by ACL"},
        {"plugin:app|version", "main", false, "Command plugin:app|version not allowed by ACL"},
        {"plugin:shell|open", "main", true, "Command plugin:shell|open not allowed by ACL"},
        {"plugin:os|platform", "main", true, "Command plugin:os|platform not allowed by ACL"},
        {"plugin:os|hostname", "main", true, "Command plugin:os|hostname not allowed by ACL"},
        {"plugin:single-window|anything", "main", true, "Command plugin:single-window|anything not allowed by ACL"},
        {"plugin:fs|MKDIR", "main", true, "Command plugin:fs|MKDIR not allowed by ACL"},
        {"plugin:fs|mkdir ", "main", true, "Command plugin:fs|mkdir  not allowed by ACL"},
        {"plugin:core:app|version", "main", true, "Command plugin:core:app|version not allowed by ACL"},
        // Native commands: no decision for the application's own pages.
        {"extract_zip", "main", true, nullptr, 0},
        {"extract_zip", "", true, nullptr, 0},
        {"extract_zip", "main", false, "Command extract_zip not allowed by ACL"},
        // The channel-data command is never refused.
        {"plugin:__halvet|fetch_channel_data", "main", true, nullptr, 0},
        {"plugin:__halvet|fetch_channel_data", "other", false, nullptr, 0},
    };
    // Window labels and command names match exactly. A different case, a suffix, a trailing space,
    // an empty label, or the core: spelling the table does not use each refuse. Native commands
    // are allowed for any window of a local page, and the channel-data command is allowed even for
    // a page that is not local.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " from " << c.window << (c.local ? " local" : " remote"));
        auto decided = shell::decide_access(
            authority(), c.command,
            {.window_label = c.window, .webview_label = c.window, .local = c.local, .page_url = "https://evil.test/"});
        if (c.refusal) {
            ASSERT_FALSE(decided.has_value());
            EXPECT_EQ(decided.error(), c.refusal);
        } else {
            ASSERT_TRUE(decided.has_value()) << decided.error();
            EXPECT_EQ(decided->allow.size(), c.scope_entries);
            EXPECT_TRUE(decided->deny.empty());
        }
    }
    // The command scope's entries come before the global scope's.
    EXPECT_EQ(scope_of("plugin:fs|mkdir").allow.front(), (Json{{"path", "$APPDATA/**"}}));
}

// Rules of the decision that the launcher's own table does not exercise.
// ---- Scope checks ----

class PathScope : public testing::Test {
protected:
    void SetUp() override {
        // The real directory, so that the only links on the way are the ones made here.
        root_ = fs::canonical(fs::temp_directory_path()) / ("halvet-scope-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The data directory sits two levels below root_. Beside it are an outside directory and a
        // neighbour whose name begins with the data directory's name.
        data_ = root_ / "share" / "com.tovrel.halvet";
        fs::create_directories(data_ / "games" / "g1");
        fs::create_directories(root_ / "outside");
        fs::create_directories(root_ / "share" / "com.tovrel.halvet-evil");
        // The links made: one to /etc, a relative one that stays inside, one from inside games to
        // outside, one to a file that does not exist outside, and a pair that point at each other.
        fs::create_directory_symlink("/etc", data_ / "etc-link");
        fs::create_directory_symlink("games", data_ / "games-link");
        fs::create_directory_symlink(root_ / "outside", data_ / "games" / "g1" / "escape");
        fs::create_symlink(root_ / "outside" / "new-file", data_ / "dangling");
        fs::create_symlink(data_ / "loop-b", data_ / "loop-a");
        fs::create_symlink(data_ / "loop-a", data_ / "loop-b");
        // A data directory reached through a link must still accept its own tree.
        fs::create_directory_symlink(root_ / "share", root_ / "share-link");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, data_;
};

TEST_F(PathScope, AcceptsTheDataDirectoryTreeAndNothingElse) {
    // mkdir has its own scope plus the global one, while read_text_file has only the global one;
    // both must decide every path alike.
    const shell::CommandScope mkdir = scope_of("plugin:fs|mkdir");
    const shell::CommandScope read_text = scope_of("plugin:fs|read_text_file");
    const std::string d = data_.string();
    struct Case {
        std::string path;
        bool allowed;
    };
    // A path is allowed only if, with . and .. folded and links followed, it ends at the data
    // directory or beneath it. A sibling whose name merely begins with the data directory's name,
    // a dangling link, a loop, a relative or empty path, and a path holding a NUL are all refused.
    const Case cases[] = {
        {d, true},
        {d + "/", true},
        {d + "/config.json", true},
        {d + "/games/g1/bin/game.sh", true},
        {d + "/games/./g1/../g1", true},
        {d + "//games", true},
        {d + "/games-link/g1", true},  // a link that stays inside
        {d + "/../com.tovrel.halvet/config.json", true},
        {d + "/..", false},
        {d + "/../x", false},
        {d + "/games/../../x", false},
        {root_.string() + "/share/com.tovrel.halvet-evil", false},
        {root_.string() + "/share/com.tovrel.halvet-evil/config.json", false},
        {root_.string() + "/share/com.tovrel.halve", false},
        {d + "/etc-link", false},
        {d + "/etc-link/passwd", false},
        {d + "/games/g1/escape/file", false},
        {d + "/games-link/g1/escape", false},
        {d + "/dangling", false},  // would create the file outside
        {d + "/loop-a", false},
        {"/", false},
        {"/etc/passwd", false},
        {fs::path(d).parent_path().string(), false},
        {"config.json", false},
        {"", false},
        // The system calls would stop at the NUL; on paper the rest folds
        // back into the data directory.
        {"/etc/passwd" + std::string(1, '\0') + "/../../.." + d + "/x", false},
        {d + std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::path_allowed(mkdir, c.path, data_), c.allowed) << c.path;
        EXPECT_EQ(shell::path_allowed(read_text, c.path, data_), c.allowed) << c.path;
    }
    // A data directory named through a link decides the same for its tree.
    const fs::path linked = root_ / "share-link" / "com.tovrel.halvet";
    // Passing the linked name as both path and data directory, the tree is accepted through its
    // inside link and refused through its outside one.
    EXPECT_TRUE(shell::path_allowed(mkdir, linked, linked));
    EXPECT_TRUE(shell::path_allowed(mkdir, linked / "games-link" / "g1", linked));
    EXPECT_FALSE(shell::path_allowed(mkdir, linked / "etc-link", linked));
    EXPECT_FALSE(shell::path_allowed(mkdir, linked / ".." / "outside", linked));
    // A command with no path scope at all refuses every path.
    EXPECT_FALSE(shell::path_allowed(scope_of("plugin:app|version"), d, data_));
}

// The quick answer for paths without links must be the walk's answer. Each
// case names whether the kernel can tell there is no link on the way; when it
// can, the walk must return the path unchanged.
TEST_F(PathScope, PathsWithoutLinksResolveAsTheWalkDoes) {
    // Two additions: config.json, so a file can be used as a directory, and a dangling link whose
    // target would lie inside.
    const shell::CommandScope mkdir = scope_of("plugin:fs|mkdir");
    std::ofstream(data_ / "config.json") << "{}";
    fs::create_symlink(data_ / "games" / "new-game", data_ / "dangling-inside");
    const fs::path linked = root_ / "share-link" / "com.tovrel.halvet";
    struct Case {
        fs::path path;
        fs::path data_dir;
        bool allowed;
        bool links_absent;
    };
    // A missing last or middle part still counts as a path without links, while a link anywhere,
    // or a file used as a directory, does not. The last cases pair a path and a data directory
    // that name the same tree, one through share-link and one directly; both are refused.
    const Case cases[] = {
        {data_ / "games" / "g1", data_, true, true},
        {data_ / "games" / "new-game", data_, true, true},        // missing last part
        {data_ / "missing" / "deeper" / "x", data_, true, true},  // missing middle part
        {data_ / "games-link", data_, true, false},               // a link as the last part
        {data_ / "games-link" / "g1", data_, true, false},        // a link in the middle
        {data_ / "etc-link", data_, false, false},
        {data_ / "dangling", data_, false, false},
        {data_ / "dangling-inside", data_, true, false},
        {data_ / "loop-a" / "x", data_, false, false},
        {data_ / "config.json" / "x", data_, true, false},  // a file used as a directory
        {linked / "games" / "g1", linked, true, false},     // the data directory through a link
        {linked / "games" / "new-game", linked, true, false},
        {linked / "etc-link", linked, false, false},
        {data_ / "games", linked, false, true},
        {linked / "games", data_, false, false},
        {"/", data_, false, true},
        {data_ / ("g1" + std::string(1, '\0') + "/../etc-link"), data_, false, false},
    };
    // Without openat2 (an old kernel, a sandbox) every path is walked.
    const bool kernel_tells = shell::detail::links_absent("/");
    // path_allowed must give the expected answer whether or not the kernel can tell links apart.
    for (const Case& c : cases) {
        EXPECT_EQ(shell::path_allowed(mkdir, c.path, c.data_dir), c.allowed) << c.path;
        // links_absent is true only when the kernel confirms no link on the path. When it is,
        // follow_links_stepwise must return the path unchanged.
        const bool absent = shell::detail::links_absent(c.path);
        EXPECT_EQ(absent, kernel_tells && c.links_absent) << c.path;
        if (absent) {
            EXPECT_EQ(shell::detail::follow_links_stepwise(c.path), c.path) << c.path;
        }
    }
}

// A deny entry refuses in either reading: a link to the denied tree, and a
// denied base that is itself a link while the path holds none.
TEST_F(PathScope, DenyEntriesThroughLinksOnEitherSide) {
    fs::create_directories(data_ / "secret");
    fs::create_directory_symlink(data_ / "secret", data_ / "secret-link");
    // by_target denies the real directory, by_link the link to it. Each must refuse the tree by
    // either name, including a path not yet created, while leaving the rest of the data directory
    // allowed.
    const shell::CommandScope by_target{.allow = {Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**"}}},
                                        .deny = {Json{{"path", "$APPDATA/secret/**"}}}};
    const shell::CommandScope by_link{.allow = {Json{{"path", "$APPDATA"}}, Json{{"path", "$APPDATA/**"}}},
                                      .deny = {Json{{"path", "$APPDATA/secret-link/**"}}}};
    for (const auto* scope : {&by_target, &by_link}) {
        EXPECT_TRUE(shell::path_allowed(*scope, data_ / "games" / "g1", data_));
        EXPECT_TRUE(shell::path_allowed(*scope, data_, data_));
        EXPECT_FALSE(shell::path_allowed(*scope, data_ / "secret" / "key", data_));
        EXPECT_FALSE(shell::path_allowed(*scope, data_ / "secret-link" / "key", data_));
        EXPECT_FALSE(shell::path_allowed(*scope, data_ / "secret" / "new" / "key", data_));
    }
}

TEST(UrlScope, OnlyTheThreePatterns) {
    const shell::CommandScope fetch = scope_of("plugin:http|fetch");
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://publisher.test/halvet/projects.json", true},
        {"https://publisher.test/", true},
        {"https://publisher.test", true},
        {"HTTPS://Publisher.TEST/halvet/news.json", true},
        {"https://publisher.test:443/halvet/news.json", true},
        {"https://publisher.test/halvet/news.json?t=1#top", true},
        {"http://publisher.test/halvet/projects.json", false},
        {"https://publisher.test:8443/halvet/projects.json", false},
        {"https://publisher.test.evil.test/", false},
        {"https://evil.test/publisher.test/", false},
        {"https://publisher.test@evil.test/", false},
        {"https://evil.test@publisher.test/", false},
        {"https://publisher.test\\@evil.test/", false},
        {"https://publisher.test%2eevil.test/", false},
        {" https://publisher.test/", false},
        {"https:publisher.test/", false},
        {"publisher.test/halvet", false},
        {"", false},
        {"https://backup.test/tovrel-halvet/manifest.json", true},
        {"https://backup.test/tovrel-halvet/", true},
        // Dot segments, written or encoded, are refused: a client or server
        // folding them would reach a path the check did not see.
        {"https://backup.test/tovrel-halvet/a/../b", false},
        {"https://backup.test/tovrel-halvet/./b", false},
        {"https://backup.test/tovrel-halvet/a/%2e%2e/tovrel-halvet/b", false},
        {"https://backup.test/tovrel-halvet/a/.%2E", false},
        {"https://backup.test/tovrel-halvet/%2e/b", false},
        {"https://publisher.test/halvet/../news.json", false},
        {"https://backup.test/tovrel-halvet/..b/.c", true},
        {"https://backup.test/tovrel-halvet/b?x=/../..", true},
        {"https://backup.test/tovrel-halvet", false},
        {"https://backup.test/tovrel-halvet-evil/x", false},
        {"https://backup.test/other/tovrel-halvet/x", false},
        {"https://backup.test/", false},
        {"https://backup.test/tovrel-halvet/../secret", false},
        {"https://backup.test/tovrel-halvet/%2e%2E/secret", false},
        {"https://backup.test/tovrel-halvet/..%2fsecret", false},
        {"http://backup.test/tovrel-halvet/x", false},
        {"http://localhost:5000/build.zip", true},
        {"http://LOCALHOST:5000/", true},
        {"http://localhost:05000/x", true},
        {"http://localhost:5001/build.zip", false},
        {"http://localhost/build.zip", false},
        {"http://localhost:500/x", false},
        {"https://localhost:5000/build.zip", false},
        {"http://127.0.0.1:5000/build.zip", false},
        {"http://localhost:99999/x", false},
    };
    // Only path segments that are exactly . or .., written or encoded, refuse; ..b, .c and /../
    // inside the query pass.
    for (const Case& c : cases) EXPECT_EQ(shell::url_allowed(fetch, c.url), c.allowed) << c.url;

    // A deny pattern removes part of an allowed site.
    const shell::CommandScope denying{.allow = {Json{{"url", "https://site.test/*"}}},
                                      .deny = {Json{{"url", "https://site.test/private/*"}}}};
    EXPECT_TRUE(shell::url_allowed(denying, "https://site.test/public/x"));
    EXPECT_FALSE(shell::url_allowed(denying, "https://site.test/private/x"));
    // A pattern without a star matches that address only, not addresses below it.
    const shell::CommandScope exact{.allow = {Json{{"url", "https://site.test/one"}}}, .deny = {}};
    EXPECT_TRUE(shell::url_allowed(exact, "https://site.test/one"));
    EXPECT_FALSE(shell::url_allowed(exact, "https://site.test/one/two"));
    // A bracketed IPv6 host with a port matches its own pattern.
    EXPECT_TRUE(shell::url_allowed(shell::CommandScope{.allow = {Json{{"url", "http://[::1]:5000/*"}}}, .deny = {}},
                                   "http://[::1]:5000/x"));
}

TEST(ShellScope, ProgramsByNameAndCommand) {
    const shell::CommandScope spawn = scope_of("plugin:shell|spawn");
    const shell::CommandScope execute = scope_of("plugin:shell|execute");
    struct Case {
        const shell::CommandScope* scope;
        const char* program;
        const char* cmd;  // null: refused
    };
    // Programs are found by the name of their entry, exactly: not by cmd, not in another case.
    // spawn's scope does not hold execute's program, nor the reverse.
    const Case cases[] = {
        {&spawn, "run-unix", "/bin/sh"}, {&spawn, "run-windows", "cmd"},    {&spawn, "sh", nullptr},
        {&spawn, "/bin/sh", nullptr},    {&spawn, "chmod", nullptr},        {&spawn, "RUN-UNIX", nullptr},
        {&spawn, "", nullptr},           {&execute, "chmod", "/bin/chmod"}, {&execute, "/bin/chmod", nullptr},
        {&execute, "run-unix", nullptr},
    };
    for (const Case& c : cases) {
        // Returns a pointer to the matching allow entry, or null when none matches.
        const Json* entry = shell::shell_program_entry(*c.scope, c.program);
        if (!c.cmd) {
            EXPECT_EQ(entry, nullptr) << c.program;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.program;
        EXPECT_EQ((*entry)["cmd"], c.cmd);
        EXPECT_TRUE((*entry)["args"].is_array()) << c.program;
    }
    // A deny entry naming a program hides it even though the allow list still holds it.
    shell::CommandScope denied = spawn;
    denied.deny.push_back(Json{{"name", "run-unix"}});
    EXPECT_EQ(shell::shell_program_entry(denied, "run-unix"), nullptr);
}

}  // namespace
