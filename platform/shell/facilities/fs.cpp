// "fs": files and directories inside the application data directory.
// Every command takes effect in the order the page sent it: it is decided on
// and worked on in its turn in the window's page order, on the blocking
// pool. A path is checked against the call's scope as the call is decided
// on, and then resolved by the kernel beneath the data directory, opened
// once as a directory handle: openat2 with RESOLVE_BENEATH refuses any step
// that leaves it (a "..", an absolute link, a link that climbs out), at the
// moment the file is used. Commands that act on a name (mkdir, remove, rename, a
// whole-file write) open the directory that holds it that way and act on the
// last name with the *at calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/data_directory.hpp"
#include "shell/facilities.hpp"
#include "shell/facilities/blocking_job.hpp"
#include "shell/logic/beneath.hpp"
#include "shell/logic/outside_json.hpp"
#include "shell/logic/scope.hpp"

namespace shell::facilities {

namespace {

using Path = std::filesystem::path;
using common::UniqueFd;

// A file the page opened; writes to it take turns.
struct OpenFile {
    UniqueFd fd;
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

// A mode from the page keeps its permission and sticky bits; never the
// set-user-id or set-group-id bit, which would make a program the page wrote
// run with the rights of its owner or group, or a folder hand its group on.
mode_t mode_option(const Json& options, mode_t fallback) {
    auto it = options.find("mode");
    if (it == options.end() || !it->is_number_unsigned()) return fallback;
    return mode_t(it->get<std::uint32_t>() & 07777 & ~mode_t(S_ISUID | S_ISGID));
}

// ---- The data directory ----

// A path the page named, as the blocking work uses it.
struct Target {
    std::shared_ptr<DataDirectory> root;
    std::string text;      // as the page sent it, for the refusal
    std::string relative;  // below the data directory as written; "." for the directory itself
};

// The page's path as a target beneath the data directory, if the call's
// scope allows it. A NUL byte is refused before anything else: the system
// calls would stop at it and see another path than the check.
Result<Target> allowed_target(App& app, const Invocation& invocation, const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::unexpected(forbidden(text));
    auto root = data_directory(app);
    const Path& data_dir = root->path;
    Path path(text);
    if (!path.is_absolute() || !path_allowed(invocation.scope, path, data_dir)) return std::unexpected(forbidden(text));
    auto relative = below(path, data_dir);
    if (!relative) return std::unexpected(forbidden(text));
    return Target{std::move(root), text, std::move(*relative)};
}

Result<Target> target_arg(App& app, const Invocation& invocation, std::string_view key) {
    auto text = invocation.string_arg(key);
    if (!text) return std::unexpected(text.error());
    return allowed_target(app, invocation, *text);
}

// ---- Resolving beneath the data directory (blocking pool) ----

std::string failure_text(const Target& target, int err) { return beneath_failure_text(target.text, err); }

// The target itself, with the refusal texts.
Result<UniqueFd> open_target(const Target& target, int flags, mode_t mode = 0) {
    auto fd = open_beneath(*target.root, target.relative, flags, mode);
    if (!fd) return std::unexpected(failure_text(target, fd.error()));
    return std::move(*fd);
}

// The data directory itself has no holder beneath it: it can be made, read
// and listed, not moved or removed.
using Entry = BeneathEntry;

Result<Entry> target_entry(const Target& target) {
    auto entry = open_entry(*target.root, target.relative);
    if (!entry) return std::unexpected(failure_text(target, entry.error()));
    return std::move(*entry);
}

// ---- File work (blocking pool) ----

Result<void> write_all(int fd, std::string_view data) {
    if (int error = common::write_all(fd, data))
        return std::unexpected(common::os_error_text(error == common::kWroteNothing ? EIO : error));
    return {};
}

Result<Bytes> read_whole_file(int fd) {
    Bytes bytes;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.data.reserve(std::size_t(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return bytes;
        bytes.data.append(buffer, std::size_t(n));
    }
}

// Closing is where some file systems report a failed write, so it is
// checked rather than left to the owner.
Result<void> close_checked(UniqueFd fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

// What a whole-file write replaces: the entry the last name leads to, a link
// there followed one hop at a time, each hop resolved beneath the data
// directory, so that a link to a file inside keeps working and stays a link.
// The holding directory is opened for reading, to be flushed after the
// rename.
Result<Entry> open_write_entry(const Target& target) {
    std::string relative = target.relative;
    for (int hops = 0; hops <= 40; ++hops) {
        auto entry = open_entry(*target.root, relative, O_RDONLY);
        if (!entry) return std::unexpected(failure_text(target, entry.error()));
        char link[PATH_MAX];
        ssize_t n = ::readlinkat(entry->dir.get(), entry->name.c_str(), link, sizeof link);
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) return std::move(*entry);
        if (n < 0) return std::unexpected(last_error());
        if (std::size_t(n) == sizeof link) return std::unexpected(common::os_error_text(ENAMETOOLONG));
        std::string_view leads_to(link, std::size_t(n));
        if (leads_to.starts_with('/')) return std::unexpected(forbidden(target.text));
        std::string parent = split_last(relative).first;
        relative = parent == "." ? std::string(leads_to) : parent + "/" + std::string(leads_to);
    }
    return std::unexpected(common::os_error_text(ELOOP));
}

// A name for a new file beside `name`, unlikely to be taken; creating it
// exclusively settles the rest.
std::string temporary_name(const std::string& name) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random ^= std::uint64_t(::getpid()) << 32;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return "." + name.substr(0, 200) + "." + hex + ".tmp";
}

enum class Existing { Either, Required, Refused };

// Replaces `name` in `dir` as one step: the data goes into a new file beside
// it, reaches the disk, and is renamed over the old one; the directory is
// flushed after. On any failure before the rename the old file is left as
// it was and the new one removed. A file that existed keeps its permission
// bits.
Result<void> replace_file(int dir, const std::string& name, std::string_view data, mode_t mode, Existing existing) {
    struct stat old;
    bool had = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!had && errno != ENOENT) return std::unexpected(last_error());
    if (!had && existing == Existing::Required) return std::unexpected(common::os_error_text(ENOENT));
    if (had && existing == Existing::Refused) return std::unexpected(common::os_error_text(EEXIST));
    if (had && S_ISDIR(old.st_mode)) return std::unexpected(common::os_error_text(EISDIR));

    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = temporary_name(name);
        file.reset(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file && errno != EEXIST) return std::unexpected(last_error());
    }
    if (!file) return std::unexpected(common::os_error_text(EEXIST));
    auto written = [&]() -> Result<void> {
        if (had && S_ISREG(old.st_mode) && ::fchmod(file.get(), old.st_mode & 07777) != 0)
            return std::unexpected(last_error());
        if (auto all = write_all(file.get(), data); !all) return all;
        if (::fsync(file.get()) != 0) return std::unexpected(last_error());
        if (auto closed = close_checked(std::move(file)); !closed) return closed;
        unsigned flags = existing == Existing::Refused ? RENAME_NOREPLACE : 0;
        if (::renameat2(dir, temporary.c_str(), dir, name.c_str(), flags) != 0) return std::unexpected(last_error());
        return {};
    }();
    if (!written) {
        file.reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return written;
    }
    if (::fsync(dir) != 0 && errno != EINVAL) return std::unexpected(last_error());
    return {};
}

// The entry itself: a link goes, not what it leads to.
Result<void> remove_entry(const Target& target, bool recursive) {
    auto entry = target_entry(target);
    if (!entry) return std::unexpected(entry.error());
    int dir = entry->dir.get();
    const char* name = entry->name.c_str();
    struct stat info;
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(dir, name, 0) != 0) return std::unexpected(last_error());
        return {};
    }
    if (recursive) {
        UniqueFd tree(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!tree) return std::unexpected(last_error());
        if (auto emptied = remove_below(tree.get()); !emptied)
            return std::unexpected(common::os_error_text(emptied.error()));
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    return {};
}

