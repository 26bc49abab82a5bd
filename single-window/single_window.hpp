#pragma once
// The "single-window" facility: keeps one primary instance per product name.
#include "shell/app.hpp"
#include "single-window/config.hpp"

namespace single_window {

// Builds the facility for `config`; start-up registers it with the shell.
shell::Facility init_with(Config config);

}  // namespace single_window
