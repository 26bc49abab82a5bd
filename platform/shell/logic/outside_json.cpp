/*
 * Refuses JSON that nests too deep before parsing it: parse_outside_json first counts bracket
 * depth with json_depth, then parses without exceptions and maps each failure to a JsonRefusal.
 */
#include "shell/logic/outside_json.hpp"

namespace shell {

std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // Any character after a backslash, a quote included, stays inside the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    // Returning here spares scanning the rest of a deep text; with limit 512, the
                    // 513th opener answers 513.
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                // A closer too many makes the text invalid, which the parser says.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

std::expected<Json, JsonRefusal> parse_outside_json(std::string_view text) {
    if (json_depth(text) > kMaxJsonDepth) return std::unexpected(JsonRefusal::TooDeep);
    // With exceptions off, invalid text yields a discarded value rather than a throw.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(JsonRefusal::Invalid);
    return value;
}

std::string too_deep_text() { return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

}  // namespace shell
