#pragma once
#include "shell/app.hpp"

namespace halvet {

// The native command table: takes "extract_zip" and nothing else.
bool handle_command(shell::Invocation& invocation);

}  // namespace halvet
