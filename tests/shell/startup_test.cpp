// Building the shell: the order in which facilities are set up, the first
// failure stopping start-up, and the Ready sequence (window, setup hook, then
// the facilities' run-event hooks). Needs a display (the tests run under Xvfb).
#include <gtest/gtest.h>

#include <cstdio>

#include "manifest/manifest.hpp"
#include "shell/app.hpp"

namespace {

shell::Manifest manifest_without_windows() {
    shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    manifest.config.windows.clear();
    return manifest;
}

TEST(Builder, SetsUpInRegistrationOrderAndStopsAtFirstFailure) {
    std::vector<std::string> seen;
    auto recording = [&seen](std::string name, bool succeeds) {
        shell::Facility facility = *shell::make_facility(name);
        facility.setup = [&seen, name, succeeds](shell::App&, shell::SetupContext context)
            -> std::expected<void, std::string> {
            seen.push_back(name + (context.settings.is_null() ? "" : "=" + context.settings.dump()));
            if (!succeeds) return std::unexpected(std::string("Permission denied (os error 13)"));
            return {};
        };
        return facility;
    };
    shell::Manifest manifest = manifest_without_windows();
    manifest.config.plugins["second"] = {{"k", 1}};

    shell::Builder builder;
    builder.facility(recording("first", true))
        .facility(recording("second", true))
        .facility(recording("third", false))
        .facility(recording("fourth", true));
    auto result = std::move(builder).run(std::move(manifest));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to set up facility \"third\": Permission denied (os error 13)");
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second={\"k\":1}", "third"}));
}

TEST(Builder, RefusesTheShellsOwnFacilityNames) {
    for (const char* name : {"path", "event", "window", "webview", "app", "resources", "image", "menu", "tray", "__halvet"})
        EXPECT_FALSE(shell::make_facility(name)) << name;
    EXPECT_TRUE(shell::make_facility("single-window"));
}

TEST(BuilderDeathTest, ReadyCreatesWindowThenRunsSetupHookThenFacilityHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto order = std::make_shared<std::string>();
            shell::Facility watcher = *shell::make_facility("watcher");
            watcher.on_event = [order](shell::App& app, const shell::RunEvent& event) {
                if (event.kind != shell::RunEvent::Kind::Ready) return;
                *order += "ready";
                std::fprintf(stderr, "order: %s\n", order->c_str());
                app.exit(0);
            };
            shell::Builder builder;
            builder.facility(std::move(watcher)).setup([order](shell::App& app) -> std::expected<void, std::string> {
                *order += app.get_window("main") ? "window,hook," : "no-window,hook,";
                return {};
            });
            (void)std::move(builder).run(manifest::build(manifest::embedded_assets()));
            std::exit(3);
        },
        testing::ExitedWithCode(0), "order: window,hook,ready");
}

}  // namespace
