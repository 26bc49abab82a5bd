// Window activation and the facility's hooks, against an application core
// with stand-in window records (no display needed: the window requests
// themselves are the shell's business and are not issued here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "shell/core/core.hpp"
#include "single-window/desktop.hpp"
#include "single-window/single_window.hpp"
#include "support.hpp"

namespace single_window {
namespace {

namespace fs = std::filesystem;

// Builds a core whose main thread is the calling thread and whose loop counts as alive, so calls
// from this thread run at once and calls from other threads are accepted as posts; `name` becomes
// the package name.
std::shared_ptr<shell::AppCore> fake_core(const std::vector<std::string>& labels, const std::string& name = "Guard") {
    auto core = std::make_shared<shell::AppCore>();
    core->manifest.package.name = name;
    core->main_thread = std::this_thread::get_id();
    core->loop_alive = true;
    // Each label becomes a record with null handles, which is enough for lookups by label but
    // gives nothing a real window could act on.
    for (const auto& label : labels) core->windows.push_back(shell::WindowRecord{label, nullptr, nullptr});
    return core;
}

// Records every call of the activation callback.
struct Recorder {
    // The thread is kept with each payload so tests can check that the callback ran on the thread
    // that pumps the main context.
    struct Call {
        ActivationPayload payload;
        std::thread::id thread;
    };
    // The list sits behind a shared pointer that the callback captures by copy, so the calls stay
    // readable however the callback is copied or released.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    ActivationCallback callback() const {
        // Each call makes a new shared callable; the use_count checks below count the test's copy
        // as the only other holder.
        return std::make_shared<ActivationFn>([calls = calls](shell::App, ActivationPayload payload) {
            calls->push_back({std::move(payload), std::this_thread::get_id()});
        });
    }
};

// Runs the default main context from this thread until `done` or a generous
// deadline (which only guards against a hang).
template <class Done>
void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A non-blocking iteration returns FALSE when nothing was dispatched; the short sleep then
        // keeps the loop from spinning at full speed.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(FindTargetWindow, LabelThenMainThenAnyWindow) {
    struct Case {
        std::vector<std::string> windows;
        std::optional<std::string> label;
        std::set<std::string> acceptable;  // empty: no window
    };
    // Lookup order traced: {"main","x"} with label "" finds no window labelled "", so it falls
    // back to "main"; {"other"} with "main" has neither, so any window is taken.
    const Case cases[] = {
        {{"main", "other"}, "other", {"other"}},
        {{"main", "other"}, "Main", {"main"}},  // labels are case-sensitive
        {{"main", "other"}, std::nullopt, {"main"}},
        {{"other"}, "main", {"other"}},
        {{"main", ""}, "", {""}},  // an empty label is a given label
        {{"main", "x"}, "", {"main"}},
        {{"a", "b"}, std::nullopt, {"a", "b"}},  // which one is not fixed
        {{}, "main", {}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const shell::App app(fake_core(c.windows));
        const auto found = find_target_window(app, c.label);
        // An empty acceptable set means no window may be found at all.
        if (c.acceptable.empty()) EXPECT_FALSE(found) << c.label.value_or("(none)");
        else EXPECT_TRUE(found && c.acceptable.contains(found->label())) << c.label.value_or("(none)");
    }
}

TEST(FocusExistingWindow, OnTheMainThreadTheCallbackHasRunBeforeItReturns) {
    const shell::App app(fake_core({}));
    const ActivationPayload payload{"Guard", 1, {"a"}, "/"};
    struct Case {
        bool raise, with_callback, with_payload, called;
    };
    const Case cases[] = {
        {false, true, true, true},
        {true, true, true, true},    // no window to raise: the callback still runs
        {true, true, false, false},  // never called without a payload
        {false, false, true, false},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        auto callback = c.with_callback ? recorder.callback() : nullptr;
        // No label is given, so only the raise flag, payload and callback vary between cases.
        focus_existing_window(app, c.raise, std::nullopt, c.with_payload ? std::optional(payload) : std::nullopt,
                              callback);
        EXPECT_EQ(recorder.calls->size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(recorder.calls->front().payload, payload);
        }
        if (callback) {
            // A count of one means the run task kept no copy of the callback once it returned.
            EXPECT_EQ(callback.use_count(), 1) << "the task released its reference";
        }
    }
}

TEST(FocusExistingWindow, FromAnotherThreadTasksQueueInOrderForTheMainThread) {
    // Owning the default context lets pump_until dispatch the tasks posted from the worker thread
    // onto this one.
    ASSERT_TRUE(g_main_context_acquire(nullptr));  // this thread plays the running event loop
    const shell::App app(fake_core({}));
    Recorder recorder;
    auto callback = recorder.callback();
    // The worker is not the core's main thread, so each call posts a task instead of running the
    // callback.
    std::thread([&] {
        for (std::uint32_t pid : {1u, 2u})
            focus_existing_window(app, false, std::nullopt, ActivationPayload{"Guard", pid, {}, std::nullopt},
                                  callback);
        // Both posts have returned, yet nothing has run, because no thread has pumped the context
        // yet.
        EXPECT_TRUE(recorder.calls->empty()) << "posting does not wait for the main thread";
    }).join();
    pump_until([&] { return recorder.calls->size() == 2; });
    ASSERT_EQ(recorder.calls->size(), 2u);
    // Tasks run in the order they were posted: pid 1 first, then pid 2.
    EXPECT_EQ(recorder.calls->at(0).payload.pid, 1u);
    EXPECT_EQ(recorder.calls->at(1).payload.pid, 2u);
    for (const auto& call : *recorder.calls) EXPECT_EQ(call.thread, std::this_thread::get_id());
    g_main_context_release(nullptr);
}

TEST(FocusExistingWindow, RefusedPostDropsTheTaskUnrun) {
    auto core = fake_core({"main"});
    // With the loop marked dead the post from another thread is refused, so the task never runs
    // and must still release its callback reference.
    core->loop_alive = false;
    const shell::App app(core);
    Recorder recorder;
    auto callback = recorder.callback();
    std::thread([&] {
        focus_existing_window(app, true, "main", ActivationPayload{"Guard", 1, {}, std::nullopt}, callback);
    }).join();
    EXPECT_TRUE(recorder.calls->empty());
    EXPECT_EQ(callback.use_count(), 1);
}

// Each test gets a private temporary directory, made current for its life through `scoped`, and a
// unique product name, so socket names and pid files do not collide between runs.
class GuardFacility : public ::testing::Test {
protected:
    swtest::TempDir tmp;
    swtest::ScopedTmpdir scoped{tmp.path().string()};
    std::string name = swtest::unique_product_name("Facility");
    std::shared_ptr<shell::AppCore> core = fake_core({}, name);
    shell::App app{core};

