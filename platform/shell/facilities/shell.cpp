// "shell": starts the programs that the call's shell scope names, with the
// page's arguments, without a shell of its own in between.
//
// `execute` {program, args, options} runs the program to its end on the
// blocking pool and answers {code, signal, stdout, stderr}. `spawn`
// {program, args, options, onEvent} answers the process id once the program
// runs; a thread of the facility then reports on the channel, in order:
// {event: "Stdout" | "Stderr", payload: line} for every output line (without
// its line feed), {event: "Error", payload: text} if the output cannot be
// read or the program's end cannot be learned, and last, always,
// {event: "Terminated", payload: {code, signal}}, null where unknown. The page
// gets them in batches, one script run each, a batch at a time. While 1 MiB
// of a program's output waits for the page to run it, further lines are read
// and dropped: a program never waits for a slow page, and the launcher holds
// no more. "Error" and "Terminated" are never dropped.
//
// `program` is the name of a scope entry; the entry's `cmd` is what runs.
// The entry's `args` decide the arguments: false or none allows none, a list
// fixes them one by one, and true allows any (the launcher's own entries
// never say true: a page must not choose what a program is told to do).
// An item of the list is a text the argument must equal, {validator: regex}
// that the whole argument must match, or {beneath: "$APPDATA/dir"}: an
// absolute path that the kernel resolves beneath that directory of the data
// directory, without "..", links or anything else leading out; the program
// is then given the path it resolved to, with every link and ".." already
// resolved, so nothing the page names can lead it out. The program opens
// that path again by name: a process of the user's own that can write the
// data directory could still swap a folder on it for a link in between. The
// check guards against what the page names, not against the user's other
// programs. Options: `cwd` (the working directory) and `env` (variables
// added to the launcher's environment), for an entry whose `args` is true
// alone: a call that gives either (not null) to an entry that fixes its
// arguments (a list, false or none, as all of the launcher's own entries
// do) is refused before anything starts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/data_directory.hpp"
#include "shell/facilities.hpp"
#include "shell/facilities/blocking_job.hpp"
#include "shell/logic/beneath.hpp"
#include "shell/logic/scope.hpp"

extern char** environ;

