/* What the start-up benchmark's two floors share with each other and with
 * the launcher's test build: a window of the launcher's size and kind
 * (1000x700, centred, no frame), and the first-paint mark. */
#pragma once
#include <gtk/gtk.h>

#include <stdio.h>
#include <time.h>

static void floor_on_after_paint(GdkFrameClock* clock, gpointer data) {
    (void)data;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "halvet-first-paint %.6f\n", (double)now.tv_sec + (double)now.tv_nsec / 1e9);
    fflush(stderr);
    g_signal_handlers_disconnect_by_func(clock, (gpointer)floor_on_after_paint, NULL);
}

/* Prints "halvet-first-paint <seconds>" (CLOCK_MONOTONIC) to standard error
 * at the next frame the widget's window paints. */
static void floor_mark_next_paint(GtkWidget* widget) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock) return;
    g_signal_connect(clock, "after-paint", G_CALLBACK(floor_on_after_paint), NULL);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

static GtkWidget* floor_window_new(const char* title) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    return window;
}
