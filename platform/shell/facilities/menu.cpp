// "menu": menus that the page builds for the tray. Each item reports its
// choice through the page's channel for it; the menu's own channel hears of
// every choice too.
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"

namespace shell {

// Drops the widget only when one was set; create sets it with g_object_ref_sink, so destroying and
// then unreferencing releases the reference the Menu holds.
Menu::~Menu() {
    if (!widget) return;
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

}  // namespace shell

namespace shell::facilities {

namespace {

// Data for one item's activate handler: the id it reports and the channels it reports to, either
// of which may be absent.
struct Choice {
    std::string id;
    std::optional<Channel> item;
    std::optional<Channel> menu;
};

// The item's channel gets the bare id string, while the menu's channel gets an object such as
// {"id": "item-2"}.
void on_activate(GtkMenuItem*, gpointer data) {
    const auto* choice = static_cast<const Choice*>(data);
    if (choice->item) choice->item->send(choice->id);
    if (choice->menu) choice->menu->send(Json{{"id", choice->id}});
}

// Plain text items: {id, text, enabled?, handler?}.
std::expected<GtkWidget*, std::string> make_item(const Invocation& invocation, const Json& item,
                                                 const std::optional<Channel>& menu_channel, std::size_t index) {
    std::string where = "item " + std::to_string(index);
    if (!item.is_object()) return std::unexpected(invocation.invalid_args("options", where + " is not an object"));
    auto text = item.find("text");
    if (text == item.end() || !text->is_string())
        return std::unexpected(invocation.invalid_args("options", where + " has no text"));
    // The default id comes from the item's position, so the third item gets "item-2". A non-string
    // id is ignored rather than rejected, and duplicate ids are not checked.
    std::string id = "item-" + std::to_string(index);
    if (auto given = item.find("id"); given != item.end() && given->is_string()) id = given->get<std::string>();
    std::optional<Channel> channel;
    // An absent or null handler leaves the item without a channel; any other value must resolve to
    // a channel.
    if (auto handler = item.find("handler"); handler != item.end() && !handler->is_null()) {
        channel = invocation.channel_in(*handler);
        if (!channel) return std::unexpected(invocation.invalid_args("options", where + " has an invalid handler"));
    }
    bool enabled = true;
    // A missing or non-boolean "enabled" leaves the item enabled.
    if (auto given = item.find("enabled"); given != item.end() && given->is_boolean()) enabled = given->get<bool>();

    // The text is shown as it is: no mnemonic, no markup.
    GtkWidget* widget = gtk_menu_item_new_with_label(text->get<std::string>().c_str());
    gtk_widget_set_sensitive(widget, enabled);
    // The heap Choice belongs to the signal connection, and its destroy notify deletes it when the
    // handler goes away with the widget.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate), new Choice{id, channel, menu_channel},
        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
    return widget;
}

void create(App& app, Invocation& invocation) {
    auto kind = invocation.payload.find("kind");
    // An absent or null kind counts as "Menu".
    if (kind != invocation.payload.end() && !kind->is_null() && *kind != "Menu")
        return invocation.resolver.reject(invocation.invalid_args("kind", "only \"Menu\" is supported"));
    std::optional<Channel> menu_channel;
    if (auto handler = invocation.payload.find("handler"); handler != invocation.payload.end() && !handler->is_null()) {
        menu_channel = invocation.channel_in(*handler);
        if (!menu_channel)
            return invocation.resolver.reject(invocation.invalid_args("handler", "invalid channel value"));
    }
    auto options_arg = invocation.map_arg("options");
    if (!options_arg) return invocation.resolver.reject(options_arg.error());
    const Json& options = *options_arg;
    // Missing items give an empty menu.
    Json items = options.value("items", Json::array());
    if (!items.is_array())
        return invocation.resolver.reject(invocation.invalid_args("options", "items must be a list"));

    // The counter is shared by every call and advances even when an id is given or the menu is
    // later rejected.
    static std::uint32_t next_menu = 1;
    auto menu = std::make_shared<Menu>();
    menu->id = "menu-" + std::to_string(next_menu++);
    if (auto given = options.find("id"); given != options.end() && given->is_string())
        menu->id = given->get<std::string>();
    menu->widget = gtk_menu_new();
    g_object_ref_sink(menu->widget);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = make_item(invocation, items[i], menu_channel, i);
        // make_item checks every field before it builds a widget, so a failing item leaves nothing
        // behind.
        if (!item) return invocation.resolver.reject(item.error());  // the menu goes with its items
        gtk_menu_shell_append(GTK_MENU_SHELL(menu->widget), *item);
    }
    gtk_widget_show_all(menu->widget);
    // The id is copied first because the menu is moved into the resources.
    std::string id = menu->id;
    std::uint32_t rid = app.resources().add(std::move(menu));
    invocation.resolver.resolve(Json::array({rid, id}));
}

}  // namespace

// Exposes create as the facility's only command, "new".
Facility menu_builtin() { return Facility{.name = "menu", .commands = {{"new", create}}}; }

}  // namespace shell::facilities
