#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/logic/update/restart.hpp"

namespace shell {

const WindowRecord* AppCore::find_window(std::string_view label) const {
    for (const auto& record : windows)
        if (record.label == label) return &record;
    return nullptr;
}

const WindowRecord* AppCore::find_window(const WebKitWebView* webview) const {
    for (const auto& record : windows)
        if (record.webview == webview) return &record;
    return nullptr;
}

void AppCore::require_main_thread(const char* function) const {
    if (on_main_thread()) return;
    std::fprintf(stderr, "%s was called off the main thread; it touches the window and runs on the main thread only\n",
                 function);
    std::fflush(stderr);
    std::abort();
}

const Facility* AppCore::find_facility(std::string_view name) const {
    for (const auto& facility : facilities)
        if (facility.name == name) return &facility;
    return nullptr;
}

namespace {
std::mutex exit_cleanups_mutex;
std::vector<void (*)()> exit_cleanups;
}  // namespace

void at_process_exit(void (*cleanup)()) {
    std::lock_guard lock(exit_cleanups_mutex);
    exit_cleanups.push_back(cleanup);
}

void run_exit_cleanups() {
    {
        std::lock_guard lock(exit_cleanups_mutex);
        for (auto cleanup : exit_cleanups) cleanup();
    }
    remove_page_lane_module();
}

void exit_process(int code) {
    run_exit_cleanups();
    std::fflush(nullptr);
    ::_exit(code);
}

bool post_to_main(const std::shared_ptr<AppCore>& core, std::move_only_function<void()> task) {
    if (!core->loop_alive.load()) return false;
    using Task = std::move_only_function<void()>;
    // Always queue through an idle source: g_main_context_invoke would run the
    // task on the calling thread whenever the main thread does not hold the
    // context at that moment (as during facility set-up).
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

namespace {

// A source on the main loop that runs an order's turns each time it is
// woken. Waking sets its ready time, which any thread may do, and which
// neither allocates nor throws.
struct TurnSource {
    GSource source;
    CallOrder::RunTurns* run_turns;
};

gboolean dispatch_turns(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    (*reinterpret_cast<TurnSource*>(source)->run_turns)();
    return G_SOURCE_CONTINUE;
}

void finalize_turns(GSource* source) { delete reinterpret_cast<TurnSource*>(source)->run_turns; }

GSourceFuncs turn_source_funcs{nullptr, nullptr, dispatch_turns, finalize_turns, nullptr, nullptr};

// The source, for as long as its order lasts.
struct OwnedSource {
    GSource* source;
    explicit OwnedSource(GSource* source) : source(source) {}
    OwnedSource(OwnedSource&& other) noexcept : source(std::exchange(other.source, nullptr)) {}
    OwnedSource& operator=(OwnedSource&&) = delete;
    ~OwnedSource() {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
    }
};

}  // namespace

std::shared_ptr<CallOrder> main_thread_order() {
    return std::make_shared<CallOrder>([](CallOrder::RunTurns run) -> CallOrder::Wake {
        auto* turns = new CallOrder::RunTurns(std::move(run));
        GSource* source = g_source_new(&turn_source_funcs, sizeof(TurnSource));
        reinterpret_cast<TurnSource*>(source)->run_turns = turns;
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_attach(source, g_main_context_default());
        return [owned = OwnedSource(source)]() noexcept { g_source_set_ready_time(owned.source, 0); };
    });
}

// ---- App ----

const PackageInfo& App::package_info() const { return core_->manifest.package; }
const Config& App::config() const { return core_->manifest.config; }

bool App::manage_any(std::type_index type, const std::shared_ptr<void>& value) {
    std::lock_guard lock(core_->state_mutex);
    return core_->state.try_emplace(type, value).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->state.find(type);
    return it == core_->state.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
    core_->require_main_thread("App::get_window");
    if (!core_->find_window(label)) return std::nullopt;
    return Window(core_, std::string(label));
}

std::map<std::string, Window> App::windows() const {
    core_->require_main_thread("App::windows");
    std::map<std::string, Window> all;
    for (const auto& record : core_->windows) all.emplace(record.label, Window(core_, record.label));
    return all;
}

bool App::run_on_main_thread(std::function<void()> task) const {
    if (core_->on_main_thread()) {
        task();
        return true;
    }
    return post_to_main(core_, std::move(task));
}

void App::exit(int code) const { exit_process(code); }

// ---- Window ----

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

namespace {
// Applies `request` to the window labelled `label`, if it still exists.
template <class Request>
std::expected<void, std::string> with_window(const AppCore& core, const char* function, const std::string& label,
                                             Request request) {
    core.require_main_thread(function);
    const WindowRecord* record = core.find_window(label);
    if (!record) return std::unexpected("window not found: " + label);
    request(GTK_WINDOW(record->window));
    return {};
}
}  // namespace

std::expected<void, std::string> Window::unminimize() const {
    return with_window(*core_, "Window::unminimize", label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> Window::show() const {
    return with_window(*core_, "Window::show", label_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> Window::set_focus() const {
    return with_window(*core_, "Window::set_focus", label_, [](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && !minimized) gtk_window_present(w);
    });
}

// ---- Facilities and builder ----

std::expected<Facility, std::string> make_facility(std::string name) {
    // The shell's own facilities are made before any registered one, so a
    // registered facility of the same name could never be reached.
    for (const auto& entry : facilities::shell_facilities())
        if (entry.built_in && name == entry.name)
            return std::unexpected("the facility name \"" + name + "\" is reserved by the shell");
    Facility facility;
    facility.name = std::move(name);
    return facility;
}

struct Builder::Impl {
    std::vector<Facility> facilities;
    std::function<std::expected<void, std::string>(App&)> setup_hook;
    InvokeHandler invoke_handler;
    NativeNames native_names;
    bool page_lane = true;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::facility(Facility facility) {
    impl_->facilities.push_back(std::move(facility));
    return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> hook) {
    impl_->setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler, NativeNames names) {
    impl_->invoke_handler = std::move(handler);
    impl_->native_names = std::move(names);
    return *this;
}

Builder& Builder::page_lane(bool enabled) {
    impl_->page_lane = enabled;
    return *this;
}

namespace {

void deliver_event(const std::shared_ptr<AppCore>& core, RunEvent event) {
    App app(core);
    for (auto& facility : core->facilities)
        if (facility.on_event) facility.on_event(app, event);
}

std::shared_ptr<AppCore> make_core(Builder::Impl& impl, Manifest manifest) {
    auto core = std::make_shared<AppCore>();
    core->manifest = std::move(manifest);
    core->setup_hook = std::move(impl.setup_hook);
    core->invoke_handler = std::move(impl.invoke_handler);
    core->native_names = std::move(impl.native_names);
    core->page_lane = impl.page_lane;
    core->main_thread = std::this_thread::get_id();
    return core;
}

// The shell's own facilities are set up before the registered ones; the
// first that fails stops start-up.
std::expected<void, std::string> set_up_facilities(const std::shared_ptr<AppCore>& core,
                                                   std::vector<Facility> registered) {
    for (auto& facility : facilities::builtin_facilities()) core->facilities.push_back(std::move(facility));
    for (auto& facility : registered) core->facilities.push_back(std::move(facility));
    App app(core);
    for (auto& facility : core->facilities) {
        if (!facility.setup) continue;
        Json settings;
        if (auto it = core->manifest.config.plugins.find(facility.name); it != core->manifest.config.plugins.end())
            settings = it->second;
        if (auto done = facility.setup(app, SetupContext{facility.name, std::move(settings)}); !done)
            return std::unexpected("failed to set up facility \"" + facility.name + "\": " + done.error());
    }
    return {};
}

// The Ready event: windows, the setup hook, then the facilities' run-event
// hooks.
std::expected<void, std::string> ready(const std::shared_ptr<AppCore>& core) {
    if (auto made = create_windows(core); !made) return made;
    App app(core);
    if (core->setup_hook)
        if (auto done = core->setup_hook(app); !done) return done;
    deliver_event(core, RunEvent{RunEvent::Kind::Ready});
    return {};
}

// A session that ends (SIGTERM at logout), Ctrl+C in a terminal (SIGINT)
// and a terminal that goes away (SIGHUP) end the launcher as its tray's quit
// item does: the windows are destroyed, the loop ends and the process goes
// through the one exit path with its clean-ups and status 0. The first
// signal drops all three handlers, which puts back the default action, so a
// second one ends the process at once even while the clean-up runs.
constexpr std::array kEndingSignals = {SIGTERM, SIGINT, SIGHUP};
std::array<guint, kEndingSignals.size()> ending_signal_sources{};

gboolean on_ending_signal(gpointer data) {
    for (guint& source : ending_signal_sources) {
        g_source_remove(source);
        source = 0;
    }
    // The windows go on the loop's next pass, once the dropped handlers
    // have let go of the signals.
    g_idle_add_once(
        [](gpointer data) {
            auto* core = static_cast<AppCore*>(data);
            std::vector<GtkWidget*> windows;
            windows.reserve(core->windows.size());
            for (const auto& record : core->windows) windows.push_back(record.window);
            // The last window's destruction ends the loop; without one,
            // nothing would.
            if (windows.empty()) gtk_main_quit();
            for (GtkWidget* window : windows) gtk_widget_destroy(window);
        },
        data);
    return G_SOURCE_REMOVE;
}

void end_on_signals(AppCore* core) {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
        ending_signal_sources[i] = g_unix_signal_add(kEndingSignals[i], on_ending_signal, core);
}

// Keeps the core until the process ends, which then comes through
// exit_process without freeing it: from the event loop's start, callbacks of
// GLib, GTK and WebKit hold the core as a plain pointer.
void keep_until_exit(const std::shared_ptr<AppCore>& core) {
    static auto* kept = new std::vector<std::shared_ptr<AppCore>>();  // never freed, on purpose
    kept->push_back(core);
}

// What the loop's first pass needs, and what it leaves for the run when
// readying fails: the loop ends and the failure goes back to the caller.
struct ReadyPass {
    std::shared_ptr<AppCore> core;
    std::optional<std::string> failure;
};

void schedule_ready(ReadyPass& pass) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto& pass = *static_cast<ReadyPass*>(data);
            if (auto done = ready(pass.core); !done) {
                pass.failure = std::move(done.error());
                gtk_main_quit();
            }
            return G_SOURCE_REMOVE;
        },
        &pass, nullptr);
}

}  // namespace

std::expected<void, RunFailure> Builder::run(Manifest manifest) && {
    // A restarted process comes up only once the one it replaces has let go
    // of what the single-instance checks look for.
    wait_for_restarted_process();
    auto core = make_core(*impl_, std::move(manifest));

#ifndef HALVET_AUTOMATION
    // The web engine would open a remote inspector on these; a release build
    // offers no way in besides the window itself.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
    // The web process paints page tiles on the CPU and still composites the
    // layers with GL. Painting with GL keeps a GL context and a texture
    // cache for each painting thread: for one small, mostly still page that
    // costs about 40 MiB more, and on a software GL driver (virtual
    // machines, remote desktops) it is slower too. The web process reads the
    // variable when it starts, so it is set before any is spawned; a value
    // the user set stays.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // The window's class (X11) and application id (Wayland) are the
    // identifier, which names the installed desktop entry too: that is how
    // the desktop ties a running window to its entry and icon. GTK's start
    // derives a capitalised class from the program name, so the class is
    // set after it.
    const std::string& identifier = core->manifest.config.identifier;
    if (!identifier.empty()) g_set_prgname(identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(RunFailure{RunFailure::Stage::Build, "failed to initialize GTK"});
    if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
    core->loop_alive = true;

    auto registered = std::move(impl_->facilities);
    impl_.reset();
    if (auto done = set_up_facilities(core, std::move(registered)); !done)
        return std::unexpected(RunFailure{RunFailure::Stage::Build, std::move(done.error())});

    // The pass lives on this frame, which outlasts the loop it runs in.
    ReadyPass pass{core, std::nullopt};
    keep_until_exit(core);
    end_on_signals(core.get());
    schedule_ready(pass);
    gtk_main();
    core->loop_alive = false;
    if (pass.failure) {
        // What the run made outside the process (its page lane module, the
        // tray's icon) goes now; the caller ends the process.
        run_exit_cleanups();
        return std::unexpected(RunFailure{RunFailure::Stage::Ready, std::move(*pass.failure)});
    }
    deliver_event(core, RunEvent{RunEvent::Kind::Exit});
    exit_process(0);
}

}  // namespace shell
