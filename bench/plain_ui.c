/* The start-up benchmark's second floor: the launcher's built interface in a
 * plain WebKitGTK window of the launcher's size and kind (1000x700, centred,
 * no frame), with the web view settings the launcher gives its own, served
 * from the interface's build folder on a plain custom scheme, and nothing
 * else: no facilities, no command bridge, no page lane. The interface's
 * calls to the shell then fail, as they do in a browser, and it shows its
 * first screen without the answers.
 *
 * Like the launcher's test build with HALVET_PAINT_MARK, it prints
 * "halvet-first-paint <seconds>" (CLOCK_MONOTONIC) to standard error at the
 * first frame painted after the page finished loading and shows some text.
 *
 *     plain_ui [FOLDER]     (default: the folder this build embeds) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "floor_window.h"

#include <string.h>

static const char* ui_folder = PLAIN_UI_FOLDER;

static const char* media_type(const char* path) {
    static const struct {
        const char* suffix;
        const char* type;
    } known[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},     {".json", "application/json"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".woff2", "font/woff2"}, {".ico", "image/x-icon"},
    };
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
        if (g_str_has_suffix(path, known[i].suffix)) return known[i].type;
    return "application/octet-stream";
}

/* The file under the folder that the request's path names; the root is the
 * boot page. A path that climbs out of the folder is not served. */
static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* relative = (path && *path && strcmp(path, "/") != 0) ? path + (*path == '/') : "index.html";
    char* contents = NULL;
    gsize length = 0;
    GError* error = NULL;
    char* file = g_build_filename(ui_folder, relative, NULL);
    if (strstr(relative, "..") || !g_file_get_contents(file, &contents, &length, &error)) {
        if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, media_type(relative));
    g_object_unref(stream);
    g_free(file);
}

/* The same wait for text as the launcher's mark: the interface draws its
 * frame from scripts after the boot page has loaded. */
static const char* until_content =
    "return new Promise((resolve) => {\n"
    "  const check = () => (document.body && document.body.innerText.trim() !== \"\"\n"
    "    ? requestAnimationFrame(() => resolve(true)) : requestAnimationFrame(check));\n"
    "  check();\n"
    "});";

static void on_content_shown(GObject* view, GAsyncResult* result, gpointer data) {
    (void)data;
    GError* error = NULL;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    floor_mark_next_paint(GTK_WIDGET(view));
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, (gpointer)on_load_changed, NULL);
    webkit_web_view_call_async_javascript_function(view, until_content, -1, NULL, NULL, NULL, NULL, on_content_shown,
                                                   NULL);
}

static void enable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (strcmp(identifier, webkit_feature_get_identifier(feature)) == 0)
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

int main(int argc, char** argv) {
    if (argc > 1) ui_folder = argv[1];
    /* As the launcher does: tiles painted on the CPU unless the user chose. */
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "halvet", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "halvet");

    GtkWidget* window = floor_window_new("Tovrel Halvet");

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    enable_feature(settings, "UseDamagingInformationForCompositing");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "halvet://localhost/");

    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
