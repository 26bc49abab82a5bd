#pragma once
// The launcher's own update: the manifest that the publisher serves, the
// minisign signature over a package, and the replacement of the running
// program's file. The updater facility strings these together; they are
// apart so that each can be checked on its own.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/manifest.hpp"

namespace shell::update {

// What one update manifest offers this machine.
struct Release {
    SemVer version;
    std::string notes;
    std::string pub_date;
    std::string url;        // the package for this platform
    std::string signature;  // base64 of the minisign signature file
    nlohmann::json raw;     // the manifest as received
};

// The platform key that selects a manifest's package: the system name
// ("linux", "darwin" for macOS, "windows") and the machine, "linux-x86_64".
[[nodiscard]] std::string platform_key();

// Reads an update manifest (see tools/standin/README.md, "Update
// manifest") and picks the entry of `platform`.
[[nodiscard]] std::expected<Release, std::string> parse_release(std::string_view text, std::string_view platform);

// Whether `offered` is to be offered to a launcher running `current`: a
// higher version, or with downgrades allowed any other one.
[[nodiscard]] bool is_offered(const SemVer& current, const SemVer& offered, bool allow_downgrades);

// Checks `data` against `signature_base64` (the base64 of a minisign
// signature file) with `public_key_base64` (the base64 of a minisign public
// key file). Both the signature over the data and the one over its trusted
// comment must hold.
[[nodiscard]]
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                  std::string_view public_key_base64);

// Replaces the file at `target` with `data` so that the path names either
// the old file or the new one, never a part: a new file beside it, written
// and flushed, takes the old one's permission bits and is renamed over it.
// On any failure the old file stays as it was.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view data);

// Largest package the updater accepts.
inline constexpr std::size_t kMaxPackageSize = std::size_t(512) << 20;

}  // namespace shell::update
