#pragma once
// White space in UTF-8 text; decoding itself is common/utf8.hpp's.
#include <string_view>

namespace single_window::utf8 {

// Strips characters with the Unicode White_Space property from both ends.
// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace single_window::utf8
