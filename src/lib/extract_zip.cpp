#include "lib/extract_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "zip/zip.hpp"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> io_failure(int err) { return std::unexpected(common::os_error_text(err)); }

// Creates `dir` with its missing parents (0o777 before the umask); an
// existing directory is fine.
std::expected<void, std::string> create_dir_all(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return io_failure(error.value());
    return {};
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
constexpr std::size_t kCopyBuffer = 128 * 1024;

std::expected<void, std::string> extract_file(zip::Entry& entry, const fs::path& out_path,
                                              std::span<std::byte> buffer) {
    if (out_path.has_parent_path())
        if (auto made = create_dir_all(out_path.parent_path()); !made) return made;

    common::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return io_failure(errno);

    for (;;) {
        auto n = entry.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = write_all(out.get(), buffer.data(), *n); !written) return written;
    }
    // A mode that cannot be applied is not a failure.
    if (auto mode = entry.info().unix_mode) (void)::fchmod(out.get(), mode_t(*mode & 07777));
    return {};
}

}  // namespace

std::expected<void, std::string> extract_zip_job(const std::string& archive_path, const std::string& dest_dir) {
    common::UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return io_failure(errno);

    auto archive = zip::Archive::open(std::move(file));
    if (!archive) return std::unexpected(archive.error());

    const fs::path dest(dest_dir);
    if (auto made = create_dir_all(dest); !made) return made;

    std::vector<std::byte> buffer(kCopyBuffer);

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->by_index(i);
        if (!entry) return std::unexpected(entry.error());

        const zip::EntryInfo& info = entry->info();
        auto relative = zip::safe_relative_path(info.name);
        if (!relative) return std::unexpected("Unsafe path in archive: " + info.name);
        const fs::path out_path = dest / *relative;

        if (info.is_dir) {
            if (auto made = create_dir_all(out_path); !made) return made;
        } else if (auto done = extract_file(*entry, out_path, buffer); !done) {
            return done;
        }
    }
    return {};
}

}  // namespace halvet
