/*
 * Builds IoError values from an errno code, which is mapped to a coarse IoKind, or from a kind
 * plus a message, and renders them in two forms. text() gives the plain OS description or the
 * message, and debug() gives a structured form naming the kind. A code of zero marks a custom
 * error, and both renderers branch on it.
 */
#include "single-window/error.hpp"

#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace single_window {

namespace {

// EACCES and EPERM both count as PermissionDenied, and any errno not listed becomes Other.
IoKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case EPIPE: return IoKind::BrokenPipe;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EEXIST: return IoKind::AlreadyExists;
        case EINVAL: return IoKind::InvalidInput;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

// Only quotes and backslashes are escaped: a"b becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

const char* io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound: return "NotFound";
        case IoKind::PermissionDenied: return "PermissionDenied";
        case IoKind::ConnectionRefused: return "ConnectionRefused";
        case IoKind::ConnectionReset: return "ConnectionReset";
        case IoKind::BrokenPipe: return "BrokenPipe";
        case IoKind::AddrInUse: return "AddrInUse";
        case IoKind::AlreadyExists: return "AlreadyExists";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::WriteZero: return "WriteZero";
        case IoKind::Interrupted: return "Interrupted";
        case IoKind::Other: return "Other";
    }
    // Reached only for a value outside the listed enumerators.
    return "Other";
}

IoError IoError::os(int err) { return IoError{err, kind_of_errno(err), {}}; }

// The code is set to 0 so that text() and debug() treat the error as custom.
IoError IoError::custom(IoKind kind, std::string message) { return IoError{0, kind, std::move(message)}; }

std::string IoError::text() const { return code != 0 ? common::os_error_text(code) : message; }

std::string IoError::debug() const {
    // Example: custom InvalidData with message x prints Custom { kind: InvalidData, error: "x" }.
    if (code == 0) return std::string("Custom { kind: ") + io_kind_name(kind) + ", error: " + quoted(message) + " }";
    char buf[256];
    // The returned pointer is used rather than buf, because the GNU form of strerror_r may return
    // a static string without filling buf.
    const char* description = strerror_r(code, buf, sizeof buf);
    return "Os { code: " + std::to_string(code) + ", kind: " + io_kind_name(kind) +
           ", message: " + quoted(description) + " }";
}

}  // namespace single_window
