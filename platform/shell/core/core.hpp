#pragma once
// Shell internals shared by its source files; not part of the public surface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/logic/call_limits.hpp"
#include "shell/logic/call_order.hpp"
#include "shell/logic/text.hpp"

namespace shell {

// An order whose turns run on the main loop, for calls of commands that run
// on the main thread (application.cpp). Once the loop has ended (the process
// is ending) its turns no longer run.
[[nodiscard]] std::shared_ptr<CallOrder> main_thread_order();

// The address of the page a window shows, readable from any thread: a call
// is decided on for the page that was there as it arrived, whichever thread
// decides. The main thread sets it whenever the web view's address changes.
class PageAddress {
public:
    void set(std::string url) {
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
    }
    [[nodiscard]] std::string get() const {
        std::lock_guard lock(mutex_);
        return url_;
    }

private:
    mutable std::mutex mutex_;
    std::string url_;
};

// What the roads need of a window off the main thread: the address of its
// page, and its two orders of calls (see Runs), which both roads share.
struct WindowCalls {
    PageAddress address;
    std::shared_ptr<CallOrder> main_order = main_thread_order();
    std::shared_ptr<CallOrder> page_order = CallOrder::on_blocking_pool();
};

struct WindowRecord {
    std::string label;
    GtkWidget* window = nullptr;       // owned by GTK; destroyed with the window
    WebKitWebView* webview = nullptr;  // child of `window`
    std::shared_ptr<WindowCalls> calls = std::make_shared<WindowCalls>();
};

// The running application's state. From the start of its event loop,
// Builder::run keeps the core until the process ends (which comes through
// exit_process, never by destroying the core), so callbacks from GLib, GTK
// and WebKit can hold it as a plain pointer. That is the one rule for their
// data: a signal handler (connected with glib::connect, which checks that
// its last parameter is an `AppCore*`) or a URI scheme handler gets the core
// as its data and nothing that the connection would have to own; what else
// it needs it finds through the core. Code that keeps the core beyond the
// current call takes a shared_ptr (shared_from_this), as App and Invocation
// do; code that runs before the loop (facility set-up) connects nothing
// with the plain pointer, since a failed set-up frees the core.
class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    Manifest manifest;
    std::vector<Facility> facilities;  // built-ins first, then registered ones
    std::function<std::expected<void, std::string>(App&)> setup_hook;
    InvokeHandler invoke_handler;
    NativeNames native_names;  // unset: any bare name may be the table's

    std::thread::id main_thread;
    std::atomic<bool> loop_alive{false};

    Resources resources;

    mutable std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> state;

    // Main thread only.
    std::vector<WindowRecord> windows;
    WebKitWebContext* web_context = nullptr;
    // The run's secret that the bridge script proves its calls with (see
    // shell/logic/bridge_proof.hpp); made with the web context, before any
    // page loads, and empty until then, when no call passes.
    std::string bridge_proof;

    // Whether page processes get the page lane (on unless a test turns it
    // off to reach the bridge scheme alone), and how many calls came by it.
    bool page_lane = true;
    std::atomic<unsigned long> page_lane_calls{0};

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    // Ends the process with a message naming `function` unless called on the
    // main thread: GTK's widgets belong to that thread, and a call from any
    // other would corrupt them without a sign.
    void require_main_thread(const char* function) const;
    [[nodiscard]] const WindowRecord* find_window(std::string_view label) const;
    [[nodiscard]] const WindowRecord* find_window(const WebKitWebView* webview) const;
    [[nodiscard]] const Facility* find_facility(std::string_view name) const;
};

namespace internal {
struct AppAccess {
    [[nodiscard]] static const std::shared_ptr<AppCore>& core(const App& app) { return app.core_; }
};
}  // namespace internal

// The core behind an application handle. For the shell's own code only: the
// launcher reaches the application through App's public surface.
[[nodiscard]] inline const std::shared_ptr<AppCore>& internal_core_of(const App& app) {
    return internal::AppAccess::core(app);
}

