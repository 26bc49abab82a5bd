#pragma once
// The read-only record from which the shell builds the application.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    [[nodiscard]] std::string to_string() const;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]".
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of two versions (build metadata plays no part): <0, 0 or >0.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, focus = true, transparent = false, maximized = false, visible = true;
    bool decorations = true;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
    bool shadow = true, drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
};

struct SecurityConfig {
    std::optional<std::string> csp;
    bool freeze_prototype = false;
    // A CA (PEM file) that HTTPS requests trust instead of the system's, and
    // the certificate of a local server that the web view accepts for
    // "localhost"; a demo or test build's, never a release build's.
    std::string trusted_ca_file;
    std::string trusted_server_cert;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool with_global_api = true;
    bool enable_gtk_app_id = false;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // Facility identifier -> settings handed to that facility at set-up.
    std::unordered_map<std::string, nlohmann::json> plugins;
};

// 32-bit RGBA pixels, rows top to bottom, held as a view of program data.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// Files served to the page, by URL path ("/index.html").
struct AssetSource {
    // The file's bytes, decoded, or nothing.
    std::function<std::optional<std::string>(std::string_view path)> get;
    // Every key.
    std::function<std::vector<std::string>()> list;
    // The script hash sources ("'sha256-...'") that a content security
    // policy for `page` would allow. Unused while no policy is configured.
    std::function<std::vector<std::string>(std::string_view page)> digests;
};

struct RuntimeAuthority;  // shell/logic/authority.hpp

struct Manifest {
    Config config;
    PackageInfo package;
    Icon default_window_icon;
    AssetSource assets;
    std::vector<std::string_view> global_scripts;
    // Decides which commands the page may send; immutable once built.
    std::shared_ptr<const RuntimeAuthority> authority;
};

}  // namespace shell
