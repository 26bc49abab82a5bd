// The window controls and the close request, driven from the page: the
// title bar's commands change the GTK window, the drag region's double
// click toggles maximise, and a close request goes to the page while it
// listens and closes the window (ending the process with 0) when it does
// not.
#include <glib.h>
#include <gtest/gtest.h>

#include "page_harness.hpp"

namespace {

using namespace page_harness;

// One window command after another, each with its reply and the window's
// state after it; `state` null leaves the state unchecked.
struct WindowStep {
    const char* command;
    Json args;
    Json reply;
    Json state;
};

// Runs `steps` in order in the page and checks each one's reply and state.
void expect_steps(const std::vector<WindowStep>& steps) {
    Places places = prepare_places();
    Json script = Json::array();
    for (const auto& step : steps) script.push_back({step.command, step.args});
    EXPECT_EXIT(run_page_in_child(places, "r.steps = [];\nfor (const [command, args] of " + script.dump() + R"() {
  const reply = await call(command, args);
  r.steps.push({reply, state: (await call("window_state"))[1]});
}
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    ASSERT_EQ(r["steps"].size(), steps.size()) << r;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Json& done = r["steps"][i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << steps[i].command << " " << steps[i].args);
        EXPECT_EQ(done["reply"], steps[i].reply);
        if (!steps[i].state.is_null()) {
            for (const auto& [key, value] : steps[i].state.items()) EXPECT_EQ(done["state"][key], value) << key;
        }
    }
}

const Json kOk = Json::parse(R"(["ok",null])");

TEST(WindowFacilityDeathTest, CommandsChangeTheWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Json main = {{"label", "main"}};
    // Without a window manager on the test display, maximise and minimise
    // take effect at once only while the window is unmapped, so the window
    // is hidden first.
    expect_steps({
        {"plugin:window|hide", main, kOk, {{"visible", false}, {"maximized", false}, {"minimized", false}}},
        {"plugin:window|maximize", main, kOk, {{"visible", false}, {"maximized", true}}},
        {"plugin:window|is_maximized", main, Json::array({"ok", true}), nullptr},
        {"plugin:window|unmaximize", Json::object(), kOk, {{"maximized", false}}},
        {"plugin:window|internal_toggle_maximize", Json::object(), kOk, {{"maximized", true}}},
        {"plugin:window|internal_toggle_maximize", Json::object(), kOk, {{"maximized", false}}},
        {"plugin:window|minimize", main, kOk, {{"minimized", true}}},
        {"plugin:window|show", main, kOk, {{"visible", true}}},
        {"plugin:window|hide", {{"label", "other"}}, Json::array({"err", "window not found: other"}), nullptr},
        // No button is held, so no move starts, and that is no failure.
        {"plugin:window|start_dragging", Json::object(), kOk, nullptr},
    });
}

TEST(WindowFacilityDeathTest, DragRegionDoubleClickTogglesMaximiseButNotOnItsButtons) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // In order: each press, where, and whether the window is maximised after it.
    struct Press {
        const char* where;  // a selector
        int clicks;
        bool maximized;
    };
    const Press presses[] = {
        {"#button", 2, false},  // a button inside the region keeps its own clicks
        {"#title", 1, false},   // a single press starts no toggle
        {"#title", 2, true},
        {"body", 2, true},  // unchanged: the body is no drag region
    };
    Json script = Json::array();
    for (const Press& press : presses) script.push_back({press.where, press.clicks});
    EXPECT_EXIT(run_page_in_child(places, R"(
await call("plugin:window|hide");
const settle = async () => { for (let i = 0; i < 3; ++i) await call("window_state"); };
r.marked = H.dragRegion;
r.maximized = [];
for (const [where, detail] of )" + script.dump() +
                                              R"() {
  document.querySelector(where).dispatchEvent(
    new MouseEvent("mousedown", {bubbles: true, cancelable: true, button: 0, detail}));
  await settle();
  r.maximized.push((await call("window_state"))[1].maximized);
}
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["marked"], "data-halvet-drag-region");
    ASSERT_EQ(r["maximized"].size(), std::size(presses)) << r;
    for (std::size_t i = 0; i < std::size(presses); ++i)
        EXPECT_EQ(r["maximized"][i], presses[i].maximized) << presses[i].where << " x" << presses[i].clicks;
}

