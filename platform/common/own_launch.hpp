#pragma once
// What this launch was started with, as the system holds it: the command
// line and the working directory, raw bytes that need not be UTF-8. Both
// single-instance checks hand them to the running instance.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace common {

// The arguments this process was started with, the program first; empty
// when /proc cannot be read.
inline std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return args;
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    // Each argument ends with a NUL byte; an empty argument is an empty run.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = bytes.find('\0', i);
        if (end == std::string::npos) end = bytes.size();
        args.push_back(bytes.substr(i, end - i));
        i = end + 1;
    }
    return args;
}

// The working directory, or nothing when it is gone or unreadable.
inline std::optional<std::string> own_working_directory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.data()));
            return buf;
        }
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace common
