#pragma once
// Restarting the application: the process facility starts the new process
// with kRestartAfterPidVariable set to the old process's id, then ends the
// old one. The new process waits at the start of the shell's set-up until
// the old one has ended, so that neither single-instance check finds the old
// process still holding the bus name, the guard's socket or its PID file.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr const char* kRestartAfterPidVariable = "HALVET_RESTART_AFTER_PID";

// An old process that does not end within this long is not waited for any
// longer; start-up then goes on and the checks decide as usual.
inline constexpr std::chrono::milliseconds kRestartWaitLimit{10'000};

// A process id as the variable holds it: plain decimal digits naming a
// process other than init; nothing for anything else.
[[nodiscard]] std::optional<pid_t> parse_restart_pid(std::string_view text);

// Waits until process `pid` has ended (a zombie counts as ended) or `limit`
// has passed; true when it has ended.
[[nodiscard]] bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit);

// Called first at start-up: when kRestartAfterPidVariable names another
// process, removes the variable, so that programs started later do not
// inherit it, and waits for that process as wait_for_process_end does.
void wait_for_restarted_process(std::chrono::milliseconds limit = kRestartWaitLimit);

// The file the launcher runs from, as its path names it now (after an
// update, the new program).
[[nodiscard]] std::expected<std::filesystem::path, std::string> restart_program_path();

// Starts the program at restart_program_path() with this process's
// arguments and environment plus kRestartAfterPidVariable; only the
// standard streams are handed on. Returns the new process's id.
[[nodiscard]] std::expected<pid_t, std::string> start_restarted_process();

}  // namespace shell
