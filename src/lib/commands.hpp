#pragma once
#include <string_view>

#include "shell/app.hpp"

namespace halvet {

// The native command table: takes "extract_zip" and nothing else.
bool handle_command(shell::Invocation& invocation);
// Whether the table has a command of that name.
bool is_native_command(std::string_view name);

}  // namespace halvet
