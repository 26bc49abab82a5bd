#pragma once
// The desktop side of the guard: instance names, socket claim, PID file,
// primary-process match, duplicate-launch notice, the activation channel and
// the start-up decision.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "shell/app.hpp"
#include "single-window/config.hpp"
#include "single-window/error.hpp"
#include "single-window/models.hpp"

namespace single_window {

// ---- Instance names and socket claim ----

// Strips trailing ".exe" (exact case, repeatedly), maps '_' to '-', lowers
// ASCII capitals.
std::string normalized_process_name(std::string_view name);
// "vesko-plugin-single-window-" + normalised name; an abstract-namespace name.
std::string socket_name(std::string_view name);
// $TMPDIR (verbatim when set, else "/tmp") joined with
// "vesko-plugin-single-window-<normalised>.pid".
std::string pid_file_path(std::string_view name);

// Binds and listens on the abstract socket for `name`; close-on-exec,
// blocking. A taken name gives an error whose kind is AddrInUse.
std::expected<common::UniqueFd, IoError> bind_listener(std::string_view name);
// A connection to the abstract socket `sock_name`, or why not.
std::expected<common::UniqueFd, IoError> connect_abstract(std::string_view sock_name);

// ---- PID file ----

// The whole file as text; read without following a symbolic link.
std::expected<std::string, IoError> read_pid_file_text(const std::string& path);

// Writes all of `bytes`; a socket through send() without SIGPIPE, so that
// a primary that went away gives EPIPE rather than ending this process.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, bool socket = false);
// Trimmed signed 32-bit decimal, or nothing.
std::optional<std::int32_t> parse_primary_pid(std::string_view text);
std::optional<std::int32_t> read_primary_pid(const std::string& path);
// Replaces the file with this process's id, never writing through a link
// planted at its name.
std::expected<void, IoError> write_primary_pid(const std::string& path);
// Removes a PID file that holds no number or names no primary instance.
void cleanup_stale_pid_file(const std::string& path, const std::optional<std::string>& exe_path);

// ---- Primary-process match ----

// Path equality by components ("a//b/" equals "a/b"; ".." is not resolved).
bool paths_equal(std::string_view a, std::string_view b);
// Last component when it is an ordinary name.
std::optional<std::string_view> path_file_name(std::string_view path);
std::optional<std::string> current_exe_path();
// Does `id` name a running instance of this program other than the caller?
bool is_primary_process(std::int32_t id, const std::optional<std::string>& exe_path);

// ---- Console ----

// Writes `text` to `fd`; a failing write ends the process with status 101
// after "failed printing to <stream>: <error>".
void write_console_or_exit(int fd, std::string_view stream, std::string_view text);

// ---- Duplicate-launch notice ----

std::string duplicate_notice_text(std::string_view name, std::optional<std::int32_t> id,
                                  const std::optional<std::string>& notice_template);
// To stderr if a terminal, else stdout if a terminal, else nowhere.
void print_duplicate_notice(std::string_view name, std::optional<std::int32_t> id,
                            const std::optional<std::string>& notice_template);

// ---- Activation channel ----

// The listener gives up on a line longer than this (no payload): far above
// any real launch, since the kernel caps a command line at a few MiB.
inline constexpr std::size_t kMaxActivationLine = 64u << 20;

ActivationPayload current_activation_payload(std::string_view name);
ActivationPayload remote_activation_payload(std::string_view name);
// Delivers the payload's line to whoever holds the socket for `name`.
std::expected<void, IoError> notify_primary_instance(std::string_view name, const ActivationPayload& payload);
// Reads the first line of an accepted connection and closes it.
std::optional<ActivationPayload> read_activation_payload(common::UniqueFd connection);
// Starts the detached listener thread that serves later launches one at a
// time. A refused thread start ends the process with status 101.
void spawn_activation_listener(shell::App app, common::UniqueFd listener, std::optional<std::string> target_label,
                               ActivationCallback on_activation, bool raise_window);

// ---- Window activation ----

// Posts one activation task to the main thread; reports nothing.
void focus_existing_window(const shell::App& app, bool raise_window, const std::optional<std::string>& target_label,
                           std::optional<ActivationPayload> payload, ActivationCallback on_activation);
std::optional<shell::Window> find_target_window(const shell::App& app, const std::optional<std::string>& label);

// ---- The primary instance's state and the start-up decision ----

// Kept in the shell's managed state of the primary instance. Going away, it
// removes the PID file if the file still holds this process's id.
struct SingleInstance {
    shell::App app;
    std::string pid_file;
    std::string process_name;
    std::optional<std::string> target_label;
    ActivationCallback on_activation;
    bool raise_window = false;

    SingleInstance(shell::App app, std::string pid_file, std::string process_name,
                   std::optional<std::string> target_label, ActivationCallback on_activation, bool raise_window);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();
};

// Primary: the state. Duplicate launch: does not return (exit status 0).
// Otherwise the I/O error that stops start-up.
std::expected<std::unique_ptr<SingleInstance>, IoError> init(shell::App& app, const shell::SetupContext& context,
                                                             const Config& config, ActivationCallback on_activation);

}  // namespace single_window