namespace shell::facilities {

namespace {

using common::UniqueFd;

// Output kept by `execute` per stream; more is read and dropped, so that a
// chatty program neither blocks nor fills the launcher's memory.
constexpr std::size_t kExecuteOutputLimit = 16 << 20;
// A line longer than this reaches a spawn channel in pieces of this size.
constexpr std::size_t kLineLimit = 64 << 10;
// How much of a started program's output, encoded for the page, may wait
// for the page to run it; more is read and dropped.
constexpr std::size_t kOutputBacklog = 1 << 20;
// A batch grows to about this size: the page runs each in one go, and a
// smaller one leaves it free sooner for the rest of its work.
constexpr std::size_t kBatchSize = 256 << 10;

// An argument that names a path beneath a directory of the data directory,
// as checked on paper: the kernel has the last word when the call runs.
struct BeneathArgument {
    std::size_t index;     // in Launch::args
    std::string base;      // the directory, below the data directory; "." for itself
    std::string relative;  // the argument below `base`, ".." and links left for the kernel
};

struct Launch {
    std::string path;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::shared_ptr<DataDirectory> root;  // set when `beneath` is not empty
    std::vector<BeneathArgument> beneath;
    std::string refused;  // the refusal text, for a path the kernel turns down
};

// Where {beneath: "$APPDATA..."} points, below the data directory; nothing
// for a rule that names no directory of it.
std::optional<std::string> beneath_base(const Json& rule, const std::filesystem::path& data_dir) {
    constexpr std::string_view kAppData = "$APPDATA";
    if (!rule.is_string()) return std::nullopt;
    std::string_view text = rule.get_ref<const std::string&>();
    if (!text.starts_with(kAppData)) return std::nullopt;
    text.remove_prefix(kAppData.size());
    if (!text.empty() && text.front() != '/') return std::nullopt;
    // Made normal first, so that the rule cannot climb out of the data
    // directory with "..".
    return below(std::filesystem::path(data_dir.native() + std::string(text)).lexically_normal(), data_dir);
}

// `base` below the data directory as a lexically normal path without a
// trailing separator, as below() takes it.
std::filesystem::path directory_below(const std::filesystem::path& data_dir, const std::string& base) {
    std::filesystem::path dir = (data_dir / base).lexically_normal();
    return dir.has_filename() ? dir : dir.parent_path();
}

// Whether the arguments fit the rule on paper; the paths the rule wants
// beneath a directory are added to `launch`, for resolve_paths.
bool args_allowed(const Json& rule, App& app, Launch& launch) {
    const std::vector<std::string>& args = launch.args;
    if (rule.is_boolean()) return rule.get<bool>() || args.empty();
    if (rule.is_null()) return args.empty();
    if (!rule.is_array() || rule.size() != args.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Json& fixed = rule[i];
        if (fixed.is_string()) {
            if (fixed.get_ref<const std::string&>() != args[i]) return false;
        } else if (fixed.is_object() && fixed.contains("validator") && fixed["validator"].is_string()) {
            try {
                if (!std::regex_match(args[i], std::regex(fixed["validator"].get<std::string>()))) return false;
            } catch (const std::regex_error&) {
                return false;
            }
        } else if (fixed.is_object() && fixed.contains("beneath")) {
            if (!launch.root) launch.root = data_directory(app);
            auto base = beneath_base(fixed["beneath"], launch.root->path);
            std::filesystem::path path(args[i]);
            if (!base || args[i].find('\0') != std::string::npos || !path.is_absolute()) return false;
            auto relative = below(path, directory_below(launch.root->path, *base));
            if (!relative) return false;
            launch.beneath.push_back({i, std::move(*base), std::move(*relative)});
        } else {
            return false;
        }
    }
    return true;
}

// The path the kernel reached for an open handle: absolute, with every link
// and ".." resolved.
std::expected<std::string, int> path_of(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (std::size_t(n) == target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(std::size_t(n));
    if (!target.starts_with('/')) return std::unexpected(ENOENT);  // a file that has no path any more
    return target;
}

// Resolves the arguments that must lie beneath a directory, in the kernel,
// and puts what they resolved to in their place. Off the main thread.
std::expected<void, std::string> resolve_paths(Launch& launch) {
    for (const auto& argument : launch.beneath) {
        auto base = open_beneath(*launch.root, argument.base, O_PATH | O_DIRECTORY);
        if (!base) return std::unexpected(launch.refused);
        auto file = open_beneath(base->get(), argument.relative, O_PATH);
        if (!file) return std::unexpected(launch.refused);
        auto resolved = path_of(file->get());
        if (!resolved) return std::unexpected(launch.refused);
        launch.args[argument.index] = std::move(*resolved);
    }
    return {};
}

// What to start for the call, or the refusal text.
std::expected<Launch, std::string> launch_of(App& app, const Invocation& invocation) {
    auto program = invocation.string_arg("program");
    if (!program) return std::unexpected(program.error());

    Launch launch;
    const Json& payload = invocation.payload;
    if (auto args = payload.find("args"); args != payload.end() && !args->is_null()) {
        if (args->is_string()) launch.args.push_back(args->get<std::string>());
        else if (args->is_array() && std::ranges::all_of(*args, [](const Json& a) { return a.is_string(); }))
            for (const auto& arg : *args) launch.args.push_back(arg.get<std::string>());
        else return std::unexpected(invocation.invalid_args("args", "expected a list of texts"));
    }
    bool steered = false;  // the page gave a working folder or an environment
    if (auto options = payload.find("options"); options != payload.end() && options->is_object()) {
        if (auto cwd = options->find("cwd"); cwd != options->end() && !cwd->is_null()) {
            if (!cwd->is_string()) return std::unexpected(invocation.invalid_args("options", "`cwd` must be a text"));
            launch.cwd = cwd->get<std::string>();
            steered = true;
        }
        if (auto env = options->find("env"); env != options->end() && !env->is_null()) {
            steered = true;
            if (!env->is_object()) return std::unexpected(invocation.invalid_args("options", "`env` must be a map"));
            for (const auto& [name, value] : env->items()) {
                if (!value.is_string() || name.empty() || name.find('=') != std::string::npos)
                    return std::unexpected(invocation.invalid_args("options", "`env` must map names to texts"));
                launch.env.emplace_back(name, value.get<std::string>());
            }
        }
    }

    launch.refused = "program not allowed on the configured shell scope: " + *program;
    const Json* entry = shell_program_entry(invocation.scope, *program);
    if (!entry) return std::unexpected(launch.refused);
    auto cmd = entry->find("cmd");
    auto sidecar = entry->find("sidecar");
    // Bundled programs ("sidecars") are not part of this launcher.
    if (cmd == entry->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty() ||
        (sidecar != entry->end() && sidecar->is_boolean() && sidecar->get<bool>()))
        return std::unexpected(launch.refused);
    auto rule = entry->find("args");
    const bool any_args = rule != entry->end() && rule->is_boolean() && rule->get<bool>();
    if (!args_allowed(rule == entry->end() ? Json() : *rule, app, launch)) return std::unexpected(launch.refused);
    // A program whose arguments are fixed would otherwise still do what the
    // page wants: a library of its own in LD_PRELOAD, another PATH, or a
    // working folder that gives a relative argument another meaning.
    if (steered && !any_args)
        return std::unexpected("the shell scope of " + *program +
                               " lets the page set no environment or working folder");
    launch.path = cmd->get<std::string>();
    return launch;
}

struct Started {
    pid_t pid;
    UniqueFd out, err;
};

// The launcher's environment with the launch's own variables in place of
// any of the same name.
std::vector<std::string> environment_of(const Launch& launch) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (std::ranges::none_of(launch.env, [&](const auto& pair) { return pair.first == name; }))
            texts.emplace_back(text);
    }
    for (const auto& [name, value] : launch.env) texts.push_back(std::string(name).append("=").append(value));
    return texts;
}

// The texts as the list of pointers exec takes; valid while `texts` is.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Starts the program with standard input from /dev/null and its output into
// two pipes. The child's signal mask and handlers are reset to the defaults,
// except that SIGPIPE is ignored when `outlive_pipes` is set: a started game
// must not die on its next line of output once the launcher that read it
// has gone.
std::expected<Started, std::string> start(const Launch& launch, bool outlive_pipes) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(common::last_os_error_text());
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(common::last_os_error_text());
    UniqueFd err_read(err[0]), err_write(err[1]);

