/*
 * Checks a call's part sizes against their limits and splits a page's command name into facility
 * and name.
 */
#include "shell/logic/call_limits.hpp"

namespace shell {

std::optional<std::string> call_size_refusal(const CallSize& size) {
    // The parts are checked in this order and only the first one over its limit is reported; a
    // size equal to its limit passes.
    if (size.command > kMaxCommandSize)
        return "the command's name is too long: more than " + std::to_string(kMaxCommandSize) + " bytes";
    if (size.headers > kMaxHeadersSize)
        return "the call's headers are too large: more than " + std::to_string(kMaxHeadersSize) + " bytes of JSON";
    // `raw` alone decides which of the two body limits applies.
    if (size.raw && size.body > kMaxBytesSize)
        return "the command's body is too large: more than " + std::to_string(kMaxBytesSize) + " bytes";
    if (!size.raw && size.body > kMaxArgumentsSize)
        return "the command's arguments are too large: more than " + std::to_string(kMaxArgumentsSize) +
               " bytes of JSON";
    return std::nullopt;
}

std::optional<CommandName> parse_command_name(std::string_view text) {
    constexpr std::string_view prefix = "plugin:";
    // The views point into `text`, which must outlive them: "read" gives an empty facility,
    // "plugin:fs|read_dir" gives "fs" and "read_dir".
    if (!text.starts_with(prefix)) return CommandName{.facility = {}, .name = text};
    text.remove_prefix(prefix.size());
    auto bar = text.find('|');
    // "plugin:fs" and "plugin:|x" are refused; an empty name after the bar is not.
    if (bar == std::string_view::npos || bar == 0) return std::nullopt;
    return CommandName{.facility = text.substr(0, bar), .name = text.substr(bar + 1)};
}

}  // namespace shell
