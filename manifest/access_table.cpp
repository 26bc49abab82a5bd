/*
 * Builds the access table that decides which facility commands the page in window "main" may call.
 * Each space-separated command list in kGranted is expanded into "plugin:facility|command" keys,
 * and each key maps to a list of grants for window "main" from a local origin. A command named in
 * kCommandScopes gets its scope id on its first grant only. Those ids are then filled with allow
 * lists built from the publisher and backup sites, the app data tree, or the fixed shell programs.
 * The file-system facility also gets a global scope over $APPDATA. The no-argument overload checks
 * the configured sites' scheme at compile time and forwards them.
 */
#include "manifest/access_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "manifest/settings.hpp"

namespace manifest {

namespace {

using shell::Json;

// The granted commands of one facility, in byte order, separated by spaces.
// Every command has `grants` grants unless it says otherwise with ":N". How
// many grants a command has changes no decision: one applying grant is
// enough.
struct GrantedCommands {
    // Becomes the middle of each command key, e.g. "fs" in "plugin:fs|read".
    std::string_view facility;
    // Overridden per command by a ":N" suffix, e.g. "exists:3" gives three grants where the
    // facility default is 1.
    int grants;
    // Single spaces separate the words; the text after a colon is read with std::stoi, so a
    // non-numeric count throws std::invalid_argument while the table is built.
    std::string_view commands;
};

// A facility missing here gets no entries in table.allowed at all, whatever permissions are
// defined for it elsewhere.
constexpr GrantedCommands kGranted[] = {
    {"app", 2,
     "bundle_type default_window_icon:1 identifier name register_listener remove_listener supports_multiple_windows "
     "vesko_version version"},
    {"cli", 1, "cli_matches"},
    {"dialog", 1, "message open save"},
    {"event", 2, "emit emit_to listen unlisten"},
    {"fs", 1,
     "copy_file create exists:3 fstat:2 ftruncate lstat:2 mkdir:2 open:2 read:2 read_dir:3 read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove:2 rename:2 seek size stat:2 truncate unwatch watch "
     "write:2 write_file write_text_file"},
    {"http", 1, "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
    {"image", 1, "from_bytes from_path new rgba size"},
    {"menu", 1,
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text"},
    {"notification", 1,
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show"},
    {"path", 2, "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", 1, "exit restart"},
    {"resources", 2, "close"},
    {"shell", 1, "execute spawn"},
    {"tray", 2,
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", 1, "check download download_and_install install"},
    {"webview", 2, "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", 2,
     "activity_name available_monitors close:1 current_monitor cursor_position destroy:1 get_all_windows hide:1 "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
     "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "maximize:1 minimize:1 monitor_from_point outer_position outer_size primary_monitor scale_factor "
     "scene_identifier set_focus:1 show:1 start_dragging:1 theme title unmaximize:1"},
};

// Selects which allow list allow_list builds for a scope id.
enum class ScopeKind { Urls, AppDataTree, ShellSpawn, ShellExecute };

// Each command scope belongs to the first grant of one command.
struct CommandScopeEntry {
    // The key in table.command_scopes and the value put into the first grant's scope; if a command
    // appeared twice here, scope_of would keep its first id.
    std::uint64_t id;
    // Written in the full key form, so it must match the string access_table builds byte for byte:
    // "plugin:fs|exists" finds id 6.
    std::string_view command;
    ScopeKind kind;
};

// Only the first grant carries the scope: "fs|exists" has three grants, so grant 0 gets scope 6
// and grants 1 and 2 get none.
constexpr CommandScopeEntry kCommandScopes[] = {
    {1, "plugin:http|fetch", ScopeKind::Urls},
    {2, "plugin:http|fetch_cancel", ScopeKind::Urls},
    {3, "plugin:http|fetch_send", ScopeKind::Urls},
    {4, "plugin:http|fetch_read_body", ScopeKind::Urls},
    {5, "plugin:http|fetch_cancel_body", ScopeKind::Urls},
    {6, "plugin:fs|exists", ScopeKind::AppDataTree},
    {7, "plugin:fs|mkdir", ScopeKind::AppDataTree},
    {8, "plugin:fs|remove", ScopeKind::AppDataTree},
    {9, "plugin:fs|rename", ScopeKind::AppDataTree},
    {10, "plugin:fs|open", ScopeKind::AppDataTree},
    {11, "plugin:fs|write", ScopeKind::AppDataTree},
    {12, "plugin:fs|read", ScopeKind::AppDataTree},
    {13, "plugin:shell|spawn", ScopeKind::ShellSpawn},
    {14, "plugin:shell|execute", ScopeKind::ShellExecute},
};

// Uses the same message prefix as unwrap in launcher_manifest, so both kinds of build failure read
// alike; the exception leaves access_table to its caller.
[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + why);
}

// "https://host[:port]" -> "host[:port]".
std::string https_host(std::string_view site) {
    constexpr std::string_view scheme = "https://";
    if (!site.starts_with(scheme)) fail("the site \"" + std::string(site) + "\" must be an https:// address");
    site.remove_prefix(scheme.size());
    while (site.ends_with('/')) site.remove_suffix(1);
    if (site.empty()) fail("the site address has no host");
    return std::string(site);
}

// A program the page may start, with each argument it may pass fixed, or
// checked where it leads: a game beneath the games folder, a file beneath
// the data directory. The page chooses which file, never what is done.
Json program(std::string_view name, std::string_view cmd, Json args) {
    return Json{{"args", std::move(args)}, {"cmd", cmd}, {"name", name}, {"sidecar", false}};
}

// An argument checked by where it leads rather than fixed text.
Json beneath(std::string_view dir) { return Json{{"beneath", dir}}; }

std::vector<Json> allow_list(ScopeKind kind, std::string_view publisher_site, std::string_view backup_site) {
    switch (kind) {
        case ScopeKind::Urls:
            return {
                Json{{"url", "https://" + https_host(publisher_site) + "/*"}},
                Json{{"url", "https://" + https_host(backup_site) + "/tovrel-halvet/*"}},
                Json{{"url", "http://localhost:5000/*"}},
            };
        // Ids 6 to 12 all receive this same tree.
        case ScopeKind::AppDataTree: return {Json{{"path", "$APPDATA/**"}}};
        case ScopeKind::ShellSpawn:
            return {program("run-windows", "cmd", {"/c", "start", "", beneath("$APPDATA/games")}),
                    // The script runs the game named by the next argument, its $0.
                    program("run-unix", "/bin/sh", {"-c", "exec \"$0\"", beneath("$APPDATA/games")})};
        // Lets the page mark a file beneath $APPDATA executable, with "+x" fixed.
        case ScopeKind::ShellExecute: return {program("chmod", "/bin/chmod", {"+x", beneath("$APPDATA")})};
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

// The glob "main" is compiled anew for every grant; if compilation fails, fail throws with the
// glob error's text.
shell::Grant grant_for_main(std::optional<std::uint64_t> scope) {
    auto main = shell::compile_glob("main");
    if (!main) fail(main.error());
    return shell::Grant{.windows = {std::move(*main)}, .webviews = {}, .scope = scope, .origin = {.local = true}};
}

}  // namespace

shell::AccessTable access_table(std::string_view publisher_site, std::string_view backup_site) {
    shell::AccessTable table;

    // Maps the full command key to its scope id for the lookups in the loop below.
    std::map<std::string, std::uint64_t, std::less<>> scope_of;
    for (const auto& entry : kCommandScopes) scope_of.emplace(entry.command, entry.id);

    for (const auto& facility : kGranted) {
        std::string_view list = facility.commands;
        while (!list.empty()) {
            // find gives npos on the last word, and substr(0, npos) takes the rest.
            std::string_view word = list.substr(0, list.find(' '));
            // The min keeps the final removal in range: for "a b", removing 2 leaves "b", then
            // min(1, 2) = 1 leaves "".
            list.remove_prefix(std::min(list.size(), word.size() + 1));
            int grants = facility.grants;
            if (auto colon = word.find(':'); colon != std::string_view::npos) {
                // "exists:3" gives 3, and the word becomes "exists".
                grants = std::stoi(std::string(word.substr(colon + 1)));
                word = word.substr(0, colon);
            }
            std::string command = "plugin:" + std::string(facility.facility) + "|" + std::string(word);
            auto scoped = scope_of.find(command);
            std::vector<shell::Grant> list_of_grants;
            // The max keeps a negative ":N" from turning into a huge size_t; the loop below then
            // adds no grants.
            list_of_grants.reserve(std::size_t(std::max(grants, 0)));
            for (int i = 0; i < grants; ++i)
                list_of_grants.push_back(
                    grant_for_main(i == 0 && scoped != scope_of.end() ? std::optional(scoped->second) : std::nullopt));
            table.allowed.emplace(std::move(command), std::move(list_of_grants));
        }
    }

    // Every scope is built, whether or not its command received a grant.
    for (const auto& entry : kCommandScopes)
        table.command_scopes.emplace(entry.id,
                                     shell::Scope{.allow = allow_list(entry.kind, publisher_site, backup_site)});

    // Four copies of the same pair: repeated entries decide nothing new.
    shell::Scope fs_global;
    for (int i = 0; i < 4; ++i) {
        fs_global.allow.push_back(Json{{"path", "$APPDATA"}});
        fs_global.allow.push_back(Json{{"path", "$APPDATA/**"}});
    }
    // Kept under the facility name, apart from the per-command scopes keyed by id.
    table.global_scopes.emplace("fs", std::move(fs_global));
    table.own_permissions = false;
    return table;
}

// The static_asserts check only the scheme; an empty host is still caught at run time by
// https_host.
shell::AccessTable access_table() {
    static_assert(std::string_view(kPublisherSite).starts_with("https://"), "HALVET_PUBLISHER_SITE must use https");
    static_assert(std::string_view(kBackupSite).starts_with("https://"), "HALVET_BACKUP_SITE must use https");
    return access_table(kPublisherSite, kBackupSite);
}

}  // namespace manifest
