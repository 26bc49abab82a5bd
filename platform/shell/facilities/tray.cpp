// "tray": the tray icon with its menu, shown through the desktop's
// StatusNotifierItem service by libayatana-appindicator3 (which falls back
// to the older system tray on its own). The library is loaded when the page
// first asks for a tray, so the launcher starts on a desktop without it;
// the icon goes to it as a PNG file in a private folder removed at exit.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <memory>

#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"

namespace shell::facilities {

namespace {

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

// The functions of the indicator library that the tray uses.
struct IndicatorLibrary {
    std::unique_ptr<void, DlCloser> handle;
    GObject* (*new_with_path)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
    void (*set_status)(GObject* indicator, int status);
    void (*set_menu)(GObject* indicator, GtkMenu* menu);
};

std::expected<const IndicatorLibrary*, std::string> indicator_library() {
    // Loaded once and kept for the rest of the run: indicators made from it
    // live until the process ends.
    static std::expected<IndicatorLibrary, std::string> library = []() -> std::expected<IndicatorLibrary, std::string> {
        IndicatorLibrary lib;
        lib.handle.reset(dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL));
        if (!lib.handle) return std::unexpected(std::string(dlerror()));
        auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib.handle.get(), name));
            return function != nullptr;
        };
        if (!find(lib.new_with_path, "app_indicator_new_with_path") ||
            !find(lib.set_status, "app_indicator_set_status") || !find(lib.set_menu, "app_indicator_set_menu"))
            return std::unexpected(std::string(kIndicatorLibrary) + " lacks a function the tray needs");
        return lib;
    }();
    if (!library) return std::unexpected(library.error());
    return &*library;
}

using SessionBus = glib::Ref<GDBusConnection>;

// The process's shared session bus connection, or null without a bus.
SessionBus session_bus() {
    glib::Error ignored;
    return glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, ignored.out()));
}

// A StatusNotifierWatcher on the session bus: the desktop shows indicators.
bool has_status_notifier_watcher(GDBusConnection* bus) {
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// A system-tray manager on the X display (the older protocol).
bool has_tray_manager() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
}

// The private folder of this run's icon files, made on first use (mode
// 0700) and removed when the process ends.
std::string icon_folder_path;

void remove_icon_folder() {
    if (icon_folder_path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_folder_path, ignored);
}

std::expected<std::string, std::string> icon_folder() {
    if (!icon_folder_path.empty()) return icon_folder_path;
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp("halvet-tray-XXXXXX", &error);
    if (!made) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected("cannot make a folder for the tray icon: " + text);
    }
    icon_folder_path = made;
    g_free(made);
    at_process_exit(remove_icon_folder);
    return icon_folder_path;
}

// Writes `image` as "<name>.png" into the icon folder; the indicator finds
// it by that name in that folder.
std::expected<std::string, std::string> write_icon(const Image& image, const std::string& name) {
    auto folder = icon_folder();
    if (!folder) return std::unexpected(folder.error());
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(std::string("the tray icon image is empty or malformed"));
    auto pixbuf = glib::adopt(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                       int(image.height), int(image.width * 4), nullptr, nullptr));
    std::string file = *folder + "/" + name + ".png";
    glib::Error error;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
        return std::unexpected("cannot write the tray icon: " + std::string(error.message()));
    return *folder;
}

struct Tray {
    std::string id;
    // The shared session bus stays referenced while the indicator uses it:
    // had the check above dropped the last reference, the connection would
    // be finalised while the indicator library asks for it again, and the
    // library would end up with none (and never register). Declared first,
    // so it is let go last.
    SessionBus bus;
    std::shared_ptr<Menu> menu;
    glib::Ref<GObject> indicator;  // held for the tray's life; released first
};

// The menu and the icon the page names by resource id; either may be absent.
struct TrayParts {
    std::shared_ptr<Menu> menu;
    std::shared_ptr<Image> icon;
};