// Entries in the directory's own order; a symbolic link is reported as
// itself, not as what it points to.
Result<Json> read_directory(UniqueFd dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir.get()), ::closedir);
    if (!stream) return std::unexpected(last_error());
    dir.release();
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
    bool truncate = flag(options, "truncate"), create = flag(options, "create"),
         create_new = flag(options, "createNew");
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
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    const Json& options = options_of(invocation.payload);
    on_blocking_pool(invocation,
                     [target = std::move(*target), recursive = flag(options, "recursive"),
                      mode = mode_option(options, 0777)]() -> Result<Json> {
                         if (auto made = make_directory(*target.root, target.relative, recursive, mode); !made)
                             return std::unexpected(failure_text(target, made.error()));
                         return nullptr;
                     });
}

void exists_command(App& app, Invocation& invocation) {
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    on_blocking_pool(invocation, [target = std::move(*target)]() -> Result<Json> {
        auto found = open_beneath(*target.root, target.relative, O_PATH);
        if (found) return true;
        if (found.error() == ENOENT || found.error() == ENOTDIR) return false;
        return std::unexpected(failure_text(target, found.error()));
    });
}

// The file's bytes as a raw reply; the page decodes the text.
void read_text_file_command(App& app, Invocation& invocation) {
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    on_blocking_pool(invocation, [target = std::move(*target)]() -> Result<Bytes> {
        auto file = open_target(target, O_RDONLY);
        if (!file) return std::unexpected(file.error());
        return read_whole_file(file->get());
    });
}

