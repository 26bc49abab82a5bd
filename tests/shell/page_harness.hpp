#pragma once
// Runs a script in the launcher's real window, in a child process (a death
// test), and hands its report back to the test. The child has the shell's
// built-in facilities plus fs, dialog and os, the launcher's manifest with
// its access table, and its own data directory; the page reaches native test
// hooks as native commands:
// - "report": writes the argument as the report and ends the child with 0;
// - "note": appends the argument to the notes, for children that end some
//   other way;
// - "window_state": {visible, maximized, minimized} of the window "main";
// - "request_close": asks the window "main" to close, as a window manager
//   does;
// - "answer_dialog" {response}: describes the open message dialog
//   ({title, text, kind, modalFor}) and answers it with that GTK response;
// - "window_origin": {x, y} of the window "main" on the screen;
// - "place_window" {x, y}: moves the window "main" there and raises it;
// - "pointer_drag" {x, y, dx, dy}: drags the real pointer with xdotool from
//   (x, y) of the window by (dx, dy), answering its exit status;
// - "channel_echo" {onMessage}: sends "first", the bytes 0 1 2 255, and
//   "last" on the channel.
// The page shows a drag region `#bar` (40 pixels high) holding `#title` and
// a button `#button`. In the page, `H` is window.__HALVET__, `call(cmd, args, options)` answers
// ["ok", value] or ["err", message], `text(buffer)` decodes UTF-8 and `r` is
// the report object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace page_harness {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Paths of one test run, the same in the test and in its child. The test
// that made them removes them when it ends.
struct Places {
    fs::path root;  // this run's own directory
    fs::path data;  // XDG_DATA_HOME
    bool owner = false;

    Places() = default;
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    Places(Places&& other) noexcept
        : root(std::move(other.root)), data(std::move(other.data)), owner(std::exchange(other.owner, false)) {}
    ~Places();

    fs::path app_data() const { return data / "com.tovrel.halvet"; }
    fs::path report() const { return root / "report.json"; }
    fs::path notes() const { return root / "notes.jsonl"; }
};

// Gives the running test its own directory below the temporary directory,
// with HOME and XDG_DATA_HOME inside it. Call first in the test body: the
// child runs the body again and finds the same directory.
Places prepare_places();

// The page body between the harness's helpers and the final report; runs
// the window until the page reports or the process otherwise ends.
[[noreturn]] void run_page_in_child(const Places& places, const std::string& body);

// The test page around `body`: the drag region, the helpers named above,
// and the final report.
std::string page_for(const std::string& body);

Json read_report(const Places& places);
std::vector<Json> read_notes(const Places& places);

}  // namespace page_harness
