/*
 * Builds the permission definitions that the runtime authority is given: for each facility, named
 * permissions, permission sets and a default set. Most facilities come from kPaired, which paired
 * turns into an allow- and a deny- permission per command with hyphenated names. The dialog
 * facility then gains ask and confirm aliases that both act on "message". The fs facility is built
 * apart: per-command permissions, some allowing extra commands, grouped command permissions,
 * path-scope permissions for each directory word, and sets that pair a group with a scope. A
 * "core" facility holds only a default set naming the core defaults, and "single-window" an empty
 * one.
 */
#include "manifest/permission_sets.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <vector>

namespace manifest {

namespace {

using shell::FacilityManifest;
using shell::Json;
using shell::Permission;
using shell::PermissionSet;

// Splits on single spaces and drops empty pieces, so "a  b" gives {"a", "b"} and "" gives nothing.
std::vector<std::string> words(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        auto word = list.substr(0, list.find(' '));
        if (!word.empty()) out.emplace_back(word);
        // The min stops the last word's removal from going one past the end.
        list.remove_prefix(std::min(list.size(), word.size() + 1));
    }
    return out;
}

// "read_text_file" -> "read-text-file".
std::string hyphenated(std::string name) {
    // Only underscores change; letter case stays as it is.
    for (auto& c : name)
        if (c == '_') c = '-';
    return name;
}

// A facility that publishes one allow- and one deny- permission per command.
// The default set's commands come first, in the set's order.
struct PairedFacility {
    // The key in the permission map; core facilities carry the "core:" prefix, so the core set can
    // refer to "core:event:default".
    std::string_view identifier;
    // Each gets allow-/deny- permissions and also appears in the default set as "allow-" plus its
    // hyphenated name.
    std::string_view default_commands;
    // Gets allow-/deny- permissions but stays out of the default set.
    std::string_view other_commands;
};

// Example: "core:event" gets a default set {"allow-listen", "allow-unlisten", "allow-emit",
// "allow-emit-to"} and eight permissions.
constexpr PairedFacility kPaired[] = {
    {"cli", "cli_matches", ""},
    {"core:app",
     "version name vesko_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows",
     "app_hide app_show default_window_icon fetch_data_store_identifiers remove_data_store set_app_theme "
     "set_dock_visibility"},
    {"core:event", "listen unlisten emit emit_to", ""},
    {"core:image", "new from_bytes from_path rgba size", ""},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu set_as_window_menu "
     "text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp "
     "is_checked set_checked set_icon",
     ""},
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute", ""},
    {"core:resources", "close", ""},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click",
     ""},
    {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools",
     "create_webview create_webview_window webview_close webview_show webview_hide set_webview_size "
     "set_webview_position set_webview_focus set_webview_zoom set_webview_background_color set_webview_auto_resize "
     "clear_all_browsing_data reparent print"},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen is_minimized "
     "is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible "
     "is_enabled title current_monitor primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top activity_name scene_identifier internal_toggle_maximize",
     "close destroy hide show maximize unmaximize minimize unminimize set_focus start_dragging "
     "start_resize_dragging create center request_user_attention toggle_maximize set_resizable set_maximizable "
     "set_minimizable set_closable set_focusable set_enabled set_title set_decorations set_shadow set_effects "
     "set_always_on_top set_always_on_bottom set_visible_on_all_workspaces set_content_protected set_size "
     "set_min_size set_max_size set_size_constraints set_position set_fullscreen set_simple_fullscreen "
     "set_skip_taskbar set_cursor_grab set_cursor_visible set_cursor_icon set_cursor_position "
     "set_ignore_cursor_events set_progress_bar set_badge_count set_badge_label set_overlay_icon set_icon "
     "set_background_color set_theme set_title_bar_style"},
    {"dialog", "message save open", ""},
    {"http", "fetch fetch_cancel fetch_send fetch_read_body fetch_cancel_body", ""},
    {"notification",
     "is_permission_granted request_permission notify register_action_types register_listener cancel get_pending "
     "remove_active get_active check_permissions show batch list_channels delete_channel create_channel "
     "permission_state",
     ""},
    {"os", "arch exe_extension family locale os_type platform version", "hostname"},
    {"process", "exit restart", ""},
    {"shell", "open", "execute kill spawn stdin_write"},
    {"updater", "check download install download_and_install", ""},
};

