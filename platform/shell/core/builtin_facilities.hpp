#pragma once
// The shell's own facilities, one file each under facilities/, and the few
// hooks through which the window code reaches them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "shell/app.hpp"

namespace shell {

// An image that the page holds by resource id: 32-bit RGBA pixels, rows top
// to bottom.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// A menu that the page made, held by resource id. Its GTK widget lives on
// the main thread, where the page's requests and the resource table's
// releases arrive.
struct Menu {
    std::string id;
    GtkWidget* widget = nullptr;  // a GtkMenu; this record holds one reference
    Menu() = default;
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu();
};

// The event that a window's close request raises. While the page listens to
// it for that window, the shell leaves the window open and the page decides.
inline constexpr std::string_view kCloseRequestedEvent = "halvet://close-requested";

}  // namespace shell

namespace shell::facilities {

[[nodiscard]] Facility path_builtin();
[[nodiscard]] Facility event_builtin();
[[nodiscard]] Facility window_builtin();
[[nodiscard]] Facility app_builtin();
[[nodiscard]] Facility resources_builtin();
[[nodiscard]] Facility menu_builtin();
[[nodiscard]] Facility tray_builtin();
// "__halvet": the data of byte messages on callback channels.
[[nodiscard]] Facility channel_data_builtin();

// Every facility of the shell, in one table: those that every application
// gets (built in: set up first, in table order, their names reserved) and
// those that an application registers itself (facilities.hpp). An entry
// without a maker is a placeholder: a facility that offers no command yet,
// though the access table grants some (they answer "Command ... not found").
struct FacilityEntry {
    std::string_view name;
    bool built_in;
    Facility (*make)();
};
[[nodiscard]] std::span<const FacilityEntry> shell_facilities();
// The facility of a table entry, as its maker or as a placeholder makes it.
[[nodiscard]] Facility build_facility(const FacilityEntry& entry);

// The built-in facilities in set-up order.
[[nodiscard]] std::vector<Facility> builtin_facilities();

// Delivers the close request of window `label` to the page's listeners.
// True when one listens, and the window must then stay open. Main thread.
[[nodiscard]] bool deliver_close_request(App& app, std::string_view label);

// What the page in webview `label` held in the shell when that page goes
// away (reload or navigation): its event listeners, and channel data it did
// not fetch. Main thread.
void forget_page_listeners(App& app, std::string_view label);
void forget_channel_data(App& app, std::string_view label);

// Keeps the bytes of a channel message for the page in webview `label` until
// it fetches them, once; returns the key it fetches them by. Any thread.
std::uint64_t store_channel_data(App& app, std::string webview_label, std::string bytes);

}  // namespace shell::facilities
