/*
 * Trims characters with the Unicode White_Space property from both ends of a UTF-8 view without
 * copying. Each step finds a character's length with sequence_at and decodes just that character
 * to test it.
 */
#include "single-window/utf8.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace single_window::utf8 {

using common::utf8::sequence_at;

namespace {

// The lead byte keeps its low 7-len bits and each continuation byte adds six. For E3 80 80: 0xE3 &
// 0x0F = 3, then 3<<6 = 192, then 192<<6 = 0x3000.
char32_t decode_at(std::string_view s, std::size_t i, int len) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (len == 1) return b;
    char32_t cp = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int len = sequence_at(text, begin);
        if (len < 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += static_cast<std::size_t>(len);
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Backs up over continuation bytes to the lead of the last character. Trimming stops if
        // that sequence does not end exactly at end.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const int len = sequence_at(text, start);
        if (len < 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(decode_at(text, start, len)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace single_window::utf8
