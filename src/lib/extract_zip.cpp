#include "lib/extract_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/beneath.hpp"
#include "zip/zip.hpp"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> io_failure(int err) { return std::unexpected(common::os_error_text(err)); }

// A failed step on the path `text`; a way out of the data directory or the
// destination is refused as a path outside.
std::unexpected<std::string> step_failure(const std::string& text, int err) {
    return std::unexpected(shell::beneath_failure_text(text, err));
}

// A path the page named, below the data directory. A NUL byte is refused
// first: the system calls would stop at it and see another path than the
// check. What the path's links and ".." lead to is left to the kernel.
std::expected<std::string, std::string> below_data_directory(const shell::DataDirectory& root,
                                                             const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::unexpected(shell::forbidden(text));
    const fs::path path(text);
    auto relative = path.is_absolute() ? shell::below(path, root.path) : std::nullopt;
    if (!relative) return std::unexpected(shell::forbidden(text));
    return std::move(*relative);
}

// An entry's safe relative path as the kernel resolves it beneath the
// destination: its components joined by single slashes.
std::string beneath_destination(const fs::path& relative) {
    std::string joined;
    for (const fs::path& part : relative) {
        if (part.empty()) continue;  // a trailing separator
        if (!joined.empty()) joined += '/';
        joined += part.native();
    }
    return joined.empty() ? "." : joined;
}

// A directory with its missing parents (0o777 before the umask) beneath
// `start`; an existing directory is fine. A name already there that leads
// out is refused as a way out, not as an existing file.
template <class Start>
shell::Beneath<void> make_one(Start&& start, const std::string& relative) {
    auto made = shell::make_directory(start, relative, true, 0777);
    if (!made && made.error() == EEXIST)
        if (auto there = shell::open_beneath(start, relative, O_PATH | O_DIRECTORY); !there && there.error() == EXDEV)
            return std::unexpected(EXDEV);
    return made;
}

// As above; a directory named just before a "." or ".." on the way is made
// too and stays, so that the kernel can step through it.
template <class Start>
shell::Beneath<void> make_directories(Start&& start, const std::string& relative) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        std::string_view next = std::string_view(relative).substr(slash + 1);
        next = next.substr(0, next.find('/'));
        if (next != "." && next != "..") continue;
        const std::string before = relative.substr(0, slash);
        if (auto last = shell::split_last(before).second; last == "." || last == "..") continue;
        if (auto made = make_one(start, before); !made) return made;
    }
    return make_one(start, relative);
}

std::expected<void, std::string> write_all(int fd, const std::byte* data, std::size_t size) {
    if (int error = common::write_all(fd, {reinterpret_cast<const char*>(data), size}))
        return io_failure(error == common::kWroteNothing ? EIO : error);
    return {};
}

// Entry contents pass through one buffer of this size per job. Measured on a
// Deflate-heavy archive, 128 KiB decodes about a third faster than 8 KiB
// (fewer decoder calls, reads and writes) while the data still sits in the
// CPU cache for the CRC; larger buffers gained nothing. Memory stays flat.
constexpr std::size_t kCopyBuffer = std::size_t{128} * 1024;

// Files are made with 0o666 before the umask.
std::expected<void, std::string> extract_file(zip::Entry& entry, int dest, const std::string& relative,
                                              const std::string& out_text, std::span<std::byte> buffer) {
    if (auto parent = shell::split_last(relative).first; parent != ".")
        if (auto made = make_directories(dest, parent); !made) return step_failure(out_text, made.error());

    auto out = shell::open_beneath(dest, relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return step_failure(out_text, out.error());

    for (;;) {
        auto n = entry.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = write_all(out->get(), buffer.data(), *n); !written) return written;
    }
    // A mode that cannot be applied is not a failure.
    if (auto mode = entry.info().unix_mode) (void)::fchmod(out->get(), mode_t(*mode & 07777));
    return {};
}

}  // namespace

std::expected<void, std::string> extract_zip_job(shell::DataDirectory& root, const std::string& archive_path,
                                                 const std::string& dest_dir) {
    auto archive_relative = below_data_directory(root, archive_path);
    if (!archive_relative) return std::unexpected(archive_relative.error());
    auto dest_relative = below_data_directory(root, dest_dir);
    if (!dest_relative) return std::unexpected(dest_relative.error());

    auto file = shell::open_beneath(root, *archive_relative, O_RDONLY);
    if (!file) return step_failure(archive_path, file.error());

    auto archive = zip::Archive::open(std::move(*file));
    if (!archive) return std::unexpected(archive.error());

    if (auto made = make_directories(root, *dest_relative); !made) return step_failure(dest_dir, made.error());
    // Every entry is made beneath this handle, so that neither its name nor
    // a link already there nor a rename meanwhile can lead out of it.
    auto dest = shell::open_beneath(root, *dest_relative, O_PATH | O_DIRECTORY);
    if (!dest) return step_failure(dest_dir, dest.error());

    std::vector<std::byte> buffer(kCopyBuffer);

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->by_index(i);
        if (!entry) return std::unexpected(entry.error());

        const zip::EntryInfo& info = entry->info();
        auto relative = zip::safe_relative_path(info.name);
        if (!relative) return std::unexpected("Unsafe path in archive: " + info.name);
        const std::string beneath = beneath_destination(*relative);
        const std::string out_text = (fs::path(dest_dir) / *relative).string();

        if (info.is_dir) {
            if (auto made = make_directories(dest->get(), beneath); !made) return step_failure(out_text, made.error());
        } else if (auto done = extract_file(*entry, dest->get(), beneath, out_text, buffer); !done) {
            return done;
        }
    }
    return {};
}

}  // namespace halvet
