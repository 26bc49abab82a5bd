#pragma once
// The application shell's public surface: the builder that start-up fills
// with facilities, the application handle that facilities and commands hold,
// command invocations with their resolvers, and the async runtime.
#include <nlohmann/json.hpp>

#include <any>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/command_scope.hpp"
#include "shell/manifest.hpp"

namespace shell {

struct RunEvent {
    enum class Kind : std::uint8_t { Ready, ExitRequested, Exit };
    Kind kind;
};

class AppCore;
namespace internal {
struct AppAccess;
}

// One window of the application, by label. Requests answer success or the
// shell's error text. Main thread only: a request from any other thread ends
// the process with a message naming it.
class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label);
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] std::expected<void, std::string> unminimize() const;
    [[nodiscard]] std::expected<void, std::string> show() const;
    [[nodiscard]] std::expected<void, std::string> set_focus() const;

private:
    std::shared_ptr<AppCore> core_;
    std::string label_;
};

// Objects that the page holds by id (open files, HTTP requests and
// responses, ...). Closing drops the table's reference; the object's own
// destructor releases what it holds.
class Resources {
public:
    template <class T>
    std::uint32_t add(std::shared_ptr<T> value) {
        return add_any(std::type_index(typeid(T)), std::move(value));
    }
    // The object with `id` if it is of type T, else null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get(std::uint32_t id) const {
        return std::static_pointer_cast<T>(get_any(id, std::type_index(typeid(T))));
    }
    // False when no object has that id.
    [[nodiscard]] bool close(std::uint32_t id);

private:
    std::uint32_t add_any(std::type_index type, std::shared_ptr<void> value);
    [[nodiscard]] std::shared_ptr<void> get_any(std::uint32_t id, std::type_index type) const;
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> table_;
};

// Messages for one channel gathered to reach the page together. They are
// kept as the text the page will read, so what waits costs its encoded size
// and no more.
class ChannelBatch {
public:
    void add(const Json& message);
    [[nodiscard]] bool empty() const { return text_.empty(); }
    // The encoded size, in bytes.
    [[nodiscard]] std::size_t size() const { return text_.size(); }

private:
    friend class Channel;
    std::string text_;  // the messages, separated by commas
};

// A page-side callback that native code may call any number of times, from
// any thread; messages arrive in the order they were sent.
class Channel {
public:
    Channel(std::shared_ptr<AppCore> core, std::string webview_label, std::uint32_t id);
    [[nodiscard]] std::uint32_t id() const { return id_; }
    void send(const Json& message) const;
    // Raw bytes, delivered to the page as an ArrayBuffer.
    void send_bytes(std::string bytes) const;
    // The batch's messages in one script run in the page: the callback gets
    // them one by one, in order, as from send(). `ran` is called once: on
    // the main thread when the page has run the script, or where it turns
    // out that it never will (the window or the event loop gone).
    void send_batch(ChannelBatch batch, std::function<void()> ran) const;

private:
    std::shared_ptr<AppCore> core_;
    std::string webview_label_;
    std::uint32_t id_;
};

// A shared handle to the running application; copies are cheap and refer to
// the same core.
class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    [[nodiscard]] const PackageInfo& package_info() const;
    [[nodiscard]] const Config& config() const;

    // Managed state: at most one value per type, kept for the whole run.
    // Returns false when a value of that type is already there.
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> value) {
        return manage_any(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
    }
    // The managed T, made with its default constructor on first use. Two
    // threads racing to make it both get the one that was managed first.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state_or_make() {
        if (auto existing = state<T>()) return existing;
        (void)manage(std::make_shared<T>());  // losing the race is fine: the winner's value is read below
        return state<T>();
    }

    // The per-user application data directory: the user's data directory
    // ($XDG_DATA_HOME, else ~/.local/share) joined with the identifier.
    [[nodiscard]] std::filesystem::path app_data_dir() const;

    [[nodiscard]] Resources& resources() const;

    // Main thread only, as the windows themselves; a call from any other
    // thread ends the process with a message naming it.
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
    [[nodiscard]] std::map<std::string, Window> windows() const;

    // Runs `task` on the main thread: at once when called there, otherwise
    // queued behind earlier posts. False when the event loop is gone; the
    // task is then destroyed unrun.
    [[nodiscard]] bool run_on_main_thread(std::function<void()> task) const;

    // Ends the process with `code`.
    [[noreturn]] void exit(int code) const;

