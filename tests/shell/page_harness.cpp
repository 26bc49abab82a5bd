/*
 * Runs a test page inside a child process through the shell builder and lets the parent read back
 * what the page reported. page_for wraps a script body so that it collects results into an object
 * and always ends by invoking "report". hook answers that command and a few others for the page:
 * it inspects or moves the main window, answers dialogs, drives the pointer through xdotool and
 * streams messages over a channel. "report" writes the JSON file that read_report parses and ends
 * the process, and "note" appends lines that read_notes parses. prepare_places gives the parent
 * and its death-test child one shared temporary root and points HOME and XDG_DATA_HOME into it.
 */
#include "page_harness.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "manifest/access_table.hpp"
#include "manifest/launcher_manifest.hpp"
#include "shell/facilities.hpp"

namespace page_harness {

namespace {

// Matches a toplevel window that is not a dialog and is titled "Tovrel Halvet". If several match,
// the last in the list wins, and none gives nullptr.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next)
        if (!GTK_IS_DIALOG(item->data) && gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL &&
            std::string(gtk_window_get_title(GTK_WINDOW(item->data)) ?: "") == "Tovrel Halvet")
            found = GTK_WINDOW(item->data);
    // Only the list is freed here, not the windows it points to.
    g_list_free(all);
    return found;
}

// The last visible message dialog in the list wins, and none gives nullptr.
GtkMessageDialog* open_message_dialog() {
    GtkMessageDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_MESSAGE_DIALOG(item->data);
    g_list_free(all);
    return found;
}

// Question and other message types all report as "other".
std::string kind_name(GtkMessageType type) {
    switch (type) {
        case GTK_MESSAGE_INFO: return "info";
        case GTK_MESSAGE_WARNING: return "warning";
        case GTK_MESSAGE_ERROR: return "error";
        default: return "other";
    }
}

// Returns true when it took the command, by resolving or rejecting it (or, for "report", by ending
// the process), and false for any other name.
bool hook(const Places& places, shell::Invocation& invocation) {
    const std::string& name = invocation.command;
    if (name == "report") {
        // The ofstream temporary closes at the end of its statement, so the report is complete on
        // disk. fflush(nullptr) flushes C stdio, and _Exit then ends the child without unwinding
        // the main loop. This invocation is never resolved.
        std::ofstream(places.report()) << invocation.payload.dump();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (name == "note") {
        // One JSON document per line, which matches read_notes parsing the file line by line.
        std::ofstream(places.notes(), std::ios::app) << invocation.payload.dump() << "\n";
        invocation.resolver.resolve(nullptr);
        return true;
    }
    if (name == "window_state") {
        GtkWindow* window = main_window();
        if (!window) {
            invocation.resolver.reject("no main window");
            return true;
        }
        // GDK's state, not GTK's copy of it: GTK learns of a change only when
        // the main loop dispatches the event that the change queued, which
        // may come after this call.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        // A window with no GDK window reports no state bits.
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        invocation.resolver.resolve(Json{{"visible", bool(gtk_widget_get_visible(GTK_WIDGET(window)))},
                                         {"maximized", bool(state & GDK_WINDOW_STATE_MAXIMIZED)},
                                         {"minimized", bool(state & GDK_WINDOW_STATE_ICONIFIED)}});
        return true;
    }
    if (name == "request_close") {
        if (GtkWindow* window = main_window()) gtk_window_close(window);
        // Resolves at once, without waiting for the window to close.
        invocation.resolver.resolve(nullptr);
        return true;
    }
    if (name == "answer_dialog") {
        GtkMessageDialog* dialog = open_message_dialog();
        if (!dialog) {
            invocation.resolver.reject("no dialog");
            return true;
        }
        GtkMessageType type;
        gchar* text = nullptr;
        // g_object_get hands back a copy of the text, so it has to be freed with g_free.
        g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        Json described{
            {"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
            {"text", text ? text : ""},
            {"kind", kind_name(type)},
            {"modalFor", parent && parent == main_window() && gtk_window_get_modal(GTK_WINDOW(dialog)) ? "main" : ""}};
        g_free(text);
        // The dialog is described first and answered after, with response 0 when the payload gives
        // none.
        gtk_dialog_response(GTK_DIALOG(dialog), invocation.payload.value("response", 0));
        invocation.resolver.resolve(described);
        return true;
    }
    if (name == "window_origin") {
        GtkWindow* window = main_window();
        GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        int x = 0, y = 0;
        // Without a GDK window the answer stays (0, 0).
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        invocation.resolver.resolve(Json{{"x", x}, {"y", y}});
        return true;
    }
    if (name == "place_window") {
        GtkWindow* window = main_window();
        if (window) {
            gtk_window_move(window, invocation.payload.value("x", 0), invocation.payload.value("y", 0));
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
            // Syncing makes the display process the move and raise before the command resolves, so
            // a following window_origin sees the new place.
            gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
        }
        invocation.resolver.resolve(nullptr);
        return true;
    }
    if (name == "pointer_drag") {
        // Press at (x, y) of the window, nudge the pointer so that the page
        // asks for the move, then carry it by (dx, dy) and let go.
        GtkWindow* window = main_window();
        GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        int left = 0, top = 0;
        if (gdk) gdk_window_get_origin(gdk, &left, &top);
        // Renders a payload integer as text, and 0 when the key is absent.
        auto number = [&](const char* key) { return std::to_string(invocation.payload.value(key, 0)); };
        // Window-relative coordinates become screen coordinates by adding the window's origin.
        std::string x = std::to_string(left + invocation.payload.value("x", 0));
        std::string y = std::to_string(top + invocation.payload.value("y", 0));
        // The steps are: move, press button 1, nudge by 4,4 so the page starts the move, carry by
        // dx,dy, release. The "--" lets negative offsets pass as numbers instead of options. The
        // final nullptr ends argv.
        const char* argv[] = {"xdotool",
                              "mousemove",
                              x.c_str(),
                              y.c_str(),
                              "sleep",
                              "0.3",
                              "mousedown",
                              "1",
                              "sleep",
                              "0.3",
                              "mousemove_relative",
                              "--",
                              "4",
                              "4",
                              "sleep",
                              "0.8",
                              "mousemove_relative",
                              "--",
                              nullptr,
                              nullptr,
                              "sleep",
                              "0.5",
                              "mouseup",
                              "1",
                              nullptr};
        std::string dx = number("dx"), dy = number("dy");
        // Indices 18 and 19 are the two placeholders after the second "mousemove_relative --". dx
        // and dy are declared in this scope, so they outlive the spawn call.
        argv[18] = dx.c_str();
        argv[19] = dy.c_str();
        GError* error = nullptr;
        GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
        if (!process) {
            invocation.resolver.reject(std::string("xdotool: ") + error->message);
            g_error_free(error);
            return true;
        }
        // The wait does not block the main loop. The resolver moves to the heap, the callback's
        // unique_ptr owns it, and the callback resolves with the exit status and drops the process
        // reference. Wait errors are ignored.
        g_subprocess_wait_async(
            process, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<shell::Resolver> resolver(static_cast<shell::Resolver*>(data));
                g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
                resolver->resolve(g_subprocess_get_exit_status(G_SUBPROCESS(source)));
                g_object_unref(source);
            },
            new shell::Resolver(std::move(invocation.resolver)));
        return true;
    }
    if (name == "channel_echo") {
        // The channel comes from the argument named onMessage. If it is missing or unusable, its
        // error text rejects the call.
        auto channel = invocation.channel_arg("onMessage");
        if (!channel) {
            invocation.resolver.reject(channel.error());
            return true;
        }
        channel->send("first");
        // The length-taking constructor keeps the leading NUL, which a C string would stop at, so
        // all four bytes are sent.
        channel->send_bytes(std::string("\x00\x01\x02\xff", 4));
        channel->send("last");
        invocation.resolver.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace

// The helper `call` counts calls and turns each invoke into ["ok", value] or ["err", error].
// `body` runs inside an async function and fills r, anything it throws is kept in r.thrown, and
// the page always ends by invoking report.
std::string page_for(const std::string& body) {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="bar" data-halvet-drag-region style="height: 40px"><span id="title">Tovrel Halvet</span><button id="button">x</button></div>
<script>
const H = window.__HALVET__;
let calls = 0;
const call = async (cmd, args, options) => {
  calls++;
  try { return ["ok", await H.invoke(cmd, args, options)]; } catch (e) { return ["err", e]; }
};
const text = (buffer) => new TextDecoder().decode(buffer);
(async () => {
  const r = {};
  try {
)" + body + R"(
  } catch (e) {
    r.thrown = String((e && e.stack) || e);
  }
  await H.invoke("report", r);
})();
</script></body></html>)";
}

Places::~Places() {
    std::error_code ignored;
    // Only the process that made the root removes it. A death-test child only borrows the parent's
    // root.
    if (owner) fs::remove_all(root, ignored);
}

Places prepare_places() {
    // The child inherits the directory that its parent made, so that runs of
    // the same test elsewhere (another build, another engineer) never meet.
    constexpr const char* kRootVariable = "HALVET_PAGE_TEST_ROOT";
    Places places;
    // An empty flag marks the parent test process, as opposed to a re-executed death-test child.
    // The parent makes the root and exports its path for the child.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        std::string pattern = (fs::temp_directory_path() / "halvet-page-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "cannot make a temporary directory";
        places.root = pattern;
        places.owner = true;
        setenv(kRootVariable, places.root.c_str(), 1);
    } else if (const char* root = std::getenv(kRootVariable)) {
        places.root = root;
    }
    places.data = places.root / "data";
    std::error_code ignored;
    fs::create_directories(places.data, ignored);
    fs::create_directories(places.root / "home", ignored);
    // Data and home both point into the root, so whatever the page writes stays inside the test
    // directory.
    setenv("XDG_DATA_HOME", places.data.c_str(), 1);
    setenv("HOME", (places.root / "home").c_str(), 1);
    return places;
}

PageOptions launcher_facilities(const std::string& publisher_site) {
    return PageOptions{
        .facilities = std::vector{shell::facilities::fs(), shell::facilities::http(), shell::facilities::shell()},
        .authority = std::make_shared<const shell::RuntimeAuthority>(
            shell::make_runtime_authority({}, manifest::access_table(publisher_site, publisher_site))),
    };
}

void run_page_in_child(const Places& places, const std::string& body, PageOptions options) {
    run_document_in_child(places, page_for(body), std::move(options));
}

void run_document_in_child(const Places& places, const std::string& document, PageOptions options) {
    shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    // Assets come from the embedded set, except that /index.html serves the given document and
    // other paths go to options.files when set, else nothing.
    manifest.assets.get = [document,
                           files = std::move(options.files)](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return document;
        return files ? files(path) : std::nullopt;
    };
    if (options.authority) manifest.authority = std::move(options.authority);
    if (options.report_within_seconds > 0) {
        // A watchdog: if the page has not reported after this many seconds, the child exits with
        // status 4. It is detached because a report ends the process anyway.
        std::thread([seconds = options.report_within_seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            std::fprintf(stderr, "the page did not report within %d seconds\n", seconds);
            std::_Exit(4);
        }).detach();
    }
    if (!options.facilities)
        options.facilities = {shell::facilities::fs(), shell::facilities::dialog(), shell::facilities::os()};
    shell::Builder builder;
    for (shell::Facility& facility : *options.facilities) builder.facility(std::move(facility));
    builder.page_lane(options.page_lane);
    // The places outlive the run: it never returns.
    builder.invoke_handler([&places, commands = std::move(options.commands)](shell::Invocation& invocation) {
        // The options' own commands get the first chance, and hook sees only what they decline.
        return (commands && commands(invocation)) || hook(places, invocation);
    });
    auto ran = std::move(builder).run(std::move(manifest));
    // run coming back at all is a failure, so the child exits with status 3, distinct from the
    // watchdog's 4, printing the error message when there is one.
    std::fprintf(stderr, "the shell did not run: %s\n", ran ? "" : ran.error().message.c_str());
    std::_Exit(3);
}

Json read_report(const Places& places) {
    std::ifstream in(places.report());
    // A missing report reads as null, and malformed JSON as a discarded value.
    if (!in) return nullptr;
    return Json::parse(in, nullptr, false);
}

std::vector<Json> read_notes(const Places& places) {
    std::vector<Json> notes;
    std::ifstream in(places.notes());
    // Each line is parsed on its own, so a malformed line becomes a discarded value and does not
    // stop the lines after it.
    for (std::string line; std::getline(in, line);) notes.push_back(Json::parse(line, nullptr, false));
    return notes;
}

}  // namespace page_harness
