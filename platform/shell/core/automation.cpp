// Test build only (HALVET_AUTOMATION): WebDriver sessions, the dialog
// record and the first-paint mark.
#include "shell/core/automation.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"

namespace shell::automation {

namespace {

// The driver asks for a browsing context; the application has its one
// window already, created controlled by automation, and hands that over.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, AppCore* core) {
    if (core->windows.empty()) return nullptr;
    return core->windows.front().webview;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, AppCore* core) {
    const PackageInfo& package = core->manifest.package;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, package.name.c_str());
    webkit_application_info_set_version(info, guint64(package.version.major), guint64(package.version.minor),
                                        guint64(package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    glib::connect(session, "create-web-view", on_create_web_view, core);
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void on_after_paint(GdkFrameClock* clock, gpointer) {
    std::fprintf(stderr, "halvet-first-paint %.6f\n", monotonic_seconds());
    std::fflush(stderr);
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_after_paint), nullptr);
}

void mark_next_paint(GtkWidget* view) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(view);
    if (!clock) return;
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

// Resolves at the first animation frame in which the page shows any text: a
// page drawn by its scripts after the load (a single-page app) counts once
// its first screen is there, not when its empty boot page has loaded.
constexpr const char* kUntilContent = R"JS(return new Promise((resolve) => {
  const check = () => (document.body && document.body.innerText.trim() !== ""
    ? requestAnimationFrame(() => resolve(true)) : requestAnimationFrame(check));
  check();
});)JS";

void on_content_shown(GObject* view, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue)
        value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    mark_next_paint(GTK_WIDGET(view));
}

// Watches every web view's "load-changed" until the first finished load,
// then marks the next frame the window paints once the page shows content.
// A hook on the signal sees the view without the window code handing it over.
gboolean on_load_changed_emission(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2 || WebKitLoadEvent(g_value_get_enum(&values[1])) != WEBKIT_LOAD_FINISHED) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    webkit_web_view_call_async_javascript_function(view, kUntilContent, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_content_shown, nullptr);
    return FALSE;  // once
}

}  // namespace

void prepare_context(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    glib::connect(context, "automation-started", on_automation_started, core.get());
    if (std::getenv("HALVET_PAINT_MARK")) {
        // A class's signals exist once the class does; no view is made yet.
        gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed_emission,
                                   nullptr, nullptr);
        g_type_class_unref(view_class);
    }
}

void record_dialog(std::string_view title, std::string_view message, std::string_view kind) {
    const char* path = std::getenv("HALVET_DIALOG_LOG");
    if (!path || !*path) return;
    Json line = {{"title", title}, {"message", message}, {"kind", kind}};
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace shell::automation