private:
    friend struct internal::AppAccess;
    [[nodiscard]] bool manage_any(std::type_index type, const std::shared_ptr<void>& value);
    [[nodiscard]] std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<AppCore> core_;
};

// Delivers exactly one reply to a page call. Safe to use from any thread;
// the reply is handed to the main thread. A resolver dropped without a reply
// rejects the call so that the page never waits forever; one moved from
// replies nothing.
class Resolver {
public:
    struct Sink;
    explicit Resolver(std::shared_ptr<Sink> sink);
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    ~Resolver();

    void resolve(const Json& value);
    void resolve_bytes(std::string bytes);
    void reject(const Json& value);

private:
    std::shared_ptr<Sink> sink_;
};

struct Invocation {
    std::string command;
    Json payload = Json::object();
    // Raw request body when the call carried bytes instead of JSON.
    std::optional<std::string> raw_body;
    std::map<std::string, std::string> headers;
    std::string webview_label;
    Resolver resolver;
    // Filled by the access decision for facility commands.
    CommandScope scope;
    // The call is decided on and run off the main thread (a command that
    // does not run on the main thread): its blocking work is done right
    // there, in its turn, not handed on to the pool again.
    bool work_here = false;
    std::shared_ptr<AppCore> core;

    // A required string argument, or the invalid-arguments message naming the
    // key, the command and why.
    [[nodiscard]] std::expected<std::string, std::string> string_arg(std::string_view key) const;
    // The text that refuses this call for its argument `key`: "invalid args
    // `key` for command `name`: " + why.
    [[nodiscard]] std::string invalid_args(std::string_view key, std::string_view why) const;
    // An optional argument that must be a map when given: the map (empty
    // when the argument is missing or null), or the invalid-arguments
    // message naming `key`, as for arguments that are no map at all.
    [[nodiscard]] std::expected<Json, std::string> map_arg(std::string_view key) const;
    // The resource id in the argument "rid", or the invalid-arguments message.
    [[nodiscard]] std::expected<std::uint32_t, std::string> rid_arg() const;
    // A callback channel argument (the page passes the object its bridge
    // made for a callback), or the invalid-arguments message.
    [[nodiscard]] std::expected<Channel, std::string> channel_arg(std::string_view key) const;
    // A channel value found elsewhere in the arguments (inside a list), or
    // nothing when `value` is not one.
    [[nodiscard]] std::optional<Channel> channel_in(const Json& value) const;
};

// A native command table: true when it took the invocation.
using InvokeHandler = std::function<bool(Invocation&)>;
// Whether the native command table has a command of that name.
using NativeNames = std::function<bool(std::string_view)>;

// What a facility's set-up receives besides the application.
struct SetupContext {
    std::string name;
    Json settings;  // the manifest's entry for this facility, or null
};

using CommandHandler = std::function<void(App&, Invocation&)>;

// Where a call to a command is decided on and answered. Each window keeps
// two orders of calls, whichever road they come by: a call takes its turn
// in one as it arrives, and its handler runs in that turn, after every call
// sent before it in that order has been answered or has handed its work on.
// - OnMainThread: in the window's main-thread order, on the main thread.
//   The order covers what the handler does there: its decision and the
//   start of its work. Work that it hands on (to the blocking pool, the
//   runtime, another thread) ends its turn with the hand-off, so its answer
//   may come after those of calls sent later.
// - InPageOrder: in the window's page order, on the blocking pool, work
//   included: the turn ends when the call is answered. For commands whose
//   effects a later call may rely on (the file system's), so that a page
//   may send several without awaiting each. A slow call in it (listing a
//   folder of 100,000 entries takes seconds) holds the calls behind it in
//   that order; a heavy one also holds the one heavy permit, which every
//   window's calls with large arguments wait for (Weight).
// - OnReadingThread: in no order, on the thread that read the call, for
//   pure, bounded work (no file system, no waiting, nothing beyond the
//   call's own arguments), so that the next call waits for it only
//   microseconds; the page may answer such a command by itself
//   (lane::kAnsweredInPage).
// Off the main thread a call saves one or two thread hand-offs, and the
// command must touch nothing that belongs to the main thread. JSON
// arguments beyond 64 KiB are decoded on the blocking pool, in the call's
// turn, holding the heavy permit until they are freed. Whatever a handler
// throws, wherever it runs, rejects its call and nothing more.
enum class Runs : std::uint8_t { OnMainThread, InPageOrder, OnReadingThread };

