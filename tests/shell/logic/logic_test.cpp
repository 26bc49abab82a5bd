// The shell's logic layer on its own. This program links the manifest and the
// logic layer and nothing of the window, the web view or the HTTP client, so
// a call from either of them into the shell proper stops it from linking.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "manifest/launcher_manifest.hpp"
#include "shell/logic/assets.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/text.hpp"

namespace {

TEST(LogicLayer, ServesAndDecidesForTheLaunchersManifestWithoutTheShell) {
    const shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    const shell::AssetResponse boot = shell::serve_asset(manifest.assets, "halvet://localhost/");
    EXPECT_EQ(boot.status, 200);
    EXPECT_EQ(boot.content_type, "text/html");
    EXPECT_NE(boot.body.find("<html"), std::string::npos);

    ASSERT_TRUE(manifest.authority);
    EXPECT_TRUE(shell::decide_access(*manifest.authority, "plugin:fs|mkdir", {.window_label = "main", .local = true}));
    EXPECT_FALSE(
        shell::decide_access(*manifest.authority, "plugin:fs|mkdir", {.window_label = "other", .local = true}));
}

// The page scripts go into any document whose address matches the
// application's host in the engine's way (any port, any case, any user
// name); of those, only the application's own pages may open.
TEST(LogicLayer, OnlyTheApplicationsOwnPagesOpenAtItsHost) {
    const std::pair<const char*, bool> cases[] = {
        {"halvet://localhost/", false},
        {"halvet://localhost/index.html?a=1#b", false},
        {"halvet://localhost", false},
        {"halvet://evil.example/", false},  // another host: no page scripts there
        {"halvet://localhost.evil.example/", false},
        {"halvet://evil.example/?localhost", false},
        {"halvet:localhost", false},
        {"halvet://localhost:8080/", true},
        {"halvet://localhost:/", true},
        {"halvet://LocalHost/", true},
        {"HALVET://localhost:1/", true},
        {"halvet://user@localhost/", true},
        {"halvet://evil.example@localhost/", true},
        {"halvet://%6Cocalhost/", true},
    };
    for (auto [url, poses] : cases) EXPECT_EQ(shell::poses_as_app_page(url), poses) << url;
}

// Header names and file extensions compare without regard to ASCII case, and
// only ASCII: the bytes next to the capitals and those of UTF-8 characters
// stay as they are, whatever the locale.
TEST(LogicLayer, MakesOnlyAsciiCapitalsSmall) {
    const std::pair<std::string, std::string> cases[] = {
        {"Content-Type", "content-type"},
        {"AZ@[`{az", "az@[`{az"},
        {"\xC3\x84-\xC3\xA4", "\xC3\x84-\xC3\xA4"},  // Ä and ä
        {"", ""},
    };
    for (const auto& [text, lowered] : cases) EXPECT_EQ(shell::ascii_lower(text), lowered) << text;

    shell::AssetSource assets{.get = [](std::string_view) { return std::optional<std::string>("body"); }};
    const std::pair<const char*, const char*> extensions[] = {
        {"a.CSS", "text/css"},
        {"a.Svg", "image/svg+xml"},
        {"a.JSON", "application/json"},
    };
    for (auto [path, type] : extensions)
        EXPECT_EQ(shell::serve_asset(assets, std::string("halvet://localhost/") + path).content_type, type) << path;
}

}  // namespace
