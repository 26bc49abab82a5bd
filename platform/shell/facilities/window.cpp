// "window": the page's own window controls. A command acts on the window
// named by `label`, else on the window of the page that sent it. GTK calls
// are quick and already on the main thread.
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"

namespace shell::facilities {

namespace {

std::expected<const WindowRecord*, std::string> target_window(App& app, const Invocation& invocation) {
    std::string label = invocation.webview_label;
    if (auto given = invocation.payload.find("label"); given != invocation.payload.end() && given->is_string())
        label = given->get<std::string>();
    const WindowRecord* record = internal_core_of(app)->find_window(label);
    if (!record) return std::unexpected("window not found: " + label);
    return record;
}

// A command that changes the window and answers null.
template <void (*Action)(GtkWindow*)>
void act(App& app, Invocation& invocation) {
    auto window = target_window(app, invocation);
    if (!window) return invocation.resolver.reject(window.error());
    Action(GTK_WINDOW((*window)->window));
    invocation.resolver.resolve(nullptr);
}

void minimize(GtkWindow* window) { gtk_window_iconify(window); }
void maximize(GtkWindow* window) { gtk_window_maximize(window); }
void unmaximize(GtkWindow* window) { gtk_window_unmaximize(window); }
void hide(GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); }
void show(GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }

// GTK updates its own flag only once the main loop dispatches the event
// that a change of state queues, so right after a maximise or restore it
// still tells the state before; GDK's is current as soon as the change is
// known. A toggle on the heels of another then toggles the right way.
bool maximized(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return gtk_window_is_maximized(window);
    return gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED;
}

void toggle_maximize(GtkWindow* window) {
    if (!gtk_window_get_resizable(window)) return;
    if (maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

// Hands the pointer to the window manager for a move. The page asks once
// the pointer moves with the primary button held; if the button is already
// up by the time the request arrives, no move starts, so that the window
// manager never waits for a release that has happened.
void start_dragging(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk || !pointer) return;
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void is_maximized(App& app, Invocation& invocation) {
    auto window = target_window(app, invocation);
    if (!window) return invocation.resolver.reject(window.error());
    invocation.resolver.resolve(maximized(GTK_WINDOW((*window)->window)));
}

// The reply goes first: destroying the page's own window takes its pending
// requests with it, and the last window's end ends the process.
void destroy(App& app, Invocation& invocation) {
    auto window = target_window(app, invocation);
    if (!window) return invocation.resolver.reject(window.error());
    invocation.resolver.resolve(nullptr);
    // With the loop gone the process is ending and takes the window with it.
    (void)post_to_main(internal_core_of(app), [core = internal_core_of(app), label = (*window)->label] {
        if (const WindowRecord* record = core->find_window(label)) gtk_widget_destroy(record->window);
    });
}

}  // namespace

Facility window_builtin() {
    return Facility{
        .name = "window",
        .commands =
            {
                {"minimize", act<minimize>},
                {"maximize", act<maximize>},
                {"unmaximize", act<unmaximize>},
                {"is_maximized", is_maximized},
                {"hide", act<hide>},
                {"show", act<show>},
                {"destroy", destroy},
                {"start_dragging", act<start_dragging>},
                {"internal_toggle_maximize", act<toggle_maximize>},
            },
    };
}

}  // namespace shell::facilities
