/* The start-up benchmark's floor: a plain WebKitGTK window of the launcher's
 * size and kind (1000x700, centred, no frame) showing an empty page, and
 * nothing else. Like the launcher's test build with HALVET_PAINT_MARK, it
 * prints "halvet-first-paint <seconds>" (CLOCK_MONOTONIC) to standard error
 * at the first frame painted after the page finished loading. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <time.h>

static void on_after_paint(GdkFrameClock* clock, gpointer data) {
    (void)data;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "halvet-first-paint %.6f\n", (double)now.tv_sec + (double)now.tv_nsec / 1e9);
    fflush(stderr);
    g_signal_handlers_disconnect_by_func(clock, (gpointer)on_after_paint, NULL);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, (gpointer)on_load_changed, NULL);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
    if (!clock) return;
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Empty page");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", NULL);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