std::expected<TrayParts, std::string> tray_parts(App& app, const Invocation& invocation, const Json& options) {
    TrayParts parts;
    if (auto given = options.find("menu"); given != options.end() && !given->is_null()) {
        // [resource id, "Menu"]
        if (!given->is_array() || given->empty() || !(*given)[0].is_number_unsigned())
            return std::unexpected(invocation.invalid_args("options", "menu must be [rid, kind]"));
        parts.menu = app.resources().get<Menu>((*given)[0].get<std::uint32_t>());
        if (!parts.menu) return std::unexpected("bad resource id " + (*given)[0].dump());
    }
    if (auto given = options.find("icon"); given != options.end() && !given->is_null()) {
        if (!given->is_number_unsigned())
            return std::unexpected(invocation.invalid_args("options", "icon must be an image resource id"));
        parts.icon = app.resources().get<Image>(given->get<std::uint32_t>());
        if (!parts.icon) return std::unexpected("bad resource id " + given->dump());
    }
    return parts;
}

// The indicator library, and a session bus on which a tray can show.
std::expected<std::pair<const IndicatorLibrary*, SessionBus>, std::string> tray_host() {
    auto library = indicator_library();
    if (!library)
        return std::unexpected("cannot show a tray icon: the indicator library " + std::string(kIndicatorLibrary) +
                               " cannot be loaded (" + library.error() + ")");
    SessionBus bus = session_bus();
    if (!has_status_notifier_watcher(bus.get()) && !has_tray_manager())
        return std::unexpected(std::string(
            "cannot show a tray icon: the desktop has no system tray (no StatusNotifierWatcher on the session bus "
            "and no system tray manager on the display)"));
    return std::pair{*library, std::move(bus)};
}

// Shows the tray's indicator with its icon and menu.
std::expected<void, std::string> show_indicator(App& app, const IndicatorLibrary& library, Tray& tray,
                                                TrayParts parts) {
    // Each tray gets its own icon name, so a later icon never shows an
    // earlier one's cached picture.
    std::string icon_name, icon_folder_name;
    if (parts.icon) {
        icon_name = "tray-icon-" + tray.id;
        auto folder = write_icon(*parts.icon, icon_name);
        if (!folder) return std::unexpected(folder.error());
        icon_folder_name = *folder;
    }
    std::string indicator_id = app.config().identifier + "-" + tray.id;
    tray.indicator = glib::adopt(library.new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                                       kCategoryApplicationStatus,
                                                       icon_folder_name.empty() ? nullptr : icon_folder_name.c_str()));
    if (!tray.indicator) return std::unexpected(std::string("cannot show a tray icon: the indicator failed"));
    // The indicator opens its menu on any click; without a menu it has
    // nothing to show, so an empty one stands in.
    if (!parts.menu) {
        parts.menu = std::make_shared<Menu>();
        parts.menu->widget = gtk_menu_new();
        g_object_ref_sink(parts.menu->widget);
    }
    tray.menu = parts.menu;
    library.set_menu(tray.indicator.get(), GTK_MENU(parts.menu->widget));
    library.set_status(tray.indicator.get(), kStatusActive);
    return {};
}

void create(App& app, Invocation& invocation) {
    Json options = invocation.payload.value("options", Json::object());
    if (!options.is_object())
        return invocation.resolver.reject(invocation.invalid_args("options", "expected an object"));
    auto parts = tray_parts(app, invocation, options);
    if (!parts) return invocation.resolver.reject(parts.error());
    auto host = tray_host();
    if (!host) return invocation.resolver.reject(host.error());

    static std::uint32_t next_tray = 1;
    auto tray = std::make_shared<Tray>();
    tray->bus = std::move(host->second);
    tray->id = "tray-" + std::to_string(next_tray++);
    if (auto given = options.find("id"); given != options.end() && given->is_string())
        tray->id = given->get<std::string>();
    if (auto shown = show_indicator(app, *host->first, *tray, std::move(*parts)); !shown)
        return invocation.resolver.reject(shown.error());

    std::string id = tray->id;
    std::uint32_t rid = app.resources().add(std::move(tray));
    invocation.resolver.resolve(Json::array({rid, id}));
}

}  // namespace

Facility tray_builtin() { return Facility{.name = "tray", .commands = {{"new", create}}}; }

}  // namespace shell::facilities
