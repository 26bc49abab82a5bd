#pragma once
// The shell's scheme names and the small text helpers that page serving, the
// bridge and the facilities share. Free of GTK and GLib.
#include <string>
#include <string_view>

namespace shell {

// Scheme that serves the application's own pages, and the one that carries
// page-to-native calls.
inline constexpr const char* kAppScheme = "halvet";
inline constexpr const char* kBridgeScheme = "halvet-ipc";
inline constexpr const char* kAppOrigin = "halvet://localhost";

// Whether `url` is a page of the application's own origin.
[[nodiscard]] constexpr bool is_app_page_url(std::string_view url) {
    std::string_view origin(kAppOrigin);
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

// Whether `url`, an address of the application's scheme, names the
// application's host without being one of its pages: another port, a user
// name, the host in capitals or escaped. The page scripts' allow list cannot
// tell such an address from the application's own (its patterns name no
// port, and hosts match in any case), so none of them opens in a window.
[[nodiscard]] bool poses_as_app_page(std::string_view url);

// `c` made small if it is an ASCII capital; every other byte, UTF-8 ones
// included, stays as it is, whatever the locale.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `text` with ASCII capitals made small, as header names compare.
[[nodiscard]] inline std::string ascii_lower(std::string text) {
    for (auto& c : text) c = ascii_lower(c);
    return text;
}

// Percent-decoding of a URL path component.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace shell
