#pragma once
// The interface files compiled into the program: the table that the build
// generates from the built interface (embed/embed_assets.cpp), and the asset
// source through which the shell reads it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/manifest.hpp"

namespace manifest {

struct EmbeddedFile {
    std::string_view key;                  // URL path: "/" and the path inside the interface
    std::span<const std::uint8_t> stored;  // the whole file as one Brotli stream
    std::size_t size = 0;                  // length once decompressed
};

// Generated at build time. Files are sorted by key; the digests are one hash
// source ("'sha256-" + base64 + "'") per script file, in key order.
std::span<const EmbeddedFile> embedded_files();
std::span<const std::string_view> embedded_script_digests();

// The decompressed bytes of one complete Brotli stream, or nothing when the
// stream is damaged, cut short or followed by stray bytes.
// `size`, when known, is the length it decompresses to, taken in one buffer.
std::optional<std::string> decompress(std::span<const std::uint8_t> stored, std::size_t size = 0);

// An asset source over `files` (sorted by key) and `script_digests`, which
// must outlive it. Every get decompresses anew; nothing is cached.
shell::AssetSource asset_source(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_digests);

}  // namespace manifest
