/*
 * Parses, prints and orders semantic versions. parse_semver splits off build metadata and
 * pre-release text before it reads the three numbers, and to_string joins the parts back.
 * compare_semver ranks two versions by their numbers and then by compare_pre, leaving build
 * metadata out.
 */
#include <charconv>

#include "shell/manifest.hpp"

namespace shell {

// The pre-release and build parts are added only when non-empty: {1, 2, 3, "rc.1", "b5"} prints as
// "1.2.3-rc.1+b5".
std::string SemVer::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) text += "-" + pre;
    if (!build.empty()) text += "+" + build;
    return text;
}

// The first '+' is split off before the first '-', so a dash inside build metadata stays there:
// "1.0.0-rc+x-y" gives build "x-y" and pre "rc". A marker with nothing after it refuses the text.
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
        // Leading zeros are refused: "0" is accepted, "01" is not.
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

namespace shell {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pre-release precedence: identifiers compared in turn, numeric ones as
// numbers and below alphanumeric ones, a shorter list first when all match.
int compare_pre(std::string_view a, std::string_view b) {
    // A version without pre-release ranks above one with it: "" against "rc" gives 1.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (;;) {
        auto a_end = a.find('.'), b_end = b.find('.');
        std::string_view x = a.substr(0, a_end), y = b.substr(0, b_end);
        bool x_num = all_digits(x), y_num = all_digits(y);
        int order = 0;
        if (x_num && y_num) order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        else if (x_num != y_num) order = x_num ? -1 : 1;
        else order = x.compare(y);
        if (order != 0) return order < 0 ? -1 : 1;
        // When one list runs out with all identifiers matched, it is the smaller: "alpha" against
        // "alpha.1" gives -1.
        if (a_end == std::string_view::npos || b_end == std::string_view::npos)
            return a_end == b_end ? 0 : (a_end == std::string_view::npos ? -1 : 1);
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return compare_pre(a.pre, b.pre);
}

}  // namespace shell
