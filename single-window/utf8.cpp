#include "single-window/utf8.hpp"

#include <cstdint>

namespace single_window::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or the length of the maximal
// ill-formed subpart there as a negative number.
int sequence_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else {
        return -1;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) return -static_cast<int>(j - i);
        const auto c = static_cast<std::uint8_t>(s[j]);
        const std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (c < l || c > h) return -static_cast<int>(j - i);
    }
    return need + 1;
}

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

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int len = sequence_at(bytes, i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int len = sequence_at(bytes, i);
        if (len > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int len = sequence_at(text, begin);
        if (len < 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += static_cast<std::size_t>(len);
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const int len = sequence_at(text, start);
        if (len < 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(decode_at(text, start, len)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void append_code_point(std::string& out, char32_t cp) {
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

}  // namespace single_window::utf8
