// "event": page listeners of the shell's events, and the window close
// request that a listener takes over. Listeners live on the main thread.
#include <algorithm>

#include "shell/core/builtin_facilities.hpp"

namespace shell::facilities {

namespace {

struct Listener {
    std::uint32_t id;
    std::string event;
    // Which window's events the listener hears; an empty label hears all.
    std::string target_label;
    std::string webview_label;  // the page that listens
    Channel handler;
};

struct Listeners {
    std::uint32_t next_id = 1;
    std::vector<Listener> all;
};

Listeners& listeners(App& app) { return *app.state_or_make<Listeners>(); }

// Event names keep to letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// The page's handler: a channel, or the bare id of a page callback.
std::expected<Channel, std::string> handler_arg(const Invocation& invocation) {
    auto it = invocation.payload.find("handler");
    if (it != invocation.payload.end() && it->is_number_unsigned())
        return Channel(invocation.core, invocation.webview_label, it->get<std::uint32_t>());
    return invocation.channel_arg("handler");
}

void listen(App& app, Invocation& invocation) {
    auto event = invocation.string_arg("event");
    if (!event) return invocation.resolver.reject(event.error());
    if (!valid_event_name(*event))
        return invocation.resolver.reject(invocation.invalid_args("event", "invalid event name: " + *event));
    auto handler = handler_arg(invocation);
    if (!handler) return invocation.resolver.reject(handler.error());

    // {kind: "Any"} or no target hears every window; the other kinds name a
    // window (or its webview) by label.
    std::string target_label;
    if (auto target = invocation.payload.find("target"); target != invocation.payload.end() && !target->is_null()) {
        if (!target->is_object() || !target->contains("kind") || !(*target)["kind"].is_string())
            return invocation.resolver.reject(invocation.invalid_args("target", "expected an object with `kind`"));
        if ((*target)["kind"] != "Any") {
            auto label = target->find("label");
            if (label == target->end() || !label->is_string() || label->get_ref<const std::string&>().empty())
                return invocation.resolver.reject(invocation.invalid_args("target", "expected a `label`"));
            target_label = label->get<std::string>();
        }
    }

    Listeners& all = listeners(app);
    std::uint32_t id = all.next_id++;
    all.all.push_back(
        Listener{id, std::move(*event), std::move(target_label), invocation.webview_label, std::move(*handler)});
    invocation.resolver.resolve(id);
}

void unlisten(App& app, Invocation& invocation) {
    auto event = invocation.string_arg("event");
    if (!event) return invocation.resolver.reject(event.error());
    auto id = invocation.payload.find("eventId");
    if (id == invocation.payload.end() || !id->is_number_unsigned())
        return invocation.resolver.reject(invocation.invalid_args("eventId", "expected a listener id"));
    // An id that no longer listens is already where the page wants it.
    std::erase_if(listeners(app).all, [&](const Listener& listener) {
        return listener.id == id->get<std::uint32_t>() && listener.event == *event;
    });
    invocation.resolver.resolve(nullptr);
}

}  // namespace

bool deliver_close_request(App& app, std::string_view label) {
    bool heard = false;
    for (const Listener& listener : listeners(app).all) {
        if (listener.event != kCloseRequestedEvent) continue;
        if (!listener.target_label.empty() && listener.target_label != label) continue;
        listener.handler.send(Json{{"event", kCloseRequestedEvent}, {"id", listener.id}, {"payload", nullptr}});
        heard = true;
    }
    return heard;
}

void forget_page_listeners(App& app, std::string_view label) {
    std::erase_if(listeners(app).all, [label](const Listener& listener) { return listener.webview_label == label; });
}

Facility event_builtin() {
    return Facility{
        .name = "event",
        .commands = {{"listen", listen}, {"unlisten", unlisten}},
    };
}

}  // namespace shell::facilities
