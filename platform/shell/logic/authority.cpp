/*
 * Compiles window and webview label globs into tokens and matches them with one-star backtracking.
 * It also decides each call from the access table. A denied entry refuses a call outright. An
 * allowed entry's grants are filtered by caller origin and labels. The scope entries of the grants
 * that apply are gathered, followed by the facility's global scope. Table and globs are read only,
 * so decisions share no mutable state.
 */
#include "shell/logic/authority.hpp"

#include <algorithm>

#include "shell/logic/call_limits.hpp"
#include "shell/logic/scope.hpp"

namespace shell {

// ---- Labels ----

std::expected<Glob, std::string> compile_glob(std::string_view pattern) {
    Glob glob{.text = std::string(pattern), .tokens = {}};
    using Kind = Glob::Token::Kind;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // Example: "a**b" compiles to Literal a, AnyRun, Literal b, the same as "a*b".
        if (c == '*') {
            // A run of stars means what one star means.
            if (glob.tokens.empty() || glob.tokens.back().kind != Kind::AnyRun)
                glob.tokens.push_back({.kind = Kind::AnyRun});
        } else if (c == '?') {
            glob.tokens.push_back({.kind = Kind::AnyOne});
        } else if (c == '\\') {
            // A backslash at the very end has nothing to escape and fails the whole pattern.
            if (++i == pattern.size())
                return std::unexpected("invalid glob pattern \"" + glob.text + "\": dangling escape");
            glob.tokens.push_back({.kind = Kind::Literal, .literal = pattern[i]});
        } else if (c == '[') {
            Glob::Token token{.kind = Kind::Class};
            std::size_t j = i + 1;
            // Both '!' and '^' negate. The members are collected first and the whole set is
            // flipped once at the end.
            bool negated = j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^');
            if (negated) ++j;
            bool first = true;
            bool closed = false;
            for (; j < pattern.size(); ++j, first = false) {
                // A ']' right after the opening is a member, not the end.
                if (pattern[j] == ']' && !first) {
                    closed = true;
                    break;
                }
                auto low = static_cast<unsigned char>(pattern[j]);
                // A '-' forms a range only between two members. In "[a-]" the '-' is followed by
                // ']', so 'a' and '-' become plain members. Bounds compare as unsigned bytes, so
                // "[z-a]" is refused.
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    auto high = static_cast<unsigned char>(pattern[j + 2]);
                    if (high < low)
                        return std::unexpected("invalid glob pattern \"" + glob.text + "\": reversed range");
                    // Example: "[!0-9]" sets bits 48 to 57 and the flip leaves every other byte a
                    // member.
                    for (unsigned m = low; m <= high; ++m) token.members.set(m);
                    j += 2;
                } else {
                    token.members.set(low);
                }
            }
            if (!closed) return std::unexpected("invalid glob pattern \"" + glob.text + "\": unclosed [");
            if (negated) token.members.flip();
            glob.tokens.push_back(token);
            // The index is left on the closing ']', and the outer loop's increment moves past it.
            i = j;
        } else {
            glob.tokens.push_back({.kind = Kind::Literal, .literal = c});
        }
    }
    return glob;
}

// Trace of "a*b" on "axb": 'a' matches, the star records text position 1, and 'b' fails on 'x'.
// The star then takes 'x', so text resumes at 2 with the token after the star, and 'b' matches. An
// empty text matches only a pattern made solely of stars, which includes the empty pattern.
bool glob_matches(const Glob& glob, std::string_view text) {
    using Kind = Glob::Token::Kind;
    const auto& tokens = glob.tokens;
    std::size_t t = 0, s = 0;
    // Where the last star stood and how much text it has taken so far: on a
    // mismatch that star takes one more character. One star to return to is
    // enough, which keeps the match linear in practice.
    std::optional<std::size_t> star_token;
    std::size_t star_text = 0;
    while (s < text.size()) {
        if (t < tokens.size()) {
            const auto& token = tokens[t];
            auto ch = static_cast<unsigned char>(text[s]);
            if (token.kind == Kind::AnyRun) {
                star_token = t++;
                star_text = s;
                continue;
            }
            bool one = token.kind == Kind::AnyOne || (token.kind == Kind::Literal && token.literal == text[s]) ||
                       (token.kind == Kind::Class && token.members.test(ch));
            if (one) {
                ++t, ++s;
                continue;
            }
        }
        // Falls through here both on a token mismatch and when the tokens run out while text
        // remains.
        if (!star_token) return false;
        t = *star_token + 1;
        s = ++star_text;
    }
    while (t < tokens.size() && tokens[t].kind == Kind::AnyRun) ++t;
    return t == tokens.size();
}

