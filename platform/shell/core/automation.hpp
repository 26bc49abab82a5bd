#pragma once
// What the test build adds so that end-to-end tests can drive the window
// over WebDriver. None of it exists in the release build: there
// HALVET_AUTOMATION is not defined and only the no-op dialog hook remains.
#include <string_view>

#ifdef HALVET_AUTOMATION
#include <memory>

#include <webkit2/webkit2.h>
#endif

namespace shell {

class AppCore;

namespace automation {

#ifdef HALVET_AUTOMATION

// Allows automation on `context` and answers every automation session's
// request for a browsing context with the application's first window's web
// view, which the test build creates controlled by automation. The session
// reports the application's name and version.
//
// With HALVET_PAINT_MARK set in the environment it also prints
// "halvet-first-paint <seconds>" (CLOCK_MONOTONIC) to standard error once,
// at the first frame painted after the first page finished loading and
// shows some text; the start-up benchmark reads it.
void prepare_context(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

// Appends {"title","message","kind"} as one JSON line to the file that
// HALVET_DIALOG_LOG names, when it names one. Tests read what a native
// dialog said; answering it stays with the test, as a user would.
void record_dialog(std::string_view title, std::string_view message, std::string_view kind);

#else

inline void record_dialog(std::string_view, std::string_view, std::string_view) {}

#endif

}  // namespace automation
}  // namespace shell