    // No configuration value is passed, so the facility runs only with what init_with was given.
    std::expected<void, std::string> set_up(shell::Facility& facility) {
        return facility.setup(app, shell::SetupContext{"single-window", nullptr});
    }
};

TEST_F(GuardFacility, AcceptsOnlyTheExactCallbackType) {
    Recorder recorder;
    const ActivationCallback accepted = recorder.callback();
    struct Case {
        std::any value;
        bool kept;
    };
    // Only a shared ActivationCallback of the exact type is kept; an empty any, the bare callable,
    // a shared std::function of another signature and an int are all dropped.
    const Case cases[] = {
        {accepted, true},
        {std::any(), false},
        {*accepted, false},  // the callable itself, not shared
        {std::make_shared<std::function<void(shell::App, const ActivationPayload&)>>(), false},
        {42, false},
    };
    for (const auto& c : cases) {
        const shell::Facility facility = init_with(Config{std::nullopt, std::nullopt, c.value, false});
        EXPECT_EQ(facility.name, "single-window");
        EXPECT_TRUE(facility.commands.empty());
        // Each run becomes the primary of a product of its own.
        shell::App fresh(fake_core({}, swtest::unique_product_name("Facility")));
        ASSERT_TRUE(facility.setup(fresh, shell::SetupContext{"single-window", nullptr}));
        const auto state = fresh.state<SingleInstance>();
        ASSERT_TRUE(state);
        // A dropped value leaves on_activation null rather than failing setup.
        EXPECT_EQ(state->on_activation != nullptr, c.kept);
        if (c.kept) {
            EXPECT_EQ(state->on_activation, accepted);
        }
    }
}

TEST_F(GuardFacility, PrimaryServesLaterLaunchesAndReactsOnlyToRepeatedReadyEvents) {
    // This thread must own the default context so the activation delivered over the socket is
    // dispatched here.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    Recorder recorder;
    shell::Facility facility = init_with(Config{std::nullopt, std::nullopt, recorder.callback(), false});
    ASSERT_TRUE(set_up(facility));

    const auto state = app.state<SingleInstance>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->process_name, name);
    // Setup recorded this process as primary by writing its pid into the name's pid file.
    EXPECT_EQ(read_primary_pid(pid_file_path(name)), ::getpid());

    // A later launch's line reaches the callback on the main thread.
    const ActivationPayload launch{name, 4242, {"prog", "--arg"}, "/somewhere"};
    // This acts as a later launch: the payload travels over the socket and reaches the callback
    // only once the main context is pumped.
    ASSERT_TRUE(notify_primary_instance(name, launch));
    pump_until([&] { return !recorder.calls->empty(); });
    ASSERT_EQ(recorder.calls->size(), 1u);
    EXPECT_EQ(recorder.calls->front().payload, launch);
    EXPECT_EQ(recorder.calls->front().thread, std::this_thread::get_id());

    // The first ready event only marks the start; later ones activate with
    // a payload that carries no launch data.
    facility.on_event(app, shell::RunEvent{shell::RunEvent::Kind::Ready});
    // An exit request between two ready events does not activate; only a ready event after the
    // first one does.
    facility.on_event(app, shell::RunEvent{shell::RunEvent::Kind::ExitRequested});
    EXPECT_EQ(recorder.calls->size(), 1u);
    facility.on_event(app, shell::RunEvent{shell::RunEvent::Kind::Ready});
    ASSERT_EQ(recorder.calls->size(), 2u);
    // The activation carries this process's own pid, with an empty argv and no working directory.
    EXPECT_EQ(recorder.calls->back().payload,
              (ActivationPayload{name, static_cast<std::uint32_t>(::getpid()), {}, std::nullopt}));
    g_main_context_release(nullptr);
}

TEST_F(GuardFacility, FailedPidFileWriteFailsSetUpAndFreesTheName) {
    // Pointing the temporary location at a directory that does not exist makes the pid file write
    // fail with ENOENT.
    const std::string missing = (tmp.path() / "missing").string();
    swtest::ScopedTmpdir nowhere(missing);
    shell::Facility facility = init_with(Config{});
    const auto result = set_up(facility);
    ASSERT_FALSE(result);
    // The error uses the operating system's message followed by its numeric code.
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(app.state<SingleInstance>());
    // Binding the name again succeeds only if the failed setup closed the listener it had opened.
    EXPECT_TRUE(bind_listener(name)) << "the socket name is free again";
}

}  // namespace
}  // namespace single_window