// The core facilities' default sets, in the order the `core` set lists them.
constexpr std::string_view kCoreDefaults[] = {"path",  "event",     "window", "webview", "app",
                                              "image", "resources", "menu",   "tray"};

// Only commands_allow is filled; every other field keeps its default.
Permission allowing(std::string identifier, std::vector<std::string> commands) {
    return Permission{.identifier = std::move(identifier), .commands_allow = std::move(commands)};
}

Permission denying(std::string identifier, std::vector<std::string> commands) {
    return Permission{.identifier = std::move(identifier), .commands_deny = std::move(commands)};
}

void add(FacilityManifest& facility, Permission permission) {
    // The key is copied first because the order in which emplace's arguments are evaluated is
    // unspecified, so reading permission.identifier in the same call that moves permission could
    // see a moved-from string.
    auto key = permission.identifier;
    facility.permissions.emplace(std::move(key), std::move(permission));
}

void add(FacilityManifest& facility, PermissionSet set) {
    auto key = set.identifier;
    facility.permission_sets.emplace(std::move(key), std::move(set));
}

// Every default set here has an empty description.
PermissionSet default_set(std::vector<std::string> members) {
    return PermissionSet{.identifier = "default", .description = "", .members = std::move(members)};
}

// The default list is split twice, once to name the default set's members and once to start the
// full command list, so the default commands come first.
FacilityManifest paired(const PairedFacility& spec) {
    FacilityManifest facility;
    std::vector<std::string> defaults;
    // "emit_to" becomes member "allow-emit-to".
    for (const auto& command : words(spec.default_commands)) defaults.push_back("allow-" + hyphenated(command));
    auto commands = words(spec.default_commands);
    for (auto& other : words(spec.other_commands)) commands.push_back(std::move(other));
    for (const auto& command : commands) {
        add(facility, allowing("allow-" + hyphenated(command), {command}));
        add(facility, denying("deny-" + hyphenated(command), {command}));
    }
    facility.default_set = default_set(std::move(defaults));
    return facility;
}

// ---- The file-system facility ----

constexpr std::string_view kFsCommands =
    "copy_file create exists fstat fsync ftruncate lstat mkdir open read read_dir read_file read_link "
    "read_text_file read_text_file_lines read_text_file_lines_next remove rename seek size stat truncate unwatch "
    "watch write write_file write_text_file";

// Commands that an allow- permission grants beside its own.
struct AlsoAllowed {
    std::string_view command;
    // Space-separated extra commands. "write_file" thus makes allow-write-file allow write_file,
    // open and write, while deny-write-file still denies write_file alone.
    std::string_view also;
};
constexpr AlsoAllowed kAlsoAllowed[] = {
    {"read_text_file_lines", "read_text_file_lines_next"},
    {"write_file", "open write"},
};

struct Grouped {
    std::string_view identifier;
    std::string_view commands;
};
// Each entry becomes one allow permission named exactly as written, with no allow- prefix.
// "scope", with an empty list, allows no command.
constexpr Grouped kGrouped[] = {
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next read_link seek stat "
     "lstat fstat size exists watch unwatch"},
    {"read-dirs", "read_dir exists"},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat size "
     "exists"},
    {"read-meta", "read_dir stat lstat fstat size exists"},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate fsync write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate fsync write write_file write_text_file"},
    // The scope names in these two lists match no command; they come as the
    // facility publishes them.
    {"create-app-specific-dirs", "mkdir scope-app-index"},
    {"read-app-specific-dirs-recursive",
     "read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists scope-app-recursive"},
    {"scope", ""},
};