    std::vector<std::string> env_texts = environment_of(launch);
    std::vector<char*> envp = null_terminated(env_texts);
    std::vector<std::string> argv_texts{launch.path};
    argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = null_terminated(argv_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (outlive_pipes) sigdelset(&all, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Only an "ignore" disposition passes through exec, so the launcher's
    // own is switched for the moment of the start; one start at a time, so
    // that the launcher's is always put back.
    static std::mutex disposition;
    std::unique_lock lock(disposition, std::defer_lock);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    if (outlive_pipes) {
        lock.lock();
        ::sigaction(SIGPIPE, &ignore, &previous);
    }
    pid_t pid = 0;
    // A `cmd` without a slash is looked up on the launcher's PATH.
    int failed = posix_spawnp(&pid, launch.path.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (outlive_pipes) ::sigaction(SIGPIPE, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return std::unexpected(common::os_error_text(failed));
    return Started{pid, std::move(out_read), std::move(err_read)};
}

struct Exit {
    Json code = nullptr, signal = nullptr;
};

std::expected<Exit, std::string> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(common::last_os_error_text());
    Exit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

// Reads both pipes until both are closed, handing each piece to `take`
// (0 for standard output, 1 for standard error).
template <class Take>
std::expected<void, std::string> drain(UniqueFd (&pipes)[2], Take take) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        pollfd fds[2];
        int which[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]) continue;
            fds[count] = pollfd{pipes[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0) return {};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::last_os_error_text());
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(common::last_os_error_text());
            if (n == 0) pipes[which[i]].reset();
            else take(which[i], std::string_view(buffer.data(), std::size_t(n)));
        }
    }
}

void execute_command(App& app, Invocation& invocation) {
    auto launch = launch_of(app, invocation);
    if (!launch) return invocation.resolver.reject(launch.error());
    on_blocking_pool(invocation, [launch = std::move(*launch)]() mutable -> std::expected<Json, std::string> {
        if (auto resolved = resolve_paths(launch); !resolved) return std::unexpected(resolved.error());
        auto started = start(launch, false);
        if (!started) return std::unexpected(started.error());
        std::string output[2];
        UniqueFd pipes[2] = {std::move(started->out), std::move(started->err)};
        auto drained = drain(pipes, [&](int stream, std::string_view piece) {
            std::string& kept = output[stream];
            kept.append(piece.substr(0, kExecuteOutputLimit - std::min(kExecuteOutputLimit, kept.size())));
        });
        auto exit = wait_for(started->pid);
        if (!drained) return std::unexpected(drained.error());
        if (!exit) return std::unexpected(exit.error());
        return Json{{"code", exit->code}, {"signal", exit->signal}, {"stdout", output[0]}, {"stderr", output[1]}};
    });
}

