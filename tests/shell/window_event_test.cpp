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

TEST(WindowFacilityDeathTest, CommandsChangeTheWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // Without a window manager on the test display, maximise and minimise
    // take effect at once only while the window is unmapped, so the window
    // is hidden first.
    EXPECT_EXIT(run_page_in_child(places, R"(
const state = async () => (await call("window_state"))[1];
const main = {label: "main"};
r.hide = await call("plugin:window|hide", main);
r.hidden = await state();
r.maximize = await call("plugin:window|maximize", main);
r.isMaximized = await call("plugin:window|is_maximized", main);
r.unmaximize = await call("plugin:window|unmaximize");
r.afterUnmaximize = await state();
r.toggle = await call("plugin:window|internal_toggle_maximize");
r.afterToggle = await state();
await call("plugin:window|internal_toggle_maximize");
r.afterSecondToggle = await state();
r.minimize = await call("plugin:window|minimize", main);
r.afterMinimize = await state();
r.show = await call("plugin:window|show", main);
r.shown = await state();
r.unknown = await call("plugin:window|hide", {label: "other"});
r.startDragging = await call("plugin:window|start_dragging");
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["hide"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["hidden"], Json::parse(R"({"visible":false,"maximized":false,"minimized":false})"));
    EXPECT_EQ(r["maximize"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["isMaximized"], Json::parse(R"(["ok",true])"));
    EXPECT_EQ(r["afterUnmaximize"]["maximized"], false);
    EXPECT_EQ(r["afterToggle"]["maximized"], true);
    EXPECT_EQ(r["afterSecondToggle"]["maximized"], false);
    EXPECT_EQ(r["afterMinimize"]["minimized"], true);
    EXPECT_EQ(r["shown"]["visible"], true);
    EXPECT_EQ(r["unknown"], Json::array({"err", "window not found: other"}));
    // No button is held, so no move starts, and that is no failure.
    EXPECT_EQ(r["startDragging"], Json::parse(R"(["ok",null])"));
}

TEST(WindowFacilityDeathTest, DragRegionDoubleClickTogglesMaximiseButNotOnItsButtons) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    EXPECT_EXIT(run_page_in_child(places, R"(
await call("plugin:window|hide");
const press = (element, detail) => element.dispatchEvent(
  new MouseEvent("mousedown", {bubbles: true, cancelable: true, button: 0, detail}));
const settle = async () => { for (let i = 0; i < 3; ++i) await call("window_state"); };
r.marked = H.dragRegion;
press(document.getElementById("button"), 2);
await settle();
r.onButton = (await call("window_state"))[1].maximized;
press(document.getElementById("title"), 1);
await settle();
r.singlePress = (await call("window_state"))[1].maximized;
press(document.getElementById("title"), 2);
await settle();
r.onTitle = (await call("window_state"))[1].maximized;
press(document.body, 2);
await settle();
r.outside = (await call("window_state"))[1].maximized;
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["marked"], "data-halvet-drag-region");
    EXPECT_EQ(r["onButton"], false);
    EXPECT_EQ(r["singlePress"], false);
    EXPECT_EQ(r["onTitle"], true);
    EXPECT_EQ(r["outside"], true);  // unchanged: the body is no drag region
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
    EXPECT_EQ(r["heard"], Json::array({{{"event", "halvet://close-requested"}, {"id", r["listen"][1]},
                                        {"payload", nullptr}}}));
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
