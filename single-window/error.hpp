#pragma once
// I/O errors as the guard reports them, and the guard's own error type that
// its set-up step hands to the shell.
#include <string>

namespace single_window {

// The few kinds the guard's callers tell apart; the rest is Other.
enum class IoKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    AddrInUse,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    WriteZero,
    Interrupted,
    Other,
};

const char* io_kind_name(IoKind kind);

// An I/O failure: either a system error number, or a message of the guard's
// own for failures that do not come from the system (code 0).
struct IoError {
    int code = 0;
    IoKind kind = IoKind::Other;
    std::string message;

    static IoError os(int err);
    static IoError custom(IoKind kind, std::string message);

    // "Permission denied (os error 13)", or the own message.
    [[nodiscard]] std::string text() const;
    // Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
    // or Custom { kind: InvalidInput, error: "..." }.
    [[nodiscard]] std::string debug() const;

    // The kind decides, whatever the form: a system EADDRINUSE or an error
    // made with that kind.
    [[nodiscard]] bool is_addr_in_use() const { return kind == IoKind::AddrInUse; }
};

// The guard's failure. Its one variant is Io, around the I/O error that the
// start-up decision returned.
struct Error {
    IoError io;

    // Exactly the wrapped error's text: the shell's report adds the facility.
    [[nodiscard]] std::string display() const { return io.text(); }
    [[nodiscard]] std::string debug() const { return "Io(" + io.debug() + ")"; }
    // The errors the guard wraps never carry an underlying cause of their own.
    [[nodiscard]] const IoError* source() const { return nullptr; }
};

}  // namespace single_window
