#pragma once
// Paths the page names, resolved by the kernel beneath the application data
// directory: openat2 with RESOLVE_BENEATH refuses any step that leaves the
// directory it starts from (a "..", an absolute link, a link that climbs
// out), at the moment the file is used, so that a link swapped in after a
// check cannot lead elsewhere. Whatever acts on a name opens the directory
// that holds it this way and acts on the last name with the *at calls.
// Used by the fs facility and by the native extraction job.
#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/unique_fd.hpp"

namespace shell {

// The application data directory, opened once when it first exists. Every
// call beneath it shares the handle it started from, so that a replaced
// directory's handle, let go meanwhile, closes only after the last call that
// holds it: its number is never reused under one.
struct DataDirectory {
    std::once_flag named;
    std::filesystem::path path;  // lexically normal; set once, before any use
    std::mutex mutex;
    std::shared_ptr<const common::UniqueFd> fd;  // guarded by `mutex`
};

// Names `root` after `path` (made lexically normal) unless it already is.
void name_data_directory(DataDirectory& root, const std::filesystem::path& path);

// The refusal of a path outside the data directory.
[[nodiscard]] std::string forbidden(const std::string& text);

// A failed step beneath a directory, as its errno: EXDEV is the kernel's
// refusal of a way out, ENOSYS a kernel without openat2.
template <class T>
using Beneath = std::expected<T, int>;

// The display text of a failed step on the path the page named as `text`.
[[nodiscard]] std::string beneath_failure_text(const std::string& text, int err);

// `path` below `data_dir` (lexically normal): the components that follow the
// data directory's own, with "." and ".." kept for the kernel to resolve;
// "." for the directory itself. Nothing when the path does not begin with
// the data directory.
[[nodiscard]]
std::optional<std::string> below(const std::filesystem::path& path, const std::filesystem::path& data_dir);

[[nodiscard]] bool openat2_available();

// A data directory removed and made again while the launcher runs: the
// handle of the old one leads nowhere, so the next use opens the new one.
void forget_if_replaced(DataDirectory& root);

// `relative` opened beneath the directory `dir`, following a final link
// unless `flags` holds O_NOFOLLOW.
[[nodiscard]] Beneath<common::UniqueFd> open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0);
[[nodiscard]]
Beneath<common::UniqueFd> open_beneath(DataDirectory& root, const std::string& relative, int flags, mode_t mode = 0);

// The directory part and the last name of a relative path.
[[nodiscard]] std::pair<std::string, std::string> split_last(const std::string& relative);

// The directory that holds an entry, and the entry's last name, which the
// *at calls then act on without following it. The starting directory itself
// has no holder beneath it (EXDEV). A last name "." or ".." names no entry of
// its own (EINVAL).
struct BeneathEntry {
    common::UniqueFd dir;
    std::string name;
};

[[nodiscard]] Beneath<BeneathEntry> open_entry(int dir, const std::string& relative, int dir_flags = O_PATH);
[[nodiscard]]
Beneath<BeneathEntry> open_entry(DataDirectory& root, const std::string& relative, int dir_flags = O_PATH);

// A directory beneath `dir`; with `recursive`, its missing parents too, and
// an existing directory, or a link to one beneath, is no failure.
[[nodiscard]] Beneath<void> make_directory(int dir, const std::string& relative, bool recursive, mode_t mode);
// The same beneath the data directory; "." makes the data directory itself
// (with `recursive`, its parents too), which missing parents also lead to.
[[nodiscard]]
Beneath<void> make_directory(DataDirectory& root, const std::string& relative, bool recursive, mode_t mode);

// Removes everything below the open directory `dir`, never following a
// symbolic link: a link goes, not what it leads to, so nothing outside the
// tree goes even if an entry is swapped for a link meanwhile. However deep
// the tree, it holds a bounded number of descriptors: the folders on the way
// down that it no longer holds are opened again from `dir`, by the kernel,
// beneath it and through no link.
[[nodiscard]] Beneath<void> remove_below(int dir);

}  // namespace shell
