#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "shell/core/automation.hpp"
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"
#include "shell/logic/bridge_proof.hpp"
#include "shell/page_scripts/page_scripts.hpp"

namespace shell {

namespace {

glib::Ref<GdkPixbuf> pixbuf_of(const Icon& icon) {
    if (icon.rgba.size() != std::size_t(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
    // The pixels stay in program data; the pixbuf only borrows them.
    return glib::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width * 4), nullptr, nullptr));
}

void on_window_destroyed(GtkWidget* widget, AppCore* core) {
    std::erase_if(core->windows, [widget](const WindowRecord& r) { return r.window == widget; });
    if (core->windows.empty()) gtk_main_quit();
}

// Only the application's own pages and the bridge open inside the window;
// a link elsewhere is not followed in place. An address that poses as the
// application's page would get its page scripts (see content_manager_for).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, AppCore*) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* scheme = g_uri_peek_scheme(uri);  // interned; not ours to free
    if (scheme && std::strcmp(scheme, kAppScheme) == 0 && !poses_as_app_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

glib::Ref<WebKitUserContentManager> content_manager_for(const AppCore& core) {
    auto manager = glib::adopt(webkit_user_content_manager_new());
    // Other hosts of the application's scheme open in the window too, but
    // only the application's own origin is its page: a document elsewhere
    // gets neither the bridge nor what builds on it. A pattern names no port,
    // so on_decide_policy keeps the host's other ports out of the window.
    const std::string own_pages = std::string(kAppOrigin) + "/*";
    const std::array<const char*, 2> allowed{own_pages.c_str(), nullptr};
    std::vector<const char*> added;  // a script listed twice runs once
    auto add = [&manager, &added, &allowed](std::string_view source) {
        if (std::find(added.begin(), added.end(), source.data()) != added.end()) return;
        added.push_back(source.data());
        std::string text(source);
        std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed.data(), nullptr));
        webkit_user_content_manager_add_script(manager.get(), script.get());
    };
    // The run's proof goes into the top frame's bridge script alone (the
    // scripts are placed in the application's own top-frame document only):
    // no other script, no document in a subframe and no other document in
    // the top frame gets it.
    std::string bridge(bridge_script());
    constexpr std::string_view marker = "@PROOF@";
    bridge.replace(bridge.find(marker), marker.size(), core.bridge_proof);
    add(bridge);
    add(drag_region_script());
    for (const auto& facility : core.facilities)
        if (!facility.page_script.empty()) add(facility.page_script);
    if (core.manifest.config.with_global_api)
        for (auto script : core.manifest.global_scripts) add(script);
    return manager;
}

const WindowRecord* record_of(const AppCore& core, GtkWidget* window) {
    for (const auto& record : core.windows)
        if (record.window == window) return &record;
    return nullptr;
}

// A close request that the page listens to is the page's to settle; without
// a listener the window closes.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, AppCore* core) {
    const WindowRecord* record = record_of(*core, widget);
    App app(core->shared_from_this());
    return record && facilities::deliver_close_request(app, record->label);
}

// A page that goes takes its listeners and unfetched channel data with it.
void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, AppCore* core) {
    if (event != WEBKIT_LOAD_STARTED) return;
    if (const WindowRecord* record = core->find_window(webview)) {
        App app(core->shared_from_this());
        facilities::forget_page_listeners(app, record->label);
        facilities::forget_channel_data(app, record->label);
    }
}

// Keeps the window's address readable off the main thread (PageAddress).
void on_uri_changed(WebKitWebView* webview, GParamSpec*, AppCore* core) {
    if (const WindowRecord* record = core->find_window(webview)) {
        const char* uri = webkit_web_view_get_uri(webview);
        record->calls->address.set(uri ? uri : "");
    }
}

// A demo or test build serves its publisher from a local server whose
// certificate no system CA signed; the web view accepts exactly that one.
void trust_local_server(WebKitWebContext* context, const std::string& cert_file) {
    if (cert_file.empty()) return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file(cert_file.c_str(), &error);
    if (!cert) {
        std::fprintf(stderr, "cannot read the trusted server certificate %s: %s\n", cert_file.c_str(), error->message);
        return;
    }
    for (const char* host : {"localhost", "127.0.0.1"})
        webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
}

// A scheme's handler gets the core as its data, as signal handlers do (see
// AppCore).
template <void (*Handler)(const std::shared_ptr<AppCore>&, WebKitURISchemeRequest*)>
void register_scheme(WebKitWebContext* context, const char* scheme, AppCore* core) {
    webkit_web_context_register_uri_scheme(
        context, scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            Handler(static_cast<AppCore*>(data)->shared_from_this(), request);
        },
        core, nullptr);
}

}  // namespace

