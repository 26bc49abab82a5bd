// Entry names: code page 437, and which names are safe to join to a
// destination directory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "internal.hpp"
#include "zip/zip.hpp"

namespace zip {
namespace detail {

namespace {

// Code page 437, the code page of the original IBM PC, which zip tools assume
// for names without the UTF-8 flag. Bytes below 0x80 are ASCII.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) out += c;
        else common::utf8::append_code_point(out, kCp437High[b - 0x80]);
    }
    return out;
}

}  // namespace detail

std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;

    long depth = 0;
    bool first = true;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;

        // A drive prefix would make the name absolute where such prefixes mean
        // something; refuse it everywhere rather than guess.
        if (first && part.size() == 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            return std::nullopt;
        first = false;

        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else {
            ++depth;
        }
    }
    // Returned whole: a harmless "a/../b" stays as written and the OS
    // resolves it below the destination.
    return std::filesystem::path(std::string(name));
}

std::optional<std::uint32_t> unix_mode_of(std::uint8_t host_system, std::uint32_t external_attributes) {
    if (external_attributes == 0) return std::nullopt;
    switch (host_system) {
        case 3: {  // Unix keeps st_mode in the upper half.
            // Some writers mark entries as made on Unix but leave the upper
            // half empty; applying that would leave a file nobody may read.
            std::uint32_t mode = external_attributes >> 16;
            if (mode == 0) return std::nullopt;
            // Only files and directories are made; anything else (a symbolic
            // link, a device) is written as a plain file, and its mode, such
            // as a link's 0777, is no file's mode to take.
            const std::uint32_t type = mode & 0170000u;
            if (type != 0 && type != 0100000u && type != 040000u) return std::nullopt;
            // A downloaded archive must not yield set-user-id or set-group-id
            // programs: run by a privileged user they would hand that
            // privilege to everyone. The sticky and permission bits stay.
            return mode & ~std::uint32_t(06000);
        }
        case 0: {  // MS-DOS attribute bits: 0x10 directory, 0x01 read-only.
            std::uint32_t mode = (external_attributes & 0x10) ? 040775u : 0100664u;
            if (external_attributes & 0x01) mode &= 0555u;
            return mode;
        }
        default: return std::nullopt;
    }
}

}  // namespace zip
