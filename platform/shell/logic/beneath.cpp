#include "shell/logic/beneath.hpp"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <vector>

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

namespace {

// The data directory's handle, held by the caller for as long as it resolves
// beneath it; ENOENT while the directory does not exist yet.
Beneath<std::shared_ptr<const UniqueFd>> root_fd(DataDirectory& root) {
    if (!openat2_available()) return std::unexpected(ENOSYS);
    std::lock_guard lock(root.mutex);
    if (!root.fd) {
        UniqueFd opened(::open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return std::unexpected(errno);
        root.fd = std::make_shared<const UniqueFd>(std::move(opened));
    }
    return root.fd;
}

}  // namespace

void forget_if_replaced(DataDirectory& root) {
    std::lock_guard lock(root.mutex);
    struct stat held, named;
    if (root.fd && (::fstat(root.fd->get(), &held) != 0 || ::stat(root.path.c_str(), &named) != 0 ||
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
    return open_beneath((*dir)->get(), relative, flags, mode);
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

namespace {

// One folder on the way down from the top of the removal: its name in the
// folder above, its listing while it is held, and a mark (a handle kept to
// descend from) on some of them.
struct Level {
    std::string name;
    std::unique_ptr<DIR, int (*)(DIR*)> listing{nullptr, ::closedir};
    UniqueFd mark;
};

// Listings held at once. A folder further up is let go and listed again
// from its start on the way back (what was removed is no longer listed):
// half as many as held are opened again, from the nearest mark above them.
constexpr std::size_t kHeldListings = 32;
// Marks at once. They sit every `stride` levels; when there would be more,
// every other one goes and the stride doubles. Going back up through a
// chain of n folders then costs about n * n / (kHeldListings * kMarks) name
// lookups in the kernel, and n * n / kHeldListings without them.
constexpr std::size_t kMarks = 16;

Beneath<void> list(Level& level, UniqueFd dir) {
    DIR* listing = ::fdopendir(dir.get());
    if (!listing) return std::unexpected(errno);
    dir.release();
    level.listing.reset(listing);
    return {};
}

// The folder that the levels' names lead to from `top`, as the kernel
// resolves them beneath it, through no link; in pieces that each fit in a
// path.
Beneath<UniqueFd> descend(int top, std::span<const Level> levels) {
    UniqueFd piece;
    std::string path = ".";
    auto open = [&](int flags) -> Beneath<UniqueFd> {
        open_how how{.flags = std::uint64_t(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                     .mode = 0,
                     .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
        for (int attempt = 0;; ++attempt) {
            long fd = raw_openat2(piece ? piece.get() : top, path.c_str(), how);
            if (fd >= 0) return UniqueFd(int(fd));
            if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
            return std::unexpected(errno);
        }
    };
    for (const Level& level : levels) {
        if (path.size() + 1 + level.name.size() >= PATH_MAX) {
            auto next = open(O_PATH);
            if (!next) return next;
            piece = std::move(*next);
            path = ".";
        }
        path += '/';
        path += level.name;
    }
    return open(O_RDONLY);
}

// A removal's way down: the levels from the top folder to the one being
// listed, with the listings and marks it holds.
class Removal {
public:
    explicit Removal(int top) : top_(top), levels_(1) {}

    Beneath<void> run() {
        if (auto held = hold_from(0); !held) return held;
        for (;;) {
            DIR* listing = levels_.back().listing.get();
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0) return std::unexpected(errno);
                if (levels_.size() == 1) return {};
                if (auto left = leave(); !left) return left;
                continue;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) continue;
            if (errno != EISDIR && errno != EPERM) return std::unexpected(errno);
            if (auto entered = enter(::dirfd(listing), name); !entered) return entered;
        }
    }

private:
    // Goes down into the folder `name` of the folder `at`.
    Beneath<void> enter(int at, std::string_view name) {
        UniqueFd child(::openat(at, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return std::unexpected(errno);
        if (levels_.size() - first_held_ == kHeldListings) levels_[first_held_++].listing.reset();
        levels_.emplace_back().name = name;
        if (auto listed = list(levels_.back(), std::move(child)); !listed) return listed;
        return mark();
    }

    // The emptied folder goes from the folder above, which is held again if
    // it was let go.
    Beneath<void> leave() {
        const std::string name = std::move(levels_.back().name);
        if (levels_.back().mark) --marks_;
        levels_.pop_back();
        if (first_held_ == levels_.size())
            if (auto held = hold_from(levels_.size() - std::min(levels_.size(), kHeldListings / 2)); !held) return held;
        if (::unlinkat(::dirfd(levels_.back().listing.get()), name.c_str(), AT_REMOVEDIR) != 0)
            return std::unexpected(errno);
        return {};
    }

    // Marks the newest level when it falls on the stride.
    Beneath<void> mark() {
        const std::size_t at = levels_.size() - 1;
        if (at % stride_ != 0) return {};
        Level& level = levels_[at];
        level.mark.reset(::openat(::dirfd(level.listing.get()), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!level.mark) return std::unexpected(errno);
        if (++marks_ <= kMarks) return {};
        for (std::size_t i = stride_; i < levels_.size(); i += stride_)
            if (i % (2 * stride_) != 0 && levels_[i].mark) {
                levels_[i].mark.reset();
                --marks_;
            }
        stride_ *= 2;
        return {};
    }

    // Holds the listings of the levels from `from` to the last, opened anew
    // from the nearest mark above them, or from the top.
    Beneath<void> hold_from(std::size_t from) {
        std::size_t start = from;
        while (start > 0 && !levels_[start].mark) --start;
        auto opened = descend(start == 0 ? top_ : levels_[start].mark.get(),
                              std::span(levels_).subspan(start + 1, from - start));
        if (!opened) return std::unexpected(opened.error());
        for (std::size_t i = from;; ++i) {
            const int at = opened->get();
            if (auto listed = list(levels_[i], std::move(*opened)); !listed) return listed;
            if (i + 1 == levels_.size()) break;
            opened = UniqueFd(
                ::openat(at, levels_[i + 1].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!*opened) return std::unexpected(errno);
        }
        first_held_ = from;
        return {};
    }

    const int top_;
    std::vector<Level> levels_;
    std::size_t first_held_ = 0;  // the levels from here on are held
    std::size_t stride_ = 64;
    std::size_t marks_ = 0;
};

}  // namespace

Beneath<void> remove_below(int dir) { return Removal(dir).run(); }

}  // namespace shell