// ---- Decisions ----

RuntimeAuthority make_runtime_authority(PermissionMap permissions, AccessTable table) {
    return RuntimeAuthority{.permissions = std::move(permissions), .table = std::move(table)};
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

// A local grant serves only local callers, and a remote grant never serves a local one. The remote
// pattern is checked by url_allowed through a one-entry scope whose allow entry holds it as "url".
bool origin_matches(const Origin& origin, const Caller& caller) {
    if (origin.local) return caller.local;
    if (caller.local) return false;
    CommandScope pattern{.allow = {Json{{"url", origin.remote_url_pattern}}}, .deny = {}};
    return url_allowed(pattern, caller.page_url);
}

bool labels_match(const Grant& grant, const Caller& caller) {
    auto any = [](const std::vector<Glob>& globs, std::string_view label) {
        return std::ranges::any_of(globs, [&](const Glob& glob) { return glob_matches(glob, label); });
    };
    // A match on either the webview label or the window label is enough. A grant with both lists
    // empty applies to no caller.
    return any(grant.webviews, caller.webview_label) || any(grant.windows, caller.window_label);
}

// "plugin:fs|mkdir" -> "fs"; empty for a native command.
std::string_view facility_of(std::string_view command) {
    auto name = parse_command_name(command);
    return name ? name->facility : std::string_view();
}

void append(std::vector<Json>& to, const std::vector<Json>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

std::expected<CommandScope, std::string> decide_access(const RuntimeAuthority& authority, std::string_view command,
                                                       const Caller& caller) {
    const AccessTable& table = authority.table;
    // The channel data command bypasses the table entirely and binds no scope entries.
    if (command == kChannelDataCommand) return CommandScope{};
    const bool facility_command = command.starts_with("plugin:");
    // Native commands are exempt only for local callers. A remote page's native command goes
    // through the table like any other.
    if (!facility_command && !table.own_permissions && caller.local) return CommandScope{};

    // An entry in the denied map refuses its command outright, without
    // looking at that entry's grants: stricter than matching them, never looser.
    if (table.denied.contains(std::string(command))) return std::unexpected(not_allowed_text(command));
    auto entry = table.allowed.find(std::string(command));
    // A command absent from the allowed map is refused, whatever its caller.
    if (entry == table.allowed.end()) return std::unexpected(not_allowed_text(command));

    CommandScope scope;
    bool applies = false;
    for (const Grant& grant : entry->second) {
        if (!origin_matches(grant.origin, caller) || !labels_match(grant, caller)) continue;
        applies = true;
        // A grant without a scope id still makes the command allowed; it just adds no entries.
        if (!grant.scope) continue;
        // An id with no entry in command_scopes adds nothing and is not an error. Two applying
        // grants naming the same id add its entries twice.
        if (auto named = table.command_scopes.find(*grant.scope); named != table.command_scopes.end()) {
            append(scope.allow, named->second.allow);
            append(scope.deny, named->second.deny);
        }
    }
    // Allowed-map grants exist, but none matched this caller's origin and labels.
    if (!applies) return std::unexpected(not_allowed_text(command));

    // The global scope is added only after at least one grant applied. A native command looks up
    // the empty facility key.
    if (auto global = table.global_scopes.find(std::string(facility_of(command)));
        global != table.global_scopes.end()) {
        append(scope.allow, global->second.allow);
        append(scope.deny, global->second.deny);
    }
    return scope;
}

}  // namespace shell