// What a started program's channel holds for the page. One batch at a time
// is out in the page; lines gathered meanwhile go as the next batch once the
// page has run that one, so a program that writes fast costs few, large
// script runs. Lines beyond the backlog are dropped, never waited for: the
// program must not stall on a full pipe because the page is slow or does
// not listen, and what the launcher holds stays bounded.
class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    explicit Outbox(Channel channel) : channel_(std::move(channel)) {}

    // Queues an output line, unless the page is too far behind.
    void add_line(const char* kind, std::string_view line) {
        if (held_.load(std::memory_order_relaxed) + line.size() > kOutputBacklog) return;
        add(Json{{"event", kind}, {"payload", std::string(line)}});
    }
    // Queues a message that is never dropped.
    void add(const Json& message) {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() || waiting_.back().size() >= kBatchSize) waiting_.emplace_back();
        std::size_t before = waiting_.back().size();
        waiting_.back().add(message);
        held_ += waiting_.back().size() - before;
    }
    // Sends what waits, unless a batch is still out: its end sends the rest.
    void send() {
        ChannelBatch batch;
        {
            std::lock_guard lock(mutex_);
            if (out_ || waiting_.empty()) return;
            out_ = true;
            batch = std::move(waiting_.front());
            waiting_.pop_front();
        }
        std::size_t size = batch.size();
        channel_.send_batch(std::move(batch), [self = shared_from_this(), size] { self->ran(size); });
    }

private:
    void ran(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            out_ = false;
            held_ -= size;
        }
        send();
    }

    Channel channel_;
    std::mutex mutex_;
    std::deque<ChannelBatch> waiting_;  // none empty
    bool out_ = false;                  // a batch is in the page and has not run yet
    // The encoded size of what waits and of the batch out; read unlocked by
    // the one thread that adds, for a bound that a line more or less does
    // not change.
    std::atomic<std::size_t> held_{0};
};

// Follows one started program: its output lines, then its end.
void watch(Started started, Channel channel) {
    static constexpr const char* kinds[2] = {"Stdout", "Stderr"};
    auto outbox = std::make_shared<Outbox>(std::move(channel));
    std::string lines[2];  // a line begun in an earlier read
    auto flush = [&](int stream) {
        outbox->add_line(kinds[stream], lines[stream]);
        lines[stream].clear();
    };
    UniqueFd pipes[2] = {std::move(started.out), std::move(started.err)};
    auto drained = drain(pipes, [&](int stream, std::string_view piece) {
        std::string& line = lines[stream];
        while (!piece.empty()) {
            std::size_t end = piece.find('\n');
            // The common case, a whole line within the piece, is not copied.
            if (line.empty() && end != std::string_view::npos && end <= kLineLimit) {
                outbox->add_line(kinds[stream], piece.substr(0, end));
                piece.remove_prefix(end + 1);
                continue;
            }
            std::string_view part = piece.substr(0, end);
            std::size_t taken = std::min(part.size(), kLineLimit - line.size());
            line.append(part.substr(0, taken));
            piece.remove_prefix(taken);
            if (!piece.empty() && piece.front() == '\n') {
                piece.remove_prefix(1);
                flush(stream);
            } else if (line.size() == kLineLimit) {
                flush(stream);
            }
        }
        outbox->send();
    });
    for (int stream = 0; stream < 2; ++stream)
        if (!lines[stream].empty()) flush(stream);
    if (!drained) outbox->add({{"event", "Error"}, {"payload", drained.error()}});
    auto exit = wait_for(started.pid);
    // "Terminated" is always the last message, so that the page knows when
    // to let go of the channel; a status that could not be learned is null,
    // after an "Error" that says why.
    if (!exit) outbox->add({{"event", "Error"}, {"payload", exit.error()}});
    const Exit status = exit.value_or(Exit{});
    outbox->add({{"event", "Terminated"}, {"payload", {{"code", status.code}, {"signal", status.signal}}}});
    outbox->send();
}

void spawn_command(App& app, Invocation& invocation) {
    auto launch = launch_of(app, invocation);
    if (!launch) return invocation.resolver.reject(launch.error());
    auto channel = invocation.channel_arg("onEvent");
    if (!channel) return invocation.resolver.reject(channel.error());
    // Starting waits for the program's exec, so it happens off the main
    // thread; the same thread then follows the program for its whole life.
    std::thread([launch = std::move(*launch), channel = std::move(*channel),
                 resolver = std::move(invocation.resolver)]() mutable {
        if (auto resolved = resolve_paths(launch); !resolved) return resolver.reject(resolved.error());
        auto started = start(launch, true);
        if (!started) return resolver.reject(started.error());
        resolver.resolve(started->pid);
        watch(std::move(*started), std::move(channel));
    }).detach();
}

}  // namespace

Facility shell() {
    return Facility{.name = "shell", .commands = {{"execute", execute_command}, {"spawn", spawn_command}}};
}

}  // namespace shell::facilities
