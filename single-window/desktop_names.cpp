// Instance names and the claim of the guard's abstract socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "single-window/desktop.hpp"

namespace single_window {

namespace {

constexpr std::string_view kNamePrefix = "vesko-plugin-single-window-";

struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// The path field holds a zero byte and then the name; the length counts no
// terminator, so the name is exactly those bytes.
std::expected<AbstractAddress, IoError> abstract_address(std::string_view sock_name) {
    AbstractAddress out;
    if (sock_name.find('\0') != std::string_view::npos)
        return std::unexpected(IoError::custom(IoKind::InvalidInput,
                                               "interior nul bytes are not allowed inside Unix domain socket names"));
    if (sock_name.size() > sizeof(out.addr.sun_path) - 1)
        return std::unexpected(IoError::custom(IoKind::InvalidInput,
                                               "local socket name length exceeds capacity of sun_path of sockaddr_un"));
    out.addr.sun_family = AF_UNIX;
    out.addr.sun_path[0] = '\0';
    std::memcpy(out.addr.sun_path + 1, sock_name.data(), sock_name.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock_name.size());
    return out;
}

}  // namespace

std::string normalized_process_name(std::string_view name) {
    while (name.ends_with(".exe")) name.remove_suffix(4);
    std::string out(name);
    for (char& c : out) {
        if (c == '_') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string socket_name(std::string_view name) { return std::string(kNamePrefix) + normalized_process_name(name); }

std::string pid_file_path(std::string_view name) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir ? tmpdir : "/tmp";
    std::string file = std::string(kNamePrefix) + normalized_process_name(name) + ".pid";
    if (dir.empty()) return file;
    if (dir.back() != '/') dir += '/';
    return dir + file;
}

std::expected<common::UniqueFd, IoError> bind_listener(std::string_view name) {
    const auto address = abstract_address(socket_name(name));
    if (!address) return std::unexpected(address.error());
    // An abstract name leaves no file behind that could be cleared, so the
    // second attempt only covers a holder that was just going away.
    for (int attempt = 0;; ++attempt) {
        common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::unexpected(IoError::os(errno));
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
            const int err = errno == EEXIST ? EADDRINUSE : errno;
            if (err == EADDRINUSE && attempt == 0) continue;
            return std::unexpected(IoError::os(err));
        }
        // -1 asks for the largest backlog the kernel allows.
        if (::listen(fd.get(), -1) != 0) return std::unexpected(IoError::os(errno));
        return fd;
    }
}

std::expected<common::UniqueFd, IoError> connect_abstract(std::string_view sock_name) {
    const auto address = abstract_address(sock_name);
    if (!address) return std::unexpected(address.error());
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(IoError::os(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0)
        return std::unexpected(IoError::os(errno));
    return fd;
}

}  // namespace single_window
