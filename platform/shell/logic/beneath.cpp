#include "shell/logic/beneath.hpp"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "common/os_error.hpp"

namespace shell {

namespace {

using common::UniqueFd;
using Path = std::filesystem::path;

// Without openat2 a path could only be checked on paper and used later,
// which a link swapped in between defeats; so nothing is done at all.
constexpr const char* kNoBeneath =
    "file-system commands are unavailable: this kernel has no openat2 (Linux 5.6 or later is needed)";

long raw_openat2(int dir, const char* path, const open_how& how) {
    return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Where a directory is made: beneath the data directory, which is made
// itself when missing, or beneath an open directory.
struct Base {
    DataDirectory* root;
    int dir;
};

Beneath<UniqueFd> open_in(const Base& base, const std::string& relative, int flags) {
    return base.root ? open_beneath(*base.root, relative, flags) : open_beneath(base.dir, relative, flags);
}

Beneath<BeneathEntry> entry_in(const Base& base, const std::string& relative) {
    return base.root ? open_entry(*base.root, relative) : open_entry(base.dir, relative);
}

// The data directory itself and its parents: named by the launcher, not by
// the page, so made by path.
Beneath<void> make_data_directory(const Path& path, bool recursive, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int err = errno;
    struct stat info;
    if (recursive && err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    if (recursive && err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        if (auto parent = make_data_directory(path.parent_path(), true, mode); !parent) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return {};
        err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    }
    return std::unexpected(err);
}

Beneath<void> make_in(const Base& base, const std::string& relative, bool recursive, mode_t mode) {
    if (relative == "." && base.root) {
        if (!openat2_available()) return std::unexpected(ENOSYS);
        auto made = make_data_directory(base.root->path, recursive, mode);
        if (made) forget_if_replaced(*base.root);
        return made;
    }
    auto is_directory = [&] { return bool(open_in(base, relative, O_PATH | O_DIRECTORY)); };
    auto [parent, name] = split_last(relative);
    if (relative == "." || name == "." || name == "..") {
        auto dir = open_in(base, relative, O_PATH | O_DIRECTORY);
        if (!dir) return std::unexpected(dir.error());
        if (recursive) return {};
        return std::unexpected(EEXIST);
    }
    auto entry = entry_in(base, relative);
    if (!entry && entry.error() == ENOENT && recursive) {
        if (auto made = make_in(base, parent, true, mode); !made) return made;
        entry = entry_in(base, relative);
    }
    if (!entry) return std::unexpected(entry.error());
    if (::mkdirat(entry->dir.get(), entry->name.c_str(), mode) == 0) return {};
    int err = errno;
    if (recursive && err == EEXIST && is_directory()) return {};
    return std::unexpected(err);
}

}  // namespace

void name_data_directory(DataDirectory& root, const Path& path) {
    std::call_once(root.named, [&] {
        root.path = path.lexically_normal();
        if (!root.path.has_filename()) root.path = root.path.parent_path();
    });
}

std::string forbidden(const std::string& text) { return "forbidden path: " + text; }

std::string beneath_failure_text(const std::string& text, int err) {
    if (err == EXDEV) return forbidden(text);
    if (err == ENOSYS) return kNoBeneath;
    return common::os_error_text(err);
}

std::optional<std::string> below(const Path& path, const Path& data_dir) {
    auto it = path.begin();
    for (const Path& part : data_dir) {
        while (it != path.end() && (*it == "." || it->empty())) ++it;
        if (it == path.end() || *it != part) return std::nullopt;
        ++it;
    }
    std::string rest;
    for (; it != path.end(); ++it) {
        if (it->empty()) continue;  // a trailing separator
        if (!rest.empty()) rest += '/';
        rest += it->native();
    }
    return rest.empty() ? "." : rest;
}

bool openat2_available() {
    static const bool available = [] {
        open_how how{.flags = O_PATH | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_BENEATH};
        long fd = raw_openat2(AT_FDCWD, ".", how);
        if (fd >= 0) ::close(int(fd));
        return !(fd < 0 && errno == ENOSYS);
    }();
    return available;
}

Beneath<int> root_fd(DataDirectory& root) {
    if (!openat2_available()) return std::unexpected(ENOSYS);
    std::lock_guard lock(root.mutex);
    if (!root.fd) {
        root.fd.reset(::open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.fd) return std::unexpected(errno);
    }
    return root.fd.get();
}

void forget_if_replaced(DataDirectory& root) {
    std::lock_guard lock(root.mutex);
    struct stat held, named;
    if (root.fd && (::fstat(root.fd.get(), &held) != 0 || ::stat(root.path.c_str(), &named) != 0 ||
                    held.st_ino != named.st_ino || held.st_dev != named.st_dev))
        root.fd.reset();
}

// A rename elsewhere while ".." is resolved fails with EAGAIN, which is
// tried again.
Beneath<UniqueFd> open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
    open_how how{.flags = std::uint64_t(flags | O_CLOEXEC),
                 .mode = (flags & O_CREAT) ? std::uint64_t(mode) : 0,
                 .resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS};
    for (int attempt = 0;; ++attempt) {
        long fd = raw_openat2(dir, relative.c_str(), how);
        if (fd >= 0) return UniqueFd(int(fd));
        if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
        return std::unexpected(errno);
    }
}

Beneath<UniqueFd> open_beneath(DataDirectory& root, const std::string& relative, int flags, mode_t mode) {
    auto dir = root_fd(root);
    if (!dir) return std::unexpected(dir.error());
    return open_beneath(*dir, relative, flags, mode);
}

std::pair<std::string, std::string> split_last(const std::string& relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string::npos) return {".", relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

namespace {

template <class Start>
Beneath<BeneathEntry> entry_from(Start& start, const std::string& relative, int dir_flags) {
    if (relative == ".") return std::unexpected(EXDEV);
    auto [parent, name] = split_last(relative);
    if (name == "." || name == "..") return std::unexpected(EINVAL);
    auto dir = open_beneath(start, parent, dir_flags | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return BeneathEntry{std::move(*dir), std::move(name)};
}

}  // namespace

Beneath<BeneathEntry> open_entry(int dir, const std::string& relative, int dir_flags) {
    return entry_from(dir, relative, dir_flags);
}

Beneath<BeneathEntry> open_entry(DataDirectory& root, const std::string& relative, int dir_flags) {
    return entry_from(root, relative, dir_flags);
}

Beneath<void> make_directory(int dir, const std::string& relative, bool recursive, mode_t mode) {
    return make_in(Base{nullptr, dir}, relative, recursive, mode);
}

Beneath<void> make_directory(DataDirectory& root, const std::string& relative, bool recursive, mode_t mode) {
    return make_in(Base{&root, -1}, relative, recursive, mode);
}

}  // namespace shell
