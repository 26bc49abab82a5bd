/*
 * Parses version text of the form major.minor.patch, with an optional -pre and +build part, into a
 * SemVer and writes it back. Any text parse_semver accepts comes back unchanged from to_string,
 * because the parts are kept as written and leading zeros are refused.
 */
#include <charconv>

#include "shell/manifest.hpp"

namespace shell {

std::string SemVer::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) text += "-" + pre;
    if (!build.empty()) text += "+" + build;
    return text;
}

// The build part is split off at the first '+' before the pre-release is split at the first '-',
// so a '-' inside the build stays there. For "1.2.3-rc.1+x.y" the build is "x.y" and the
// pre-release is "rc.1".
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (version.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (version.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        std::string_view number = i < 2 ? text.substr(0, dot) : text;
        if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
        if (i < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            text = text.substr(dot + 1);
        }
    }
    return version;
}

}  // namespace shell
