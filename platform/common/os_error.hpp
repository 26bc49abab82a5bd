#pragma once
// Display texts of operating-system errors, in the one form the launcher
// shows everywhere: the system's description, then " (os error N)".
#include <cerrno>
#include <cstring>
#include <string>

namespace common {

inline std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

inline std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace common
