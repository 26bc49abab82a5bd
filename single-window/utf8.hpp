#pragma once
// UTF-8 helpers for bytes that come from the operating system or a peer.
#include <string>
#include <string_view>

namespace single_window::utf8 {

bool is_valid(std::string_view bytes);

// Decodes lossily: one U+FFFD for each maximal ill-formed subpart, the same
// substitution that browsers' decoders make.
std::string lossy(std::string_view bytes);

// Strips characters with the Unicode White_Space property from both ends.
// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a code point (no surrogates).
void append_code_point(std::string& out, char32_t cp);

}  // namespace single_window::utf8
