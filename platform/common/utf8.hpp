#pragma once
// UTF-8 as the launcher reads it from outside: page addresses and pages,
// zip entry names, the operating system's command lines and paths. One rule
// for all of them, so that the same bytes never become two different texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// Length of the well-formed sequence at `s[i]`, or, as a negative number,
// the length of the maximal ill-formed subpart there: the longest start of a
// well-formed sequence (at least one byte). Overlong forms, surrogates and
// values above U+10FFFF are ill-formed from the byte that rules them out.
inline int sequence_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    if (lead < 0x80) return 1;
    int need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) return -static_cast<int>(j - i);
        const auto next = static_cast<std::uint8_t>(s[j]);
        if (next < low || next > high) return -static_cast<int>(j - i);
        low = 0x80, high = 0xBF;
    }
    return need + 1;
}

inline bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int length = sequence_at(bytes, i);
        if (length < 0) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// Decodes lossily: one U+FFFD for each maximal ill-formed subpart, the
// substitution that browsers' decoders make, so a text reads here as a page
// would read the same bytes.
inline std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int length = sequence_at(bytes, i);
        if (length > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

// Appends the UTF-8 form of a code point (no surrogates, at most U+10FFFF).
inline void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace common::utf8
