// The PID file in the shared temporary directory, the guard's warnings, and
// the teardown of the primary instance's state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "single-window/desktop.hpp"
#include "single-window/utf8.hpp"

namespace single_window {

std::expected<void, IoError> write_all(int fd, std::string_view bytes, bool socket) {
    int error = common::write_all(fd, bytes, socket);
    if (error == common::kWroteNothing)
        return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    if (error) return std::unexpected(IoError::os(error));
    return {};
}

namespace {

// A path with a NUL byte would silently name a shorter path at the system
// boundary; refuse it instead.
std::optional<IoError> nul_in_path(const std::string& path) {
    if (path.find('\0') == std::string::npos) return std::nullopt;
    return IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
}

std::string random_suffix() {
    std::random_device device;
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    return buf;
}

// Only a terminal sees the guard's warnings.
void warn(std::string_view message, const std::string& path) {
    if (!::isatty(STDERR_FILENO)) return;
    std::string line = "Warning: ";
    line += message;
    line += ": ";
    line += common::utf8::lossy(path);
    line += '\n';
    write_console_or_exit(STDERR_FILENO, "stderr", line);
}

}  // namespace

void write_console_or_exit(int fd, std::string_view stream, std::string_view text) {
    const auto written = write_all(fd, text);
    if (written) return;
    std::string report = "failed printing to ";
    report += stream;
    report += ": " + written.error().text() + "\n";
    (void)write_all(STDERR_FILENO, report);
    std::fflush(nullptr);
    ::_exit(101);
}

std::expected<std::string, IoError> read_pid_file_text(const std::string& path) {
    if (auto bad = nul_in_path(path)) return std::unexpected(*bad);
    // O_NOFOLLOW: the directory is shared, so a link at the name may point
    // anywhere. O_NONBLOCK: a FIFO planted there must not hang start-up.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(IoError::os(errno));
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::os(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!common::utf8::is_valid(text))
        return std::unexpected(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    return text;
}

std::optional<std::int32_t> parse_primary_pid(std::string_view text) {
    text = utf8::trim_white_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> read_primary_pid(const std::string& path) {
    const auto text = read_pid_file_text(path);
    if (!text) return std::nullopt;
    return parse_primary_pid(*text);
}

std::expected<void, IoError> write_primary_pid(const std::string& path) {
    if (auto bad = nul_in_path(path)) return std::unexpected(*bad);
    const std::string digits = std::to_string(static_cast<std::uint32_t>(::getpid()));

    // The name is predictable and the directory shared: never open it for
    // writing. A fresh file beside it, created exclusively, then renamed over
    // the name, replaces whatever sits there (a planted link included)
    // without writing through it, and readers never see a half-written file.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    common::UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        temp.assign(dir).append(".").append(base).append(".").append(random_suffix()).append(".tmp");
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && (errno != EEXIST || attempt == 15)) return std::unexpected(IoError::os(errno));
    }
    if (auto written = write_all(fd.get(), digits); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(IoError::os(err));
    }
    return {};
}

void cleanup_stale_pid_file(const std::string& path, const std::optional<std::string>& exe_path) {
    const auto text = read_pid_file_text(path);
    if (!text) {
        if (text.error().code != ENOENT) warn("failed to read PID file: " + text.error().text(), path);
        return;
    }
    std::string_view reason;
    if (const auto id = parse_primary_pid(*text); !id) {
        reason = "PID file contained invalid data";
    } else if (is_primary_process(*id, exe_path)) {
        return;
    } else {
        reason = "PID file pointed to a non-primary process";
    }
    // unlink removes a link itself, never its target.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    const int err = errno;
    warn("failed to delete stale PID file after cleanup (" + std::string(reason) + "): " + common::os_error_text(err),
         path);
}

SingleInstance::SingleInstance(shell::App app, std::string pid_file, std::string process_name,
                               std::optional<std::string> target_label, ActivationCallback on_activation,
                               bool raise_window)
    : app(std::move(app)),
      pid_file(std::move(pid_file)),
      process_name(std::move(process_name)),
      target_label(std::move(target_label)),
      on_activation(std::move(on_activation)),
      raise_window(raise_window) {}

SingleInstance::~SingleInstance() {
    // A file with another id belongs to another process; one without a
    // number is left for the stale clean-up of a later start.
    const auto id = read_primary_pid(pid_file);
    if (id && static_cast<std::uint32_t>(*id) == static_cast<std::uint32_t>(::getpid()))
        (void)::unlink(pid_file.c_str());
}

}  // namespace single_window
