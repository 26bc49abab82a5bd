// Both ends of the activation channel: a later launch sends one line, the
// primary instance's listener thread reads it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/own_launch.hpp"
#include "common/utf8.hpp"
#include "single-window/desktop.hpp"

namespace single_window {

namespace {

// A sender tries to connect at most 10 times and sleeps 50 ms after every failure, the last one
// included, so it gives up after about 500 ms of pauses.
constexpr int kConnectAttempts = 10;
constexpr auto kConnectPause = std::chrono::milliseconds(50);
// One read takes at most this many bytes, and anything after the first newline in a chunk is
// dropped.
constexpr std::size_t kReadChunk = 8192;
// The listener is one thread serving one peer at a time, and any local
// process may connect, so one peer may neither hold it nor fill memory
// without end (kMaxActivationLine). A real sender writes its line at once.
constexpr int kLineWaitMs = 10'000;
// A failed accept that keeps failing (no free descriptors) must not spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

// Each text is replaced by its lossy UTF-8 form, keeping order and count, so the payload carries
// only valid UTF-8.
std::vector<std::string> lossy_all(const std::vector<std::string>& texts) {
    std::vector<std::string> valid;
    valid.reserve(texts.size());
    for (const auto& text : texts) valid.push_back(common::utf8::lossy(text));
    return valid;
}

// The message goes straight to the descriptor, and stdio is flushed first because _exit runs
// neither destructors nor atexit handlers.
[[noreturn]] void fatal(const std::string& message) {
    const std::string line = message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::fflush(nullptr);
    ::_exit(101);
}

}  // namespace

// The working directory stays empty when it cannot be determined; it is never replaced by a
// default.
ActivationPayload current_activation_payload(std::string_view name) {
    return ActivationPayload{
        .processName = std::string(name),
        .pid = static_cast<std::uint32_t>(::getpid()),
        .argv = lossy_all(common::own_command_line()),
        .cwd = common::own_working_directory().transform(
            [](const std::string& cwd) { return common::utf8::lossy(cwd); }),
    };
}

// Same name and pid as the local payload, but no command line and no directory.
ActivationPayload remote_activation_payload(std::string_view name) {
    return ActivationPayload{
        .processName = std::string(name),
        .pid = static_cast<std::uint32_t>(::getpid()),
        .argv = {},
        .cwd = std::nullopt,
    };
}

// An encoding failure comes back as InvalidData before any connection is tried; otherwise the line
// and its newline are written as two separate writes.
std::expected<void, IoError> notify_primary_instance(std::string_view name, const ActivationPayload& payload) {
    const std::string sock = socket_name(name);
    const auto text = encode_activation_payload(payload);
    if (!text) return std::unexpected(IoError::custom(IoKind::InvalidData, text.error()));

    common::UniqueFd connection;
    IoError last;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        auto connected = connect_abstract(sock);
        if (connected) {
            connection = std::move(*connected);
            break;
        }
        last = std::move(connected.error());
        std::this_thread::sleep_for(kConnectPause);
    }
    // The connection is empty only when all attempts failed, and then last holds the error from
    // the final attempt.
    if (!connection) return std::unexpected(last);

    if (auto sent = write_all(connection.get(), *text, true); !sent) return sent;
    return write_all(connection.get(), "\n", true);
}

// One deadline covers the whole line, so a peer sending a byte at a time still has 10 s in all.
// Reading stops at the first newline, at end of stream, on a read error or on timeout, and only
// the first two lead to decoding.
std::optional<ActivationPayload> read_activation_payload(common::UniqueFd connection) {
    std::vector<char> buf(kReadChunk);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd wait{connection.get(), POLLIN, 0};
        // The remaining time is clamped at 0, so after the deadline poll returns at once and the
        // connection is dropped.
        const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;

        const ssize_t n = ::read(connection.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // At end of stream the bytes gathered so far are decoded, even without a newline.
        if (n == 0) break;
        const auto* begin = buf.data();
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(n)));
        line.append(begin, newline ? newline + 1 : begin + n);
        // The limit is checked after every chunk, so an over-long line is refused before its
        // newline arrives.
        if (line.size() > kMaxActivationLine) return std::nullopt;
        if (newline) break;
    }
    return decode_activation_payload(line);
}

void spawn_activation_listener(shell::App app, common::UniqueFd listener, std::optional<std::string> target_label,
                               ActivationCallback on_activation, bool raise_window) {
    // A failure to create the thread throws, and it becomes a fatal exit because the instance
    // would otherwise hold the name without serving it.
    try {
        std::thread([app = std::move(app), listener = std::move(listener), target_label = std::move(target_label),
                     on_activation = std::move(on_activation), raise_window]() {
            for (;;) {
                // The loop never ends, and the detached thread keeps the listener open for the
                // life of the process.
                const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetryPause);
                    continue;
                }
                // A connection that yields no payload still reaches focus_existing_window, so the
                // window is raised but the callback is skipped.
                auto payload = read_activation_payload(common::UniqueFd(fd));
                // The callback is copied, not moved, because every later connection needs it
                // again.
                focus_existing_window(app, raise_window, target_label, std::move(payload), on_activation);
            }
        }).detach();
    } catch (const std::system_error& e) {
        fatal("failed to spawn thread: " + IoError::os(e.code().value()).debug());
    }
}

}  // namespace single_window