// What a command's own work costs in memory. A heavy command's work grows
// with what it reads (listing a folder: tens of MiB for 100,000 entries);
// the shell answers such a call holding its one heavy permit, as it does
// any call whose arguments are large, until the answer is given, so a
// burst of such work waits its turn rather than multiplying. Only the
// shell's core reaches the permit: a command cannot ask for it, and so
// cannot wait for the one its own call holds. Its work must then be done
// where the call is answered, so a heavy command cannot run on the main
// thread, which hands its work on.
enum class Weight : std::uint8_t { Light, Heavy };

// One entry of a facility's command table. Not explicit, so that an entry
// may name its handler alone, which then runs on the main thread.
struct Command {
    template <class Handler>
        requires std::convertible_to<Handler, CommandHandler>
    Command(Handler handler, Runs runs = Runs::OnMainThread, Weight weight = Weight::Light)
        : handler(std::move(handler)), runs(runs), weight(weight) {
        if (weight == Weight::Heavy && runs == Runs::OnMainThread)
            throw std::logic_error("a heavy command must do its work where it is answered, off the main thread");
    }

    CommandHandler handler;
    Runs runs;
    Weight weight;
};

struct Facility {
    std::string name;
    std::function<std::expected<void, std::string>(App&, SetupContext)> setup;
    std::function<void(App&, const RunEvent&)> on_event;
    std::map<std::string, Command, std::less<>> commands;
    // Placed in every page of a window at document start, after the shell's
    // own scripts, in the order the facilities are set up; empty for none.
    std::string page_script;
};

// Starts a facility with `name`; the shell refuses the identifiers of its
// own built-in facilities.
[[nodiscard]] std::expected<Facility, std::string> make_facility(std::string name);

// Why the application did not come up. Building fails before the event
// loop starts (the toolkit, a facility's set-up); readying fails on the
// loop's first pass (the windows, the setup hook), when windows may exist.
struct RunFailure {
    enum class Stage : std::uint8_t { Build, Ready };
    Stage stage;
    std::string message;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();

    Builder& facility(Facility facility);
    Builder& setup(std::function<std::expected<void, std::string>(App&)> hook);
    // With `names`, a call to a bare name that the table does not have is
    // refused as it arrives, before it waits for anything or its arguments
    // are decoded; without, every bare name goes to the table, and one it
    // does not take is refused then.
    Builder& invoke_handler(InvokeHandler handler, NativeNames names = nullptr);
    // Calls from the page travel over a socket of their own to the page's
    // process (on by default) besides the bridge scheme; off, every call
    // takes the bridge scheme.
    Builder& page_lane(bool enabled);

    // Builds the application from `manifest` (built-in facilities, then the
    // registered ones in order) and runs the event loop. On success it never
    // returns: the process ends when the last window is gone. A failure to
    // build or to ready the application comes back as a value; the process
    // is the caller's to end.
    [[nodiscard]] std::expected<void, RunFailure> run(Manifest manifest) &&;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The shared multi-threaded runtime, created on first use. spawn() runs a
// task on one of its workers; spawn_blocking() runs `job` on the blocking
// pool and hands its outcome to `done` on a runtime worker, so no worker
// waits for the job. A job that throws is reported as a failed task. Each
// throws only before anything is queued (making the task allocates); a
// thread that cannot start leaves the task to the pool's other threads, or
// to the next one that starts.
namespace runtime {
void spawn(std::move_only_function<void()> task);

struct TaskFailure {
    std::string text;  // "task <id> panicked with message <text>" and kin
};
void spawn_blocking(std::move_only_function<void()> job,
                    std::move_only_function<void(std::optional<TaskFailure>)> done);
// The same for a job whose outcome nobody waits for; a throw is dropped.
void spawn_blocking(std::move_only_function<void()> job);
// The failure of a task that threw the exception being handled; called in
// a catch block. Out of memory for its text, it says only that, in a text
// that needs no memory of its own, so it may be asked anywhere, a
// destructor included.
[[nodiscard]] TaskFailure current_task_failure() noexcept;
// Runs `job` on the calling thread, reporting a throw as spawn_blocking does.
template <class Job>
[[nodiscard]] std::optional<TaskFailure> run_here(Job&& job) noexcept {
    try {
        std::forward<Job>(job)();
    } catch (...) {
        return current_task_failure();
    }
    return std::nullopt;
}

}  // namespace runtime

}  // namespace shell
