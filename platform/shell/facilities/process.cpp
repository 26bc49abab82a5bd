// "process": the page ends the launcher, or starts it anew (after an update
// or a change of settings). A restart starts the program now at the
// launcher's path with the same arguments and ends this process; the new
// one waits for this one's end before it claims the single window, since
// this one holds the guard until it is gone.
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "common/own_launch.hpp"
#include "shell/core/core.hpp"
#include "shell/facilities.hpp"
#include "shell/logic/update/restart.hpp"

extern char** environ;

namespace shell {

std::expected<std::filesystem::path, std::string> restart_program_path() {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::unexpected("cannot find the launcher's own file: " + error.message());
    // An update renamed a new file over the one this process was started
    // from; the path now names the new file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::expected<pid_t, std::string> start_restarted_process() {
    auto program = restart_program_path();
    if (!program) return std::unexpected(program.error());
    std::vector<std::string> args = common::own_command_line();
    if (args.empty()) args.push_back(program->string());

    std::string marker = std::string(kRestartAfterPidVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(marker)) environment.emplace_back(*entry);
    environment.push_back(marker + std::to_string(::getpid()));

    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        list.reserve(texts.size() + 1);
        for (auto& text : texts) list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    auto argv = pointers(args);
    auto envp = pointers(environment);

    // Only the standard streams go to the new process: the window system's
    // and the guard's descriptors stay with this one.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected("cannot start " + program->string() + ": " + std::strerror(error));
    return pid;
}

}  // namespace shell

namespace shell::facilities {

namespace {

void exit(App& app, Invocation& invocation) {
    int code = 0;
    if (auto it = invocation.payload.find("code"); it != invocation.payload.end() && !it->is_null()) {
        if (!it->is_number_integer())
            return invocation.resolver.reject(invocation.invalid_args("code", "expected an integer"));
        code = it->get<int>();
    }
    app.exit(code);
}

void restart_process(App& app, Invocation& invocation) {
    auto started = start_restarted_process();
    if (!started) return invocation.resolver.reject(started.error());
    app.exit(0);
}

}  // namespace

Facility process() { return Facility{.name = "process", .commands = {{"exit", exit}, {"restart", restart_process}}}; }

}  // namespace shell::facilities