// Base-directory variables, each with its own directory word ($APPDATA ->
// appdata); the word `app` stands for the first five together.
constexpr std::string_view kAppDirectories[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
// The five app variables appear here too, so each of them also gets a word of its own besides
// "app".
constexpr std::string_view kBaseDirectories[] = {
    "$APPCONFIG", "$APPDATA",   "$APPLOCALDATA", "$APPCACHE", "$APPLOG",   "$AUDIO",    "$CACHE", "$CONFIG",
    "$DATA",      "$LOCALDATA", "$DESKTOP",      "$DOCUMENT", "$DOWNLOAD", "$EXE",      "$FONT",  "$HOME",
    "$PICTURE",   "$PUBLIC",    "$RUNTIME",      "$TEMPLATE", "$VIDEO",    "$RESOURCE", "$TEMP",  "$LOG",
};

std::vector<Json> path_scope(std::span<const std::string_view> variables, std::string_view suffix) {
    std::vector<Json> scope;
    for (auto variable : variables) {
        scope.push_back(Json{{"path", variable}});
        if (!suffix.empty()) scope.push_back(Json{{"path", std::string(variable) + std::string(suffix)}});
    }
    return scope;
}

void add_directory_word(FacilityManifest& fs, const std::string& word, std::span<const std::string_view> variables) {
    // For the word "app": "scope-app", "scope-app-index" and "scope-app-recursive".
    const std::string plain = "scope-" + word, index = plain + "-index", recursive = plain + "-recursive";
    add(fs, Permission{.identifier = plain, .scope_allow = path_scope(variables, "/*")});
    add(fs, Permission{.identifier = index, .scope_allow = path_scope(variables, "")});
    add(fs, Permission{.identifier = recursive, .scope_allow = path_scope(variables, "/**")});

    // Each set pairs a group from kGrouped with one scope permission, e.g.
    // "allow-appdata-read-recursive" = {"read-all", "scope-appdata-recursive"}.
    auto set = [&](const std::string& suffix, std::string_view grouped, const std::string& scope) {
        add(fs,
            PermissionSet{
                .identifier = "allow-" + word + suffix, .description = "", .members = {std::string(grouped), scope}});
    };
    set("-meta", "read-meta", index);
    set("-meta-recursive", "read-meta", recursive);
    set("-read", "read-all", plain);
    set("-read-recursive", "read-all", recursive);
    set("-write", "write-all", plain);
    set("-write-recursive", "write-all", recursive);
}

FacilityManifest fs_facility() {
    FacilityManifest fs;
    for (const auto& command : words(kFsCommands)) {
        std::vector<std::string> allowed = {command};
        // Every entry of kAlsoAllowed is checked by equality, so one command could collect extras
        // from several entries.
        for (const auto& extra : kAlsoAllowed)
            if (extra.command == command)
                for (auto& also : words(extra.also)) allowed.push_back(std::move(also));
        add(fs, allowing("allow-" + hyphenated(command), std::move(allowed)));
        add(fs, denying("deny-" + hyphenated(command), {command}));
    }
    // Published for other systems' web view data folders; they carry nothing.
    add(fs, Permission{.identifier = "deny-webview-data-linux"});
    add(fs, Permission{.identifier = "deny-webview-data-windows"});
    for (const auto& grouped : kGrouped) add(fs, allowing(std::string(grouped.identifier), words(grouped.commands)));

    add_directory_word(fs, "app", kAppDirectories);
    for (auto variable : kBaseDirectories) {
        // Drops the leading "$" and lowercases: "$LOCALDATA" becomes "localdata".
        std::string word(variable.substr(1));
        for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A one-element span over the loop variable, used only before the next iteration replaces
        // it.
        add_directory_word(fs, word, std::span(&variable, 1));
    }

    add(fs, PermissionSet{.identifier = "deny-default",
                          .description = "",
                          .members = {"deny-webview-data-linux", "deny-webview-data-windows"}});
    // The fs default names two grouped permissions and the deny-default set, not any plain allow-
    // command.
    fs.default_set = default_set({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
    return fs;
}

}  // namespace

shell::PermissionMap facility_permissions() {
    shell::PermissionMap map;
    for (const auto& facility : kPaired) map.emplace(facility.identifier, paired(facility));

    // Dialog questions travel as messages.
    auto& dialog = map.at("dialog");
    // Taken as std::string so that "allow-" + question concatenates strings instead of adding
    // pointers.
    for (std::string question : {"ask", "confirm"}) {
        add(dialog, allowing("allow-" + question, {"message"}));
        add(dialog, denying("deny-" + question, {"message"}));
    }

    FacilityManifest core;
    std::vector<std::string> core_defaults;
    // Gives "core:path:default", "core:event:default" and so on, in kCoreDefaults order.
    for (auto name : kCoreDefaults) core_defaults.push_back("core:" + std::string(name) + ":default");
    core.default_set = default_set(std::move(core_defaults));
    map.emplace("core", std::move(core));

    map.emplace("fs", fs_facility());

    // The program's own single-window guard: a default set that grants nothing.
    FacilityManifest single_window;
    // Has no permissions and an empty member list.
    single_window.default_set = default_set({});
    map.emplace("single-window", std::move(single_window));
    return map;
}

}  // namespace manifest
