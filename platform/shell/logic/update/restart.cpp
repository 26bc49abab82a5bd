#include "shell/logic/update/restart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

// Kernels without pidfd_open (before 5.3), or sandboxes that forbid it, leave
// reading /proc now and then.
constexpr auto kProcPollPause = std::chrono::milliseconds(50);

// Whether /proc still shows `pid` as a live process: a zombie has ended,
// it only waits for its parent to collect its status.
bool proc_shows_running(pid_t pid) {
    common::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[512];
    ssize_t n;
    do n = ::read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // "pid (comm) state ...": the name may hold spaces and parentheses.
    const std::string_view stat(buf, std::size_t(n));
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

std::optional<pid_t> parse_restart_pid(std::string_view text) {
    pid_t pid = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
    return pid;
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0 && errno == ESRCH) return true;
    if (opened >= 0) {
        common::UniqueFd pidfd{static_cast<int>(opened)};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ended{pidfd.get(), POLLIN, 0};
            const int ready = ::poll(&ended, 1, int(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }
    for (;;) {
        if (!proc_shows_running(pid)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kProcPollPause);
    }
}

void wait_for_restarted_process(std::chrono::milliseconds limit) {
    const char* value = std::getenv(kRestartAfterPidVariable);
    if (!value) return;
    const std::optional<pid_t> pid = parse_restart_pid(value);
    ::unsetenv(kRestartAfterPidVariable);
    // A process still there after the limit is stuck; the launch goes on
    // rather than never coming up.
    if (pid && *pid != ::getpid()) (void)wait_for_process_end(*pid, limit);
}

}  // namespace shell
