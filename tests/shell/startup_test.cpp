// Building the shell: the order in which facilities are set up, the first
// failure stopping start-up, the Ready sequence (window, setup hook, then
// the facilities' run-event hooks) and its failures, and the window
// accessors kept to the main thread. Needs a display (the tests run under
// Xvfb).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "manifest/launcher_manifest.hpp"
#include "shell/app.hpp"
#include "shell/core/core.hpp"

namespace {

// Starting up from this manifest creates no window, so these tests exercise facility setup alone.
shell::Manifest manifest_without_windows() {
    shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    manifest.config.windows.clear();
    return manifest;
}

TEST(Builder, SetsUpInRegistrationOrderAndStopsAtFirstFailure) {
    std::vector<std::string> seen;
    // Builds a facility whose setup records its name, plus its settings when the manifest has any,
    // and then succeeds or fails as asked.
    auto recording = [&seen](std::string name, bool succeeds) {
        shell::Facility facility = *shell::make_facility(name);
        facility.setup = [&seen, name, succeeds](shell::App&,
                                                 shell::SetupContext context) -> std::expected<void, std::string> {
            // For "second" the manifest holds {"k":1}, so the record is "second={\"k\":1}"; the
            // others have no settings and record the bare name.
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
    // Run consumes the builder; the failure stops start-up before "fourth" is set up, so it is
    // never recorded.
    auto result = std::move(builder).run(std::move(manifest));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, shell::RunFailure::Stage::Build);
    EXPECT_EQ(result.error().message, "failed to set up facility \"third\": Permission denied (os error 13)");
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second={\"k\":1}", "third"}));
}

TEST(Builder, RefusesTheShellsOwnFacilityNames) {
    for (const char* name :
         {"path", "event", "window", "webview", "app", "resources", "image", "menu", "tray", "__halvet"})
        EXPECT_FALSE(shell::make_facility(name)) << name;
    EXPECT_TRUE(shell::make_facility("single-window"));
}

TEST(BuilderDeathTest, ReadyCreatesWindowThenRunsSetupHookThenFacilityHooks) {
    // The threadsafe style re-runs the test binary for the child, which is safer once GTK or other
    // threads have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto order = std::make_shared<std::string>();
            shell::Facility watcher = *shell::make_facility("watcher");
            watcher.on_event = [order](shell::App& app, const shell::RunEvent& event) {
                if (event.kind != shell::RunEvent::Kind::Ready) return;
                *order += "ready";
                std::fprintf(stderr, "order: %s\n", order->c_str());
                // Exiting with 0 from the Ready hook is the only way the child passes; if run
                // returns instead, exit(3) below fails the expectation.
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

// A failure while readying comes back to the caller, which decides how the
// process ends; the facilities' Ready hooks do not run after it.
TEST(BuilderDeathTest, ReadyFailuresComeBackToTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool window_twice;
        bool hook_fails;
        const char* message;
    };
    // One case fails in the setup hook with no windows; the other fails on a second window reusing
    // the label "main".
    const Case cases[] = {
        {"setup hook", false, true, "the hook refused"},
        {"window label taken", true, false, "a window labelled main already exists"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                shell::Manifest manifest = manifest::build(manifest::embedded_assets());
                auto& windows = manifest.config.windows;
                if (c.window_twice) windows.push_back(windows.front());
                else windows.clear();
                bool ready_seen = false;
                shell::Facility watcher = *shell::make_facility("watcher");
                watcher.on_event = [&ready_seen](shell::App&, const shell::RunEvent& event) {
                    ready_seen = ready_seen || event.kind == shell::RunEvent::Kind::Ready;
                };
                shell::Builder builder;
                builder.facility(std::move(watcher)).setup([&c](shell::App&) -> std::expected<void, std::string> {
                    if (c.hook_fails) return std::unexpected(std::string("the hook refused"));
                    return {};
                });
                auto ran = std::move(builder).run(std::move(manifest));
                bool at_ready = !ran && ran.error().stage == shell::RunFailure::Stage::Ready;
                std::fprintf(stderr, "ready stage %d, hooks ran %d: %s\n", int(at_ready), int(ready_seen),
                             ran ? "" : ran.error().message.c_str());
                std::exit(3);
            },
            testing::ExitedWithCode(3), std::string("ready stage 1, hooks ran 0: ") + c.message)
            << c.name;
    }
}

// Window accessors touch GTK widgets; called from another thread they stop
// the process with a message naming themselves instead of corrupting them.
TEST(WindowDeathTest, AccessorsOffTheMainThreadStopTheProcessNamingThemselves) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A bare core with this thread recorded as the main one, enough for the accessors' thread
    // check without any real window.
    auto core = std::make_shared<shell::AppCore>();
    core->main_thread = std::this_thread::get_id();
    core->windows.push_back(shell::WindowRecord{"main", nullptr, nullptr});
    const shell::App app(core);
    // Runs the call on a fresh thread and waits for it, so the accessor sees a thread that is not
    // the main one.
    auto on_worker = [](const std::function<void()>& call) { std::thread(call).join(); };

    EXPECT_DEATH(on_worker([&app] { (void)app.get_window("main"); }), "App::get_window was called off the main thread");
    EXPECT_DEATH(on_worker([&app] { (void)app.windows(); }), "App::windows was called off the main thread");
    EXPECT_DEATH(on_worker([core] { (void)shell::Window(core, "main").show(); }),
                 "Window::show was called off the main thread");
    // The label "gone" is not among the windows, yet the expected message is the thread message,
    // so the test requires the thread check to come before the look-up.
    EXPECT_DEATH(on_worker([core] { (void)shell::Window(core, "gone").set_focus(); }),
                 "Window::set_focus was called off the main thread");
    // The same look-up on the main thread answers.
    EXPECT_TRUE(app.get_window("main"));
}

}  // namespace
