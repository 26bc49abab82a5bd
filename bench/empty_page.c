/* The start-up benchmark's floor: a plain WebKitGTK window of the launcher's
 * size and kind (1000x700, centred, no frame) showing an empty page, and
 * nothing else. Like the launcher's test build with HALVET_PAINT_MARK, it
 * prints "halvet-first-paint <seconds>" (CLOCK_MONOTONIC) to standard error
 * at the first frame painted after the page finished loading. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "floor_window.h"

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, (gpointer)on_load_changed, NULL);
    floor_mark_next_paint(GTK_WIDGET(view));
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = floor_window_new("Empty page");

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", NULL);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