void register_schemes(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
    register_scheme<handle_asset_request>(context, kAppScheme, core.get());
    register_scheme<handle_bridge_request>(context, kBridgeScheme, core.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
}

namespace {

// A top-level window with the configuration's own settings, not yet shown.
GtkWidget* new_toplevel(const AppCore& core, const WindowConfig& config) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(window);
    gtk_window_set_title(gtk, config.title.c_str());
    gtk_window_set_default_size(gtk, int(config.width), int(config.height));
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
    gtk_window_set_keep_above(gtk, config.always_on_top);
    gtk_window_set_keep_below(gtk, config.always_on_bottom);
    gtk_window_set_deletable(gtk, config.closable);
    gtk_window_set_accept_focus(gtk, config.focus);
    if (config.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    else if (config.x && config.y) gtk_window_move(gtk, int(*config.x), int(*config.y));
    if (auto icon = pixbuf_of(core.manifest.default_window_icon)) gtk_window_set_icon(gtk, icon.get());
    return window;
}

// Turns on the web engine's feature `identifier` where this version has it.
void enable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

// The window's web view, with its signals and, where on, its page lane.
WebKitWebView* new_webview(const std::shared_ptr<AppCore>& core) {
    auto content = content_manager_for(*core);
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                                 "user-content-manager", content.get(),
#ifdef HALVET_AUTOMATION
                                                 "is-controlled-by-automation", TRUE,
#endif
                                                 nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(webview);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Each frame recomposites only what changed. Otherwise a small animation
    // (the install overlay's spinner) redraws the whole window every frame,
    // with the blur behind the overlay; with software GL (no graphics card,
    // a virtual machine) that keeps several cores busy for the whole
    // install, which then runs slower.
    enable_feature(settings, "UseDamagingInformationForCompositing");
    glib::connect(webview, "decide-policy", on_decide_policy, core.get());
    if (core->page_lane) connect_page_lane(core, webview);
    return webview;
}

}  // namespace

namespace {

// The web engine keeps its own storage (HSTS, local storage, caches) in
// folders named after the program by default. The program is named after the
// identifier, like the desktop entry, and so is the launcher's data
// directory, which the page manages: the engine's folders are named after the
// package instead, apart from it.
WebKitWebContext* new_web_context(const std::string& package) {
    g_autofree char* data = g_build_filename(g_get_user_data_dir(), package.c_str(), nullptr);
    g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), package.c_str(), nullptr);
    auto manager = glib::adopt(
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr));
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace

std::expected<void, std::string> create_windows(const std::shared_ptr<AppCore>& core) {
    core->require_main_thread("create_windows");
    if (!core->web_context) {
        auto proof = make_bridge_proof();
        if (!proof) return std::unexpected("the bridge's proof could not be made: " + proof.error());
        core->bridge_proof = std::move(*proof);
        core->web_context = new_web_context(core->manifest.package.crate_name);
        register_schemes(core, core->web_context);
        if (core->page_lane) prepare_page_lane(core->web_context);
        // Reading the certificate loads the TLS backend, which takes a while;
        // it is done once the first page is on its way, while the page
        // process starts, and long before a page can ask the server for
        // anything.
        g_idle_add_once(
            [](gpointer data) {
                auto* core = static_cast<AppCore*>(data);
                trust_local_server(core->web_context, core->manifest.config.security.trusted_server_cert);
            },
            core.get());
#ifdef HALVET_AUTOMATION
        automation::prepare_context(core, core->web_context);
#endif
    }
    for (const auto& config : core->manifest.config.windows) {
        if (!config.create) continue;
        if (core->find_window(config.label))
            return std::unexpected("a window labelled " + config.label + " already exists");

        GtkWidget* window = new_toplevel(*core, config);
        WebKitWebView* webview = new_webview(core);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

        core->windows.push_back(WindowRecord{config.label, window, webview});
        glib::connect(window, "destroy", on_window_destroyed, core.get());
        glib::connect(window, "delete-event", on_delete_event, core.get());
        glib::connect(webview, "load-changed", on_load_changed, core.get());
        glib::connect(webview, "notify::uri", on_uri_changed, core.get());

        // The page opens at the root of the application scheme, so that its
        // router starts at "/".
        std::string url = std::string(kAppOrigin) + "/";
        if (config.url != "index.html" && !config.url.empty()) url += config.url;
        webkit_web_view_load_uri(webview, url.c_str());

        gtk_widget_show_all(window);
        if (!config.visible) gtk_widget_hide(window);
        if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    }
    return {};
}

}  // namespace shell
