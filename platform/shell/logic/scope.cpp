#include "shell/logic/scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

namespace {

// The text member `key` of a scope entry, or nothing.
std::optional<std::string_view> text_member(const Json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

template <class Match>
bool decided(const CommandScope& scope, Match match) {
    return std::ranges::any_of(scope.allow, match) && std::ranges::none_of(scope.deny, match);
}

// ---- Paths ----

// Lexically normal, without a trailing separator ("/a/b/" -> "/a/b").
fs::path normal(const fs::path& path) {
    fs::path n = path.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// Where `absolute` (lexically normal) leads once every symbolic link on the
// way is followed. Most paths hold no link at all, which the kernel tells in
// a call or two; only the others are walked part by part.
std::optional<fs::path> follow_links(const fs::path& absolute) {
    if (detail::links_absent(absolute)) return absolute;
    return detail::follow_links_stepwise(absolute);
}

enum class Reach { Exact, Children, Descendants };

struct PathPattern {
    fs::path base;  // absolute, lexically normal
    Reach reach;
};

// "$APPDATA/**" and kin. Only "$APPDATA" is known; a pattern with another
// variable, or one that is not absolute once expanded, matches nothing.
// Wildcards count only as the whole last component: the data directory's
// own name may hold glob characters, which must stay literal.
std::optional<PathPattern> parse_path_pattern(std::string_view text, const fs::path& app_data_dir) {
    Reach reach = Reach::Exact;
    if (text.ends_with("/**")) reach = Reach::Descendants, text.remove_suffix(3);
    else if (text.ends_with("/*")) reach = Reach::Children, text.remove_suffix(2);
    fs::path base;
    constexpr std::string_view variable = "$APPDATA";
    if (text.starts_with(variable) && (text.size() == variable.size() || text[variable.size()] == '/')) {
        base = app_data_dir;
        text.remove_prefix(variable.size());
        if (!text.empty()) base += fs::path(text);
    } else if (text.starts_with('$')) {
        return std::nullopt;
    } else {
        base = fs::path(text);
    }
    if (!base.is_absolute()) return std::nullopt;
    return PathPattern{normal(base), reach};
}

// The pattern of a scope entry's `path` member, or nothing.
std::optional<PathPattern> path_pattern(const Json& entry, const fs::path& app_data_dir) {
    auto text = text_member(entry, "path");
    if (!text) return std::nullopt;
    return parse_path_pattern(*text, app_data_dir);
}

// Whether `path` is `base` or lies below it, part by part.
bool within(const fs::path& base, const fs::path& path) {
    return std::mismatch(path.begin(), path.end(), base.begin(), base.end()).second == base.end();
}

bool pattern_covers(const PathPattern& pattern, const fs::path& path) {
    auto [in_path, in_base] = std::mismatch(path.begin(), path.end(), pattern.base.begin(), pattern.base.end());
    if (in_base != pattern.base.end()) return false;
    auto below = std::distance(in_path, path.end());
    switch (pattern.reach) {
        case Reach::Exact: return below == 0;
        case Reach::Children: return below == 1;
        case Reach::Descendants: return below >= 1;
    }
    return false;
}

// ---- URLs ----

struct Url {
    std::string scheme;            // lower case
    std::string host;              // lower case; IPv6 literals keep their brackets
    std::optional<unsigned> port;  // given or the scheme's default
    std::string path;              // as written, without dot segments; query and fragment dropped
    bool has_query_or_fragment = false;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

bool is_dot(std::string_view segment) { return segment == "." || same_ignoring_case(segment, "%2e"); }

bool is_dot_dot(std::string_view segment) {
    return segment == ".." || same_ignoring_case(segment, ".%2e") || same_ignoring_case(segment, "%2e.") ||
           same_ignoring_case(segment, "%2e%2e");
}

// Whether a path holds a "." or ".." segment, written out or percent-encoded.
// An HTTP client folds the first kind before sending and a server may fold
// the second after decoding, so the path checked would not be the path
// served; such addresses are refused rather than folded here.
bool has_dot_segment(std::string_view path) {
    for (;;) {
        auto slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        if (is_dot(segment) || is_dot_dot(segment)) return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The host and port of an authority without user information; an IPv6
// literal keeps its brackets.
struct HostPort {
    std::string_view host;
    std::string_view port;
};

std::optional<HostPort> split_authority(std::string_view authority) {
    HostPort parts{authority, {}};
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            parts.port = after.substr(1);
        }
        std::string_view inside = parts.host.substr(1, parts.host.size() - 2);
        if (inside.empty() || !std::ranges::all_of(inside, [](char c) {
                return std::isxdigit((unsigned char)c) || c == ':' || c == '.';
            }))
            return std::nullopt;
        return parts;
    }
    if (auto last = authority.rfind(':'); last != std::string_view::npos) {
        parts.host = authority.substr(0, last);
        parts.port = authority.substr(last + 1);
    }
    if (!std::ranges::all_of(lowered(parts.host), host_character)) return std::nullopt;
    return parts;
}

// A port as written: decimal digits, at most 65535.
std::optional<unsigned> parse_port(std::string_view port) {
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned value = std::stoul(std::string(port));
    if (value > 65535) return std::nullopt;
    return value;
}

// A strict reading of an absolute hierarchical URL. Anything that parsers
// could read in different ways is refused rather than guessed at: white
// space and control characters, backslashes, user information, encoded
// separators or dot segments in the path, percent signs in the host.
std::optional<Url> parse_url(std::string_view text) {
    if (std::ranges::any_of(text, [](char c) { return (unsigned char)c <= 0x20 || c == 0x7f || c == '\\'; }))
        return std::nullopt;
    Url url;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    url.scheme = lowered(text.substr(0, colon));
    if (!std::isalpha((unsigned char)url.scheme[0]) || !std::ranges::all_of(url.scheme, [](char c) {
            return std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    text.remove_prefix(colon + 1);
    if (!text.starts_with("//")) return std::nullopt;
    text.remove_prefix(2);

    auto authority_end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, authority_end);
    text.remove_prefix(authority_end == std::string_view::npos ? text.size() : authority_end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    auto parts = split_authority(authority);
    if (!parts || parts->host.empty()) return std::nullopt;
    url.host = lowered(parts->host);
    if (parts->port.empty()) {
        url.port = default_port(url.scheme);
    } else {
        url.port = parse_port(parts->port);
        if (!url.port) return std::nullopt;
    }

    auto path_end = text.find_first_of("?#");
    std::string_view path = text.substr(0, path_end);
    url.has_query_or_fragment = path_end != std::string_view::npos;
    std::string lower_path = lowered(path);
    if (lower_path.find("%2f") != std::string::npos || lower_path.find("%5c") != std::string::npos) return std::nullopt;
    if (has_dot_segment(path)) return std::nullopt;
    url.path = path.empty() ? "/" : std::string(path);
    return url;
}

// Patterns: scheme, host, optional port and a path that ends in "*" for
// "this prefix and anything after it", or else must be equal. The query and
// fragment of the address are not looked at.
bool url_matches(std::string_view pattern_text, const Url& url) {
    std::string_view body = pattern_text;
    bool prefix = body.ends_with('*');
    if (prefix) body.remove_suffix(1);
    auto pattern = parse_url(body);
    if (!pattern || pattern->has_query_or_fragment || body.find('*') != std::string_view::npos) return false;
    if (pattern->scheme != url.scheme || pattern->host != url.host || pattern->port != url.port) return false;
    // A pattern "https://host/*" reads as path "/" plus any rest.
    std::string_view base = pattern->path;
    return prefix ? url.path.starts_with(base) : url.path == base;
}

}  // namespace

namespace detail {

std::optional<fs::path> follow_links_stepwise(const fs::path& absolute) {
    const fs::path relative = absolute.relative_path();
    std::deque<fs::path> rest(relative.begin(), relative.end());
    fs::path resolved = absolute.root_path();
    int hops = 0;
    while (!rest.empty()) {
        fs::path part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `resolved` holds no links, so its parent is the real one.
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(next, error)) && !error) {
            if (++hops > 40) return std::nullopt;
            fs::path target = fs::read_symlink(next, error);
            if (error) return std::nullopt;
            if (target.is_absolute()) resolved = target.root_path();
            const fs::path target_parts = target.relative_path();
            rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
            continue;
        }
        resolved = std::move(next);
    }
    return resolved;
}

namespace {

// A path in the form the walk above rebuilds it: "/" and then names, none of
// them empty, "." or "..". A NUL would cut the path short for the kernel.
bool plain_absolute(std::string_view text) {
    if (!text.starts_with('/') || text.find('\0') != std::string_view::npos) return false;
    text.remove_prefix(1);
    while (!text.empty()) {
        const auto slash = text.find('/');
        const std::string_view name = text.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
        if (text.empty()) return false;
    }
    return true;
}

}  // namespace

// The walk turns a path none of whose existing parts is a link into the path
// itself: each part is appended as written, and a part that does not exist,
// like everything below it, is no link. The kernel goes through the same
// parts in the same order and, with RESOLVE_NO_SYMLINKS, stops with ELOOP at
// the first link, the last part and dangling links included; so an open
// that succeeds means no link. ENOENT means a part is missing, and the parts
// before it are asked again until they open. Any other failure (a link, a
// file used as a directory, a directory that may not be searched, a kernel
// without openat2) says nothing here and is left to the walk.
bool links_absent(const fs::path& absolute) {
    std::string probe = absolute.native();
    if (!plain_absolute(probe)) return false;
    const open_how how{.flags = O_PATH | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_NO_SYMLINKS};
    for (;;) {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, probe.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(int(fd));
            return true;
        }
        if (errno != ENOENT || probe == "/") return false;
        const auto slash = probe.rfind('/');
        probe.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace detail

bool path_allowed(const CommandScope& scope, const std::filesystem::path& path,
                  const std::filesystem::path& app_data_dir) {
    if (!path.is_absolute() || !app_data_dir.is_absolute()) return false;
    if (path.native().find('\0') != std::string::npos) return false;
    // The path is decided twice: as written (so that "$APPDATA/../x" is
    // refused whatever exists on disk) and as it resolves through symbolic
    // links today. The second reading is only a first sieve: the disk may
    // change before the path is used, so the fs facility also resolves it
    // beneath the data directory in the kernel.
    const fs::path lexical = normal(path);
    const bool no_links = detail::links_absent(lexical);
    const std::optional<fs::path> resolved = no_links ? lexical : detail::follow_links_stepwise(lexical);
    if (!resolved) return false;
    const fs::path data_dir = normal(app_data_dir);

    // Where a pattern's base leads. A base that the path lies in is part of
    // the path, so when the path holds no link the base holds none either.
    // Other bases are resolved once per call: the entries mostly share one,
    // the data directory.
    std::vector<std::pair<fs::path, std::optional<fs::path>>> bases;
    auto real_base = [&](const fs::path& base) -> std::optional<fs::path> {
        if (no_links && within(base, lexical)) return base;
        auto known = std::ranges::find_if(bases, [&](const auto& entry) { return entry.first == base; });
        if (known != bases.end()) return known->second;
        return bases.emplace_back(base, follow_links(base)).second;
    };
    auto resolved_covers = [&](const PathPattern& pattern) {
        auto real = real_base(pattern.base);
        return real && pattern_covers(PathPattern{*real, pattern.reach}, *resolved);
    };

    auto covers = [&](const Json& entry) {
        auto pattern = path_pattern(entry, data_dir);
        return pattern && pattern_covers(*pattern, lexical) && resolved_covers(*pattern);
    };
    // A deny entry refuses a path that it covers in either reading.
    auto denied = [&](const Json& entry) {
        auto pattern = path_pattern(entry, data_dir);
        return pattern && (pattern_covers(*pattern, lexical) || resolved_covers(*pattern));
    };
    return std::ranges::any_of(scope.allow, covers) && std::ranges::none_of(scope.deny, denied);
}

bool url_allowed(const CommandScope& scope, std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    return decided(scope, [&](const Json& entry) {
        auto pattern = text_member(entry, "url");
        return pattern && url_matches(*pattern, *parsed);
    });
}

const Json* shell_program_entry(const CommandScope& scope, std::string_view program) {
    auto named = [&](const Json& entry) { return text_member(entry, "name") == program; };
    if (std::ranges::any_of(scope.deny, named)) return nullptr;
    auto found = std::ranges::find_if(scope.allow, named);
    return found == scope.allow.end() ? nullptr : &*found;
}

}  // namespace shell