TEST(WindowFacilityDeathTest, DragRegionMovesTheWindowWithTheRealPointer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    g_autofree gchar* xdotool = g_find_program_in_path("xdotool");
    // The pointer has to be the real one; a missing tool must not pass as a skip.
    ASSERT_TRUE(xdotool) << "xdotool is not installed; scripts/setup.sh installs it";
    EXPECT_EXIT(run_page_in_child(places, R"(
// Other tests' windows open centred on the same display; the top left
// corner stays clear of them.
await call("place_window", {x: 0, y: 0});
const title = document.getElementById("title").getBoundingClientRect();
r.before = (await call("window_origin"))[1];
r.drag = await call("pointer_drag", {x: Math.round(title.left + 5), y: Math.round(title.top + 5), dx: 120, dy: 60});
r.after = (await call("window_origin"))[1];
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["before"], Json::parse(R"({"x":0,"y":0})"));
    EXPECT_EQ(r["drag"], Json::parse(R"(["ok",0])"));
    // The test display has no window manager; the toolkit moves the window
    // itself, following the pointer from where the move started.
    EXPECT_EQ(int(r["after"]["x"]) - int(r["before"]["x"]), 120) << r;
    EXPECT_EQ(int(r["after"]["y"]) - int(r["before"]["y"]), 60) << r;
}

TEST(EventFacilityDeathTest, ListenedCloseRequestGoesToThePageAndTheWindowStays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    EXPECT_EXIT(run_page_in_child(places, R"(
const heard = [];
let closeRequested;
const requested = new Promise((resolve) => closeRequested = resolve);
const handler = new H.Channel((event) => { heard.push(event); closeRequested(); });
r.listen = await call("plugin:event|listen",
  {event: "halvet://close-requested", target: {kind: "Window", label: "main"}, handler});
r.otherWindow = await call("plugin:event|listen",
  {event: "halvet://close-requested", target: {kind: "Window", label: "other"},
   handler: new H.Channel(() => heard.push("other window"))});
r.badName = await call("plugin:event|listen", {event: "close requested!", handler});
r.noHandler = await call("plugin:event|listen", {event: "halvet://close-requested"});
await call("request_close");
await requested;
r.heard = heard;
r.state = (await call("window_state"))[1];
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    ASSERT_EQ(r["listen"][0], "ok") << r["listen"];
    EXPECT_TRUE(r["listen"][1].is_number_unsigned());
    EXPECT_EQ(r["heard"],
              Json::array({{{"event", "halvet://close-requested"}, {"id", r["listen"][1]}, {"payload", nullptr}}}));
    EXPECT_EQ(r["state"]["visible"], true);
    EXPECT_EQ(r["badName"][0], "err");
    EXPECT_EQ(r["noHandler"][0], "err");
}

TEST(EventFacilityDeathTest, CloseRequestWithoutListenerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    EXPECT_EXIT(run_page_in_child(places, R"(
const handler = new H.Channel(() => {});
const id = (await call("plugin:event|listen", {event: "halvet://close-requested", handler}))[1];
await call("note", await call("plugin:event|unlisten", {event: "halvet://close-requested", eventId: id}));
await call("request_close");
await new Promise((resolve) => setTimeout(resolve, 5000));
await call("note", "still open");
)"),
                testing::ExitedWithCode(0), "");

    EXPECT_EQ(read_report(places), nullptr);  // the page never reported
    EXPECT_EQ(read_notes(places), (std::vector<Json>{Json::parse(R"(["ok",null])")}));
}

TEST(WindowFacilityDeathTest, DestroyEndsTheProcessWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    EXPECT_EXIT(run_page_in_child(places, R"(
const listener = new H.Channel(() => {});
await call("plugin:event|listen", {event: "halvet://close-requested", handler: listener});
await call("note", "destroying");
// The window goes, and the process with it, possibly before the reply.
call("plugin:window|destroy", {label: "main"});
await new Promise((resolve) => setTimeout(resolve, 5000));
await call("note", "still open");
)"),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_report(places), nullptr);
    EXPECT_EQ(read_notes(places), std::vector<Json>{"destroying"});
}

}  // namespace
