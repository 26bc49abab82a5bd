#pragma once
// Scope checks of the scoped facilities, against the entries that the access
// decision attached to a call (Invocation::scope). A call is accepted when its
// argument matches at least one allow entry and no deny entry.
#include <filesystem>
#include <string_view>

#include "shell/app.hpp"

namespace shell {

// `path` must be absolute; it is normalised lexically (".", ".." and repeated
// separators resolved) before it is matched against the entries' `path`
// patterns, in which "$APPDATA" stands for `app_data_dir`.
bool path_allowed(const CommandScope& scope, const std::filesystem::path& path,
                  const std::filesystem::path& app_data_dir);

// Matches `url` against the entries' `url` patterns.
bool url_allowed(const CommandScope& scope, std::string_view url);

// The allow entry whose `name` equals `program`, or null.
const Json* shell_program_entry(const CommandScope& scope, std::string_view program);

}  // namespace shell
