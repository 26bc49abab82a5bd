#pragma once
// Whole writes to a file descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace common {

// A whole write stopped because the system took no byte and named no error.
inline constexpr int kWroteNothing = -1;

// Writes all of `bytes`, going on after short writes and interruptions. A
// socket is written with send(MSG_NOSIGNAL), so that a peer that went away
// is an EPIPE error rather than a signal that ends the process. Returns 0,
// the errno that stopped it, or kWroteNothing.
inline int write_all(int fd, std::string_view bytes, bool socket = false) {
    while (!bytes.empty()) {
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return kWroteNothing;
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

}  // namespace common
