#pragma once
// Runs a page in the launcher's real window, in a child process (a death
// test), and hands its report back to the test. By default the child has the
// shell's built-in facilities plus fs, dialog and os, the launcher's manifest
// with its access table, the page lane on, and its own data directory; a
// test may register other facilities (stand-ins among them), another access
// table, the bridge scheme alone, more page files and commands of its own.
// The page reaches native test hooks as native commands:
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
// The page of run_page_in_child shows a drag region `#bar` (40 pixels high)
// holding `#title` and a button `#button`. In the page, `H` is
// window.__HALVET__, `call(cmd, args, options)` answers ["ok", value] or
// ["err", message] and counts itself in `calls`, `text(buffer)` decodes
// UTF-8 and `r` is the report object. A body that returns early sends no
// report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/logic/authority.hpp"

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

// What a child runs besides its page.
struct PageOptions {
    // The facilities registered after the built-in ones, in order; unset:
    // fs, dialog and os.
    std::optional<std::vector<shell::Facility>> facilities = std::nullopt;
    // The access decisions; null: those of the launcher's manifest.
    std::shared_ptr<const shell::RuntimeAuthority> authority = nullptr;
    // Off, every call takes the bridge scheme.
    bool page_lane = true;
    // The test's own native commands, asked before the hooks above (so a
    // test may report in its own way); true when it took the invocation.
    std::function<bool(shell::Invocation&)> commands = nullptr;
    // Page files besides /index.html.
    std::function<std::optional<std::string>(std::string_view)> files = nullptr;
    // A page that has not reported by then ends the child with 4 (0: no limit).
    int report_within_seconds = 0;
};

// Options for a page that calls the launcher's file-system, HTTP and shell
// facilities under its access table, with the publisher (and its backup) at
// `publisher_site`.
PageOptions launcher_facilities(const std::string& publisher_site);

// The page body between the harness's helpers and the final report; runs
// the window until the page reports or the process otherwise ends.
[[noreturn]] void run_page_in_child(const Places& places, const std::string& body, PageOptions options = {});

// The same with a whole document of the test's own as the page.
[[noreturn]] void run_document_in_child(const Places& places, const std::string& document, PageOptions options = {});

// The test page around `body`: the drag region, the helpers named above,
// and the final report.
std::string page_for(const std::string& body);

Json read_report(const Places& places);
std::vector<Json> read_notes(const Places& places);

}  // namespace page_harness
