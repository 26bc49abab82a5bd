#pragma once
// The access authority: which commands a page may send, from which window and
// origin, and which scope entries bind a facility command's arguments.
//
// The authority is built once, before the shell exists, and never changes
// afterwards; the shell holds it as a shared pointer to const and reads it
// from any thread without a lock.
#include <bitset>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_scope.hpp"

namespace shell {

// The shell's own command by which the page fetches the data of a message on
// a callback channel. It has no entry in any table and is never refused.
inline constexpr std::string_view kChannelDataCommand = "plugin:__halvet|fetch_channel_data";

// ---- Labels ----

// A glob pattern over window and webview labels: `*` any run of characters,
// `?` one character, `[abc]`, `[a-z]` and `[!...]` one character of a class.
// A backslash takes the next character literally.
struct Glob {
    struct Token {
        enum class Kind { Literal, AnyOne, AnyRun, Class };
        Kind kind = Kind::Literal;
        char literal = 0;
        std::bitset<256> members{};  // Class only, negation already applied
    };
    std::string text{};
    std::vector<Token> tokens{};
};

[[nodiscard]] std::expected<Glob, std::string> compile_glob(std::string_view pattern);
[[nodiscard]] bool glob_matches(const Glob& glob, std::string_view text);

// ---- Access table ----

// Where a page comes from: the application's own pages, or a remote page
// whose address matches a URL pattern.
struct Origin {
    bool local = true;
    std::string remote_url_pattern{};  // remote only
};

// One way in which one command is allowed.
struct Grant {
    std::vector<Glob> windows{};
    std::vector<Glob> webviews{};
    std::optional<std::uint64_t> scope{};
    Origin origin{};
};

struct Scope {
    std::vector<Json> allow{};
    std::vector<Json> deny{};
};

struct AccessTable {
    // Command text ("plugin:fs|mkdir", or a native command's bare name) to
    // its grants; std::map keeps the byte order of the texts.
    std::map<std::string, std::vector<Grant>> allowed;
    std::map<std::string, std::vector<Grant>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    // Facility identifier ("fs") to the scope that binds all its commands.
    std::map<std::string, Scope> global_scopes;
    // Whether the application guards its own native commands with the table.
    bool own_permissions = false;
};

// ---- Facility permission sets ----

struct Permission {
    std::string identifier{};
    std::optional<std::string> description{};
    std::vector<std::string> commands_allow{};
    std::vector<std::string> commands_deny{};
    std::optional<std::vector<Json>> scope_allow{};
    std::optional<std::vector<Json>> scope_deny{};
    std::optional<std::vector<std::string>> platforms{};
    std::optional<std::uint64_t> version{};
};

struct PermissionSet {
    std::string identifier{};
    std::string description{};
    // Identifiers of permissions or sets; one of another facility is written
    // "<facility>:<identifier>".
    std::vector<std::string> members{};
};

struct FacilityManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<Json> global_scope_schema;
};

// Facility identifier ("fs", "core:window") to its permission definitions.
using PermissionMap = std::map<std::string, FacilityManifest>;

// ---- Decisions ----

// The definitions the table was resolved from are kept for the life of the
// process; decisions read the table alone.
struct RuntimeAuthority {
    PermissionMap permissions;
    AccessTable table;
};

[[nodiscard]] RuntimeAuthority make_runtime_authority(PermissionMap permissions, AccessTable table);

// What the shell knows about the sender of a call.
struct Caller {
    std::string_view window_label{};
    std::string_view webview_label{};
    bool local = false;
    std::string_view page_url{};  // the page's address; matched against remote grants
};

// The refusal text "Command <command> not allowed by ACL".
[[nodiscard]] std::string not_allowed_text(std::string_view command);

// Decides one call: the scope entries that bind its arguments (the command
// scopes of the applying grants, then the facility's global scope), or the
// refusal text. Native commands from local pages need no grant unless the
// table guards them (own-permissions flag).
[[nodiscard]]
std::expected<CommandScope, std::string> decide_access(const RuntimeAuthority& authority, std::string_view command,
                                                       const Caller& caller);

}  // namespace shell