// The text is the raw body; the percent-encoded path and the JSON options
// travel in headers. The file is replaced as a whole, never rewritten in
// place, so that a failed or interrupted write leaves the former content;
// an append writes in place.
void write_text_file_command(App& app, Invocation& invocation) {
    auto header = invocation.headers.find("path");
    if (header == invocation.headers.end())
        return invocation.resolver.reject(invocation.invalid_args("path", "missing the `path` header"));
    if (!invocation.raw_body)
        return invocation.resolver.reject(invocation.invalid_args("data", "expected the text as the request body"));
    auto target = allowed_target(app, invocation, percent_decode(header->second));
    if (!target) return invocation.resolver.reject(target.error());
    Json options = Json::object();
    if (auto given = invocation.headers.find("options"); given != invocation.headers.end()) {
        auto parsed = parse_outside_json(percent_decode(given->second));
        if (!parsed && parsed.error() == JsonRefusal::TooDeep)
            return invocation.resolver.reject(invocation.invalid_args("options", too_deep_text()));
        options = parsed ? std::move(*parsed) : Json();
        if (!parsed || !(options.is_object() || options.is_null()))
            return invocation.resolver.reject(invocation.invalid_args("options", "expected a JSON object"));
        if (options.is_null()) options = Json::object();
    }
    auto create = options.find("create");
    Existing existing = flag(options, "createNew")                                                ? Existing::Refused
                        : create == options.end() || !create->is_boolean() || create->get<bool>() ? Existing::Either
                                                                                                  : Existing::Required;
    on_blocking_pool(invocation,
                     [target = std::move(*target), existing, append = flag(options, "append"),
                      mode = mode_option(options, 0666), data = std::move(*invocation.raw_body)]() -> Result<Json> {
                         if (append) {
                             int flags = O_WRONLY | O_APPEND;
                             if (existing == Existing::Refused) flags |= O_CREAT | O_EXCL;
                             else if (existing == Existing::Either) flags |= O_CREAT;
                             auto file = open_target(target, flags, mode);
                             if (!file) return std::unexpected(file.error());
                             if (auto written = write_all(file->get(), data); !written)
                                 return std::unexpected(written.error());
                             if (auto closed = close_checked(std::move(*file)); !closed)
                                 return std::unexpected(closed.error());
                             return nullptr;
                         }
                         auto entry = open_write_entry(target);
                         if (!entry) return std::unexpected(entry.error());
                         if (auto replaced = replace_file(entry->dir.get(), entry->name, data, mode, existing);
                             !replaced)
                             return std::unexpected(replaced.error());
                         return nullptr;
                     });
}

void open_command(App& app, Invocation& invocation) {
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    const Json& options = options_of(invocation.payload);
    auto flags = open_flags(options);
    if (!flags) return invocation.resolver.reject(flags.error());
    on_blocking_pool(
        invocation,
        [app, target = std::move(*target), flags = *flags, mode = mode_option(options, 0666)]() -> Result<Json> {
            auto file = std::make_shared<OpenFile>();
            auto opened = open_target(target, flags, mode);
            if (!opened) return std::unexpected(opened.error());
            file->fd = std::move(*opened);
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
        return invocation.resolver.reject(invocation.invalid_args("rid",
                                                                  "expected the bytes as the request body and "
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
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    on_blocking_pool(
        invocation,
        [target = std::move(*target), recursive = flag(options_of(invocation.payload), "recursive")]() -> Result<Json> {
            if (auto removed = remove_entry(target, recursive); !removed) return std::unexpected(removed.error());
            return nullptr;
        });
}

// Moves the entry itself: a link is moved as a link.
void rename_command(App& app, Invocation& invocation) {
    auto from = target_arg(app, invocation, "oldPath");
    if (!from) return invocation.resolver.reject(from.error());
    auto to = target_arg(app, invocation, "newPath");
    if (!to) return invocation.resolver.reject(to.error());
    on_blocking_pool(invocation, [from = std::move(*from), to = std::move(*to)]() -> Result<Json> {
        auto source = target_entry(from);
        if (!source) return std::unexpected(source.error());
        auto destination = target_entry(to);
        if (!destination) return std::unexpected(destination.error());
        if (::renameat(source->dir.get(), source->name.c_str(), destination->dir.get(), destination->name.c_str()) != 0)
            return std::unexpected(last_error());
        return nullptr;
    });
}

void read_dir_command(App& app, Invocation& invocation) {
    auto target = target_arg(app, invocation, "path");
    if (!target) return invocation.resolver.reject(target.error());
    on_blocking_pool(invocation, [target = std::move(*target)]() -> Result<Json> {
        auto dir = open_target(target, O_RDONLY | O_DIRECTORY);
        if (!dir) return std::unexpected(dir.error());
        return read_directory(std::move(*dir));
    });
}

}  // namespace

Facility fs() {
    return Facility{
        .name = "fs",
        .commands =
            {
                // Every call takes effect in the order the page sent it, so
                // that a page may send several without awaiting each (make a
                // folder, move a file into it, ask whether it is there).
                {"mkdir", {mkdir_command, Runs::InPageOrder}},
                {"exists", {exists_command, Runs::InPageOrder}},
                {"read_text_file", {read_text_file_command, Runs::InPageOrder}},
                {"write_text_file", {write_text_file_command, Runs::InPageOrder}},
                {"open", {open_command, Runs::InPageOrder}},
                {"write", {write_command, Runs::InPageOrder}},
                {"remove", {remove_command, Runs::InPageOrder}},
                {"rename", {rename_command, Runs::InPageOrder}},
                // A listing costs memory in proportion to the folder (tens
                // of MiB for 100,000 entries).
                {"read_dir", {read_dir_command, Runs::InPageOrder, Weight::Heavy}},
            },
    };
}

}  // namespace shell::facilities