// Window and web view creation from the manifest (webview_window.cpp). Main thread
// only, checked as the window accessors are.
[[nodiscard]] std::expected<void, std::string> create_windows(const std::shared_ptr<AppCore>& core);
void register_schemes(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

// Serves one page-to-native call arriving on the bridge scheme (bridge.cpp).
void handle_bridge_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request);
// A command that a call names, as found on its arrival: a facility's entry
// (where it runs and what its work costs) or the application's own table,
// which runs on the main thread.
struct CommandTarget {
    const Command* command = nullptr;  // null for the application's own table
    Runs runs = Runs::OnMainThread;
    Weight weight = Weight::Light;
};
// The command named `name`, or nothing when there is none.
[[nodiscard]] std::optional<CommandTarget> find_command(const AppCore& core, std::string_view name);

// A page call as a road receives it before its body: the command's name
// and the headers (names as sent), unless a part is over its limit (read
// past, and then empty), and the sizes of its parts (call_limits.hpp).
struct CallHead {
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;
    CallSize size;
};
// JSON arguments up to this size are decoded by the thread that receives
// the call, in well under a millisecond; larger ones on the blocking pool,
// holding the heavy permit, so that neither the window nor the page lane's
// other calls wait for them, and a burst of them waits its turn.
inline constexpr std::size_t kDecodeInPlaceLimit = 64 << 10;
// Decodes a call's body the same way for both roads: raw bytes, or JSON
// arguments. Fails with the text that rejects arguments that are not valid
// JSON or are nested too deep (outside_json.hpp's bound).
[[nodiscard]] std::expected<void, std::string> decode_body(std::string body, bool raw, Invocation& invocation);

// One page call on its way from its arrival to its answer, the same for
// both roads and every kind of command (page_call.cpp). As it arrives,
// before anything waits for it, it is decided on: a call with a part over
// its limit, one the page may not make, or one to no such command is
// refused there and then (and its road need not read its body); any other
// takes its turn in its window's order (Runs). Once its body is read it
// goes on (go_on_with):
// - In its turn (where the order runs), or right away for a command that
//   runs where the call was read: a call whose arguments are small and
//   whose command is light, decoded where it was read, is answered there
//   and then.
// - A call with large arguments, or of a heavy command, asks for the heavy
//   permit in its turn, and only then: no call holds the permit while it
//   waits for a turn, so the permit always comes free. With the permit, on
//   the blocking pool, it is decoded, then answered where its command runs
//   (on the main thread, by a post, for the main-thread order); its turn
//   ends once its handler has run, and its arguments are freed before the
//   permit goes to the next.
// The handler runs inside the call's one catch, on whatever thread: what it
// throws rejects the call, and the launcher goes on. A call answered by the
// page lane counts in AppCore::page_lane_calls.
class PageCall {
public:
    // `window` is null for a call from no window of the application, which
    // then takes no turn and goes on as soon as its body is read.
    PageCall(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCalls>& window, CallHead head,
             Invocation invocation, bool by_lane) noexcept;
    // The call was answered on arrival: its body is not wanted.
    [[nodiscard]] bool answered() const { return !state_; }
    // Refuses the call with `text` (its body could not be read); its turn
    // passes.
    void reject(const std::string& text) && noexcept;
    // Goes on once the call's body is read; a body over its limit (a road
    // reads one byte beyond it) refuses the call.
    void go_on_with(std::string body) && noexcept;

    struct State;

private:
    CallOrder::Turn turn_;
    std::shared_ptr<State> state_;
};

// The page lane (page_lane.cpp): installs the page process's module for
// `context`, connects a window's web view, and removes the installed module
// when the process ends.
void prepare_page_lane(WebKitWebContext* context);
void connect_page_lane(const std::shared_ptr<AppCore>& core, WebKitWebView* webview);
void remove_page_lane_module();

// Serves one page file arriving on the application scheme (asset_scheme.cpp).
void handle_asset_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request);

// Finishes a scheme request with a status, content type, extra headers and
// body. Main thread only.
void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

// Posts a task to the main loop from any thread; false when the loop is gone.
[[nodiscard]] bool post_to_main(const std::shared_ptr<AppCore>& core, std::move_only_function<void()> task);

// Ends the process: flushes standard streams and exits without running
// static destructors, so that worker threads still parked cannot trip them.
[[noreturn]] void exit_process(int code);
// Does that work now, for a run that failed and leaves ending the process to
// its caller.
void run_exit_cleanups();
// Adds work that exit_process does first (files of the run to remove).
void at_process_exit(void (*cleanup)());

}  // namespace shell
