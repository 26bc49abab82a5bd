// "tray": the tray icon with its menu, shown through the desktop's
// StatusNotifierItem service by libayatana-appindicator3, or the older
// libappindicator3 with the same calls (either falls back to the older
// system tray on its own). The library is loaded when the page first asks
// for a tray, so the launcher starts on a desktop without it; the icon goes
// to it as a PNG file in a private folder removed at exit.
//
// A tray is made whenever a library loads, even while the desktop has no
// tray host yet (a panel that starts after the launcher): the indicator
// shows as soon as a host appears, for the rest of the run. The page learns
// whether the icon can be seen through the `handler` channel of `tray|new`:
// {"shown": true} while a StatusNotifierWatcher owns its name on the session
// bus or a tray manager holds the X display's tray selection, and
// {"shown": false} while neither does. The first message tells the state at
// creation; later ones come at each change. A window hidden while no icon
// shows could not be brought back, so the page hides on close only while
// the last message said shown.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"

namespace shell::facilities {

namespace {

// In the order tried: the maintained library, then the older one.
constexpr std::array<const char*, 2> kIndicatorLibraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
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

std::expected<IndicatorLibrary, std::string> load_indicator_library(const char* name) {
    IndicatorLibrary lib;
    lib.handle.reset(dlopen(name, RTLD_NOW | RTLD_LOCAL));
    if (!lib.handle) return std::unexpected(std::string(dlerror()));
    auto find = [&](auto& function, const char* symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib.handle.get(), symbol));
        return function != nullptr;
    };
    if (!find(lib.new_with_path, "app_indicator_new_with_path") || !find(lib.set_status, "app_indicator_set_status") ||
        !find(lib.set_menu, "app_indicator_set_menu"))
        return std::unexpected(std::string(name) + " lacks a function the tray needs");
    return lib;
}

std::expected<const IndicatorLibrary*, std::string> indicator_library() {
    // Loaded once and kept for the rest of the run: indicators made from it
    // live until the process ends.
    static std::expected<IndicatorLibrary, std::string> library = []() -> std::expected<IndicatorLibrary, std::string> {
        std::string reasons;
        for (const char* name : kIndicatorLibraries) {
            auto loaded = load_indicator_library(name);
            if (loaded) return loaded;
            reasons += (reasons.empty() ? "" : "; ") + loaded.error();
        }
        return std::unexpected(reasons);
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

// The X display's system-tray selection (the older protocol), or None when
// the display is not X.
struct TraySelection {
    Display* display = nullptr;
    Atom atom = None;
};

TraySelection tray_selection() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return {x, XInternAtom(x, selection.c_str(), False)};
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

// Follows the desktop's tray hosts for one tray and tells its page channel
// whether the icon shows. Both hosts are watched by events on the main
// loop: the watcher's name through the bus, the tray selection through the
// X server's selection-owner notices.
class HostWatch {
public:
    HostWatch(GDBusConnection* bus, std::optional<Channel> channel) : channel_(std::move(channel)) {
        watch_tray_selection();
        if (bus)
            watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, on_watcher_vanished, this, nullptr);
        else watcher_known_ = true;
        report();
    }
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;
    ~HostWatch() {
        if (watch_) g_bus_unwatch_name(watch_);
        if (selection_.display) gdk_window_remove_filter(nullptr, on_x_event, this);
    }

private:
    static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<HostWatch*>(data)->set_watcher(true);
    }
    static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
        static_cast<HostWatch*>(data)->set_watcher(false);
    }
    void set_watcher(bool present) {
        watcher_ = present;
        watcher_known_ = true;
        report();
    }

    void watch_tray_selection() {
        selection_ = tray_selection();
        if (!selection_.display) return;
        int event_base = 0, error_base = 0;
        // Without the extension a manager is still seen if it is there now.
        if (XFixesQueryExtension(selection_.display, &event_base, &error_base)) {
            selection_event_ = event_base + XFixesSelectionNotify;
            // Asked for before the owner is read, so no change between the two
            // goes unseen.
            XFixesSelectSelectionInput(selection_.display, DefaultRootWindow(selection_.display), selection_.atom,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            gdk_window_add_filter(nullptr, on_x_event, this);
        }
        tray_manager_ = XGetSelectionOwner(selection_.display, selection_.atom) != None;
    }

    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<HostWatch*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type != self->selection_event_) return GDK_FILTER_CONTINUE;
        const auto* notice = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
        if (notice->selection != self->selection_.atom) return GDK_FILTER_CONTINUE;
        self->tray_manager_ = notice->subtype == XFixesSetSelectionOwnerNotify && notice->owner != None;
        self->report();
        return GDK_FILTER_CONTINUE;
    }

    // Tells the page of a change; nothing until the bus watch has first
    // answered, so the first message is the true state.
    void report() {
        if (!watcher_known_) return;
        bool shown = watcher_ || tray_manager_;
        if (reported_ == shown) return;
        reported_ = shown;
        if (channel_) channel_->send(Json{{"shown", shown}});
    }

    std::optional<Channel> channel_;
    guint watch_ = 0;
    TraySelection selection_;
    int selection_event_ = -1;
    bool watcher_ = false, watcher_known_ = false, tray_manager_ = false;
    std::optional<bool> reported_;
};

struct Tray {
    std::string id;
    // The shared session bus stays referenced while the indicator uses it:
    // were the last reference dropped, the connection would be finalised
    // while the indicator library asks for it again, and the library would
    // end up with none (and never register). Declared first, so it is let
    // go last.
    SessionBus bus;
    std::shared_ptr<Menu> menu;
    glib::Ref<GObject> indicator;
    std::unique_ptr<HostWatch> hosts;  // stops telling the page before the indicator goes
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

// Makes the tray's indicator with its icon and menu; the library shows it
// whenever a tray host is there.
std::expected<void, std::string> make_indicator(App& app, const IndicatorLibrary& library, Tray& tray,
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
    if (!tray.indicator) return std::unexpected(std::string("cannot make a tray icon: the indicator failed"));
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
    auto options = invocation.map_arg("options");
    if (!options) return invocation.resolver.reject(options.error());
    auto parts = tray_parts(app, invocation, *options);
    if (!parts) return invocation.resolver.reject(parts.error());
    std::optional<Channel> channel;
    if (auto handler = invocation.payload.find("handler"); handler != invocation.payload.end() && !handler->is_null()) {
        channel = invocation.channel_in(*handler);
        if (!channel) return invocation.resolver.reject(invocation.invalid_args("handler", "invalid channel value"));
    }
    auto library = indicator_library();
    if (!library)
        return invocation.resolver.reject("cannot make a tray icon: no indicator library can be loaded (" +
                                          library.error() + ")");

    static std::uint32_t next_tray = 1;
    auto tray = std::make_shared<Tray>();
    tray->bus = session_bus();
    tray->id = "tray-" + std::to_string(next_tray++);
    if (auto given = options->find("id"); given != options->end() && given->is_string())
        tray->id = given->get<std::string>();
    if (auto made = make_indicator(app, **library, *tray, std::move(*parts)); !made)
        return invocation.resolver.reject(made.error());
    tray->hosts = std::make_unique<HostWatch>(tray->bus.get(), std::move(channel));

    std::string id = tray->id;
    std::uint32_t rid = app.resources().add(std::move(tray));
    invocation.resolver.resolve(Json::array({rid, id}));
}

}  // namespace

Facility tray_builtin() { return Facility{.name = "tray", .commands = {{"new", create}}}; }

}  // namespace shell::facilities
