// "fs": files and directories inside the scope the access decision grants.
// Every path is absolute and checked against the call's scope on the main
// thread; the file work itself runs on the blocking pool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/facilities/blocking_job.hpp"
#include "shell/core.hpp"
#include "shell/facilities.hpp"
#include "shell/scope.hpp"

namespace shell::facilities {

namespace {

using Path = std::filesystem::path;

// A file the page opened; writes to it take turns.
struct OpenFile {
    common::UniqueFd fd;
    std::mutex mutex;
};

template <class T>
using Result = std::expected<T, std::string>;

std::string last_error() { return common::last_os_error_text(); }

// ---- Arguments ----

const Json& options_of(const Json& payload) {
    static const Json none = Json::object();
    auto it = payload.is_object() ? payload.find("options") : payload.end();
    return it != payload.end() && it->is_object() ? *it : none;
}

bool flag(const Json& options, std::string_view key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

mode_t mode_option(const Json& options, mode_t fallback) {
    auto it = options.find("mode");
    return it != options.end() && it->is_number_unsigned() ? mode_t(it->get<std::uint32_t>() & 07777) : fallback;
}

// The path as an absolute path that the call's scope allows.
Result<Path> allowed_path(App& app, const Invocation& invocation, const std::string& text) {
    Path path(text);
    if (!path.is_absolute() || !path_allowed(invocation.scope, path, app.app_data_dir()))
        return std::unexpected("forbidden path: " + text);
    return path;
}

Result<Path> path_arg(App& app, const Invocation& invocation, std::string_view key) {
    auto text = invocation.string_arg(key);
    if (!text) return std::unexpected(text.error());
    return allowed_path(app, invocation, *text);
}

// ---- File work (blocking pool) ----

Result<void> write_all(int fd, std::string_view data) {
    if (int error = common::write_all(fd, data))
        return std::unexpected(common::os_error_text(error == common::kWroteNothing ? EIO : error));
    return {};
}

Result<void> make_directory(const Path& path, bool recursive, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int err = errno;
    struct stat info;
    if (recursive && err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    if (recursive && err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        if (auto parent = make_directory(path.parent_path(), true, mode); !parent) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return {};
        err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    }
    return std::unexpected(common::os_error_text(err));
}

Result<Bytes> read_whole_file(const Path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    Bytes bytes;
    struct stat info;
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) bytes.data.reserve(std::size_t(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return bytes;
        bytes.data.append(buffer, std::size_t(n));
    }
}

// Closing is where some file systems report a failed write, so it is
// checked rather than left to the owner.
Result<void> close_checked(common::UniqueFd fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

Result<void> write_whole_file(const Path& path, int flags, mode_t mode, std::string_view data) {
    common::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(last_error());
    if (auto written = write_all(fd.get(), data); !written) return written;
    return close_checked(std::move(fd));
}

// Removes everything below the open directory `dir` without following a
// symbolic link, so that nothing outside the tree goes even if an entry is
// swapped for a link while the removal runs.
Result<void> empty_directory(int dir) {
    int copy = ::dup(dir);
    if (copy < 0) return std::unexpected(last_error());
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        int err = errno;
        ::close(copy);
        return std::unexpected(common::os_error_text(err));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) return std::unexpected(last_error());
            return {};
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
        common::UniqueFd child(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return std::unexpected(last_error());
        if (auto emptied = empty_directory(child.get()); !emptied) return emptied;
        if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    }
}

Result<void> remove_path(const Path& path, bool recursive) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }
    if (recursive) {
        common::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return std::unexpected(last_error());
        if (auto emptied = empty_directory(dir.get()); !emptied) return emptied;
    }
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

// Entries in the directory's own order; a symbolic link is reported as
// itself, not as what it points to.
Result<Json> read_directory(const Path& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(path.c_str()), ::closedir);
    if (!stream) return std::unexpected(last_error());
    Json entries = Json::array();
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(last_error());
            return entries;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            return std::unexpected(last_error());
        }
        entries.push_back({{"name", name},
                           {"isDirectory", S_ISDIR(info.st_mode)},
                           {"isFile", S_ISREG(info.st_mode)},
                           {"isSymlink", S_ISLNK(info.st_mode)}});
    }
}

// open(2) flags for the page's open options; like the platform's own file
// API, creating or truncating needs write access.
Result<int> open_flags(const Json& options) {
    bool read = flag(options, "read"), write = flag(options, "write"), append = flag(options, "append");
    bool truncate = flag(options, "truncate"), create = flag(options, "create"), create_new = flag(options, "createNew");
    if (!read && !write && !append) read = true;
    if ((truncate || create || create_new) && !(write || append)) return std::unexpected(common::os_error_text(EINVAL));
    if (truncate && append) return std::unexpected(common::os_error_text(EINVAL));
    int flags = (write || append) ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    if (create_new) flags |= O_CREAT | O_EXCL;
    else if (create) flags |= O_CREAT;
    return flags | O_CLOEXEC;
}

// ---- Commands ----

