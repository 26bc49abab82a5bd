#pragma once
// Starting the launcher anew: the process facility's restart, after an
// update or a change of settings.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::restart {

// Set in the new process's environment to the PID of the process that
// started it. The new process waits (bounded) for that process to end
// before it looks for another instance.
inline constexpr std::string_view kAfterPidVariable = "HALVET_RESTART_AFTER_PID";

// The file the launcher runs from, as its path names it now (after an
// update, the new program).
std::expected<std::filesystem::path, std::string> program_path();

// Starts the program at program_path() with this process's arguments and
// environment plus kAfterPidVariable; only the standard streams are handed
// on. Returns the new process's id.
std::expected<pid_t, std::string> start_successor();

}  // namespace shell::restart
