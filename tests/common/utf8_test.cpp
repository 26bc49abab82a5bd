// The one lossy UTF-8 decoder that page addresses and pages, zip entry names
// and the single-window guard's command lines all go through.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

// One U+FFFD per maximal ill-formed subpart: a truncated sequence is one
// part, a byte that no well-formed sequence can hold at its place is one.
TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubpart) {
    const struct {
        const char* what;
        std::string bytes, text;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII with a NUL", "a\0/tmp"s, "a\0/tmp"s},
        {"each length at its bounds", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"the last code points before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},

        {"two-byte lead at the end", "ab\xC3", "ab" + fffd},
        {"two-byte lead before ASCII", "\xC3(", fffd + "("},
        {"three bytes cut after two", "x\xE2\x82", "x" + fffd},
        {"four bytes cut after three", "\xF0\x9F\x98", fffd},
        {"a cut sequence before a whole one", "\xE2\x82\xC3\xA9", fffd + "\xC3\xA9"},

        {"overlong two bytes", "\xC0\xAF", fffd + fffd},
        {"overlong two bytes, highest", "\xC1\xBF", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"overlong four bytes", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},

        {"high surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"low surrogate", "\xED\xBF\xBF", fffd + fffd + fffd},

        {"just above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a lead that can start nothing", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"five-byte form", "\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"bytes no UTF-8 holds", "\xFE\xFF", fffd + fffd},

        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"run of continuation bytes", "\x80\xBF\x80", fffd + fffd + fffd},

        {"mixed, as the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
        {"a page address decoded", "caf\xC3\xA9\xFF\xE2\x82/x", "caf\xC3\xA9" + fffd + fffd + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(common::utf8::lossy(c.bytes), c.text);
        // The check that keeps or refuses a text agrees with the decoder.
        EXPECT_EQ(common::utf8::is_valid(c.bytes), c.bytes == c.text);
    }
}

TEST(Utf8Lossy, EncodesCodePointsAtEachLengthsBounds) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'\0', "\0"s},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, fffd},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out = "<";
        common::utf8::append_code_point(out, cp);
        EXPECT_EQ(out, "<" + bytes) << std::hex << std::uint32_t(cp);
    }
}

}  // namespace