void mkdir_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    const Json& options = options_of(invocation.payload);
    on_blocking_pool(invocation, [path = *path, recursive = flag(options, "recursive"),
                                  mode = mode_option(options, 0777)]() -> Result<Json> {
        if (auto made = make_directory(path, recursive, mode); !made) return std::unexpected(made.error());
        return nullptr;
    });
}

void exists_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    on_blocking_pool(invocation, [path = *path]() -> Result<Json> {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected(last_error());
    });
}

// The file's bytes as a raw reply; the page decodes the text.
void read_text_file_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    on_blocking_pool(invocation, [path = *path] { return read_whole_file(path); });
}

// The text is the raw body; the percent-encoded path and the JSON options
// travel in headers.
void write_text_file_command(App& app, Invocation& invocation) {
    auto header = invocation.headers.find("path");
    if (header == invocation.headers.end())
        return invocation.resolver.reject(invocation.invalid_args("path", "missing the `path` header"));
    if (!invocation.raw_body)
        return invocation.resolver.reject(invocation.invalid_args("data", "expected the text as the request body"));
    auto path = allowed_path(app, invocation, percent_decode(header->second));
    if (!path) return invocation.resolver.reject(path.error());
    Json options = Json::object();
    if (auto given = invocation.headers.find("options"); given != invocation.headers.end()) {
        options = Json::parse(percent_decode(given->second), nullptr, false);
        if (options.is_discarded() || !(options.is_object() || options.is_null()))
            return invocation.resolver.reject(invocation.invalid_args("options", "expected a JSON object"));
        if (options.is_null()) options = Json::object();
    }
    int flags = O_WRONLY;
    if (flag(options, "append")) flags |= O_APPEND;
    else flags |= O_TRUNC;
    auto create = options.find("create");
    if (flag(options, "createNew")) flags |= O_CREAT | O_EXCL;
    else if (create == options.end() || !create->is_boolean() || create->get<bool>()) flags |= O_CREAT;
    on_blocking_pool(invocation, [path = *path, flags, mode = mode_option(options, 0666),
                                  data = std::move(*invocation.raw_body)]() -> Result<Json> {
        if (auto written = write_whole_file(path, flags, mode, data); !written)
            return std::unexpected(written.error());
        return nullptr;
    });
}

void open_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    const Json& options = options_of(invocation.payload);
    auto flags = open_flags(options);
    if (!flags) return invocation.resolver.reject(flags.error());
    on_blocking_pool(invocation, [app, path = *path, flags = *flags,
                                  mode = mode_option(options, 0666)]() -> Result<Json> {
        auto file = std::make_shared<OpenFile>();
        file->fd.reset(::open(path.c_str(), flags, mode));
        if (!file->fd) return std::unexpected(last_error());
        return app.resources().add(std::move(file));
    });
}

// Raw bytes appended at the file's position; the resource id is in the
// `rid` header. Answers the number of bytes written.
void write_command(App& app, Invocation& invocation) {
    auto header = invocation.headers.find("rid");
    std::uint32_t rid = 0;
    bool valid = header != invocation.headers.end() && invocation.raw_body;
    if (valid) {
        const char* last = header->second.data() + header->second.size();
        auto [end, error] = std::from_chars(header->second.data(), last, rid);
        valid = error == std::errc() && end == last;
    }
    if (!valid)
        return invocation.resolver.reject(invocation.invalid_args("rid", "expected the bytes as the request body and "
                                                                     "the resource id in the `rid` header"));
    auto file = app.resources().get<OpenFile>(rid);
    if (!file) return invocation.resolver.reject("bad resource id " + std::to_string(rid));
    on_blocking_pool(invocation, [file, data = std::move(*invocation.raw_body)]() -> Result<Json> {
        std::lock_guard lock(file->mutex);
        if (auto written = write_all(file->fd.get(), data); !written) return std::unexpected(written.error());
        return data.size();
    });
}

void remove_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    on_blocking_pool(invocation,
                     [path = *path, recursive = flag(options_of(invocation.payload), "recursive")]() -> Result<Json> {
                         if (auto removed = remove_path(path, recursive); !removed)
                             return std::unexpected(removed.error());
                         return nullptr;
                     });
}

void rename_command(App& app, Invocation& invocation) {
    auto from = path_arg(app, invocation, "oldPath");
    if (!from) return invocation.resolver.reject(from.error());
    auto to = path_arg(app, invocation, "newPath");
    if (!to) return invocation.resolver.reject(to.error());
    on_blocking_pool(invocation, [from = *from, to = *to]() -> Result<Json> {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
        return nullptr;
    });
}

void read_dir_command(App& app, Invocation& invocation) {
    auto path = path_arg(app, invocation, "path");
    if (!path) return invocation.resolver.reject(path.error());
    on_blocking_pool(invocation, [path = *path] { return read_directory(path); });
}

}  // namespace

Facility fs() {
    return Facility{
        .name = "fs",
        .commands =
            {
                {"mkdir", mkdir_command},
                {"exists", exists_command},
                {"read_text_file", read_text_file_command},
                {"write_text_file", write_text_file_command},
                {"open", open_command},
                {"write", write_command},
                {"remove", remove_command},
                {"rename", rename_command},
                {"read_dir", read_dir_command},
            },
    };
}

}  // namespace shell::facilities
