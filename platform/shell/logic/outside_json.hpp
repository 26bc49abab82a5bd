#pragma once
// The one reader of JSON texts that come from outside the launcher: a call's
// arguments and headers, the JSON a facility takes from a header, the
// publisher's update manifest. The parser itself keeps its own stack, but
// writing a value out, copying or comparing it recurses once a level, so a
// text nested some hundred thousand levels deep would end the process on its
// stack wherever it is next touched. Such a text is refused here, by one
// pass over its brackets, before a value is built.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/command_scope.hpp"

namespace shell {

// Deepest nesting of arrays and objects taken from outside; the outermost
// array or object is the first level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Why a text was not read.
enum class JsonRefusal {
    Invalid,  // not one JSON value
    TooDeep,  // nested deeper than kMaxJsonDepth
};

// How deep `text` nests arrays and objects, counting only brackets outside
// strings, in one pass; stops counting once past `limit` and answers more
// than `limit` then. Says nothing of whether the text is valid.
[[nodiscard]] std::size_t json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// `text` as JSON, refused unread when nested deeper than kMaxJsonDepth.
[[nodiscard]] std::expected<Json, JsonRefusal> parse_outside_json(std::string_view text);

// Why a text that nests too deep is refused, for the caller to name the
// text before it: "nested deeper than 512 levels".
[[nodiscard]] std::string too_deep_text();

}  // namespace shell
