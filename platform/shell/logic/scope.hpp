#pragma once
// Scope checks of the scoped facilities, against the entries that the access
// decision attached to a call (Invocation::scope). A call is accepted when its
// argument matches at least one allow entry and no deny entry.
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/command_scope.hpp"

namespace shell {

// `path` must be absolute and hold no NUL byte; it is normalised lexically
// (".", ".." and repeated separators resolved) before it is matched against
// the entries' `path` patterns, in which "$APPDATA" stands for
// `app_data_dir`. Links on the way are followed here too, but what is on
// disk may change before the path is used, and ".." after a link climbs from
// the link's target: the caller settles where the path leads when it uses
// it (the fs facility resolves it beneath the data directory in the kernel).
[[nodiscard]]
bool path_allowed(const CommandScope& scope, const std::filesystem::path& path,
                  const std::filesystem::path& app_data_dir);

// How path_allowed follows links, open to the tests that hold the quick
// answer against the walk. Both take an absolute, lexically normal path.
namespace detail {

// Where the path leads once every symbolic link on the way is followed,
// dangling ones included, found one part at a time; the parts that do not
// exist are taken as written. Nothing when the links loop.
[[nodiscard]] std::optional<std::filesystem::path> follow_links_stepwise(const std::filesystem::path& absolute);

// Whether the kernel finds no link among the parts of the path that exist,
// in which case the walk above returns the path as it is. False also when it
// cannot tell.
[[nodiscard]] bool links_absent(const std::filesystem::path& absolute);

}  // namespace detail

// Matches `url` against the entries' `url` patterns. An address whose path
// holds a dot segment ("." or "..", also percent-encoded) is refused, so the
// address that was checked is the one a client sends as it stands.
[[nodiscard]] bool url_allowed(const CommandScope& scope, std::string_view url);

// The allow entry whose `name` equals `program`, or null.
[[nodiscard]] const Json* shell_program_entry(const CommandScope& scope, std::string_view program);

}  // namespace shell
