#pragma once
// A zip archive reader: central directory (zip64 included), entry names,
// safe relative paths, Unix modes and streamed, CRC-checked contents for the
// methods stored, Deflate, Deflate64, bzip2, LZMA, zstd and xz.
//
// Errors are display texts. Archive-level failures read as
//   "i/o error: <os text>", "invalid Zip archive: <detail>",
//   "unsupported Zip archive: <detail>", "specified file not found in archive",
//   "The password provided is incorrect"; an archive whose entries overlap
//   each other or the central directory does not open ("invalid Zip archive:
//   Overlapping entries: <name>", "invalid Zip archive: Entry overlaps the
//   central directory: <name>");
// failures while reading contents are I/O texts ("Invalid checksum" for a
// CRC mismatch, "<description> (os error N)" for a system error, "entry data
// is larger than its declared size (N bytes)" and "entry data is smaller than
// its declared size (N bytes, found M)" when the length disagrees with the
// central directory).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/unique_fd.hpp"

namespace zip {

struct EntryInfo {
    // Decoded name: UTF-8 when flagged or carried by a valid Unicode path
    // extra field, else converted from code page 437.
    std::string name;
    // True when the name's last character is '/' or '\', or when an entry
    // made on MS-DOS carries the directory attribute (old DOS and Windows
    // tools leave the slash off).
    bool is_dir = false;
    // Permission value from the external attributes, never with the
    // set-user-id or set-group-id bit, and only for a file or a directory;
    // see unix_mode_of().
    std::optional<std::uint32_t> unix_mode;
    std::uint16_t method = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

// The name as a relative path, or nothing when it is unsafe: contains NUL,
// starts at a root, or climbs above its start with "..". Only '/' separates.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// Unix mode from the central record's "version made by" host byte and its
// external attributes, with the set-user-id and set-group-id bits cleared;
// nothing for an entry of another type than a file or a directory (a
// symbolic link, say).
std::optional<std::uint32_t> unix_mode_of(std::uint8_t host_system, std::uint32_t external_attributes);

class Entry;

class Archive {
public:
    // Reads the central directory from an open file, and where each entry's
    // data starts from its local header; entries whose headers and data
    // overlap each other or the directory are refused here, before any entry
    // is read. The archive keeps the
    // descriptor and reads entry data with pread, so several entries could be
    // read from one archive, though the launcher reads one at a time.
    static std::expected<Archive, std::string> open(common::UniqueFd fd);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const EntryInfo& info(std::size_t index) const;
    // Opens entry `index` for reading, without a password.
    [[nodiscard]] std::expected<Entry, std::string> by_index(std::size_t index) const;

    struct Impl;

private:
    explicit Archive(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl_;
};

// One entry's decompressed contents. read() returns 0 at the end, after the
// length has been checked against the declared size and the CRC-32 against
// the declared one. Data beyond the declared size is never handed out, and
// nothing is read past the declared compressed size.
class Entry {
public:
    Entry(Entry&&) noexcept;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();

    [[nodiscard]] const EntryInfo& info() const;
    std::expected<std::size_t, std::string> read(std::span<std::byte> out);

    struct Impl;
    explicit Entry(std::unique_ptr<Impl>);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zip
