// "__halvet": byte messages on callback channels. The native side stores
// the bytes and tells the page a key; the page fetches them once, as a raw
// reply, so bytes never travel inside a script.
#include <mutex>

#include "shell/core/builtin_facilities.hpp"

namespace shell::facilities {

namespace {

struct Pending {
    std::string webview_label;
    std::string bytes;
};

struct ChannelData {
    std::mutex mutex;
    std::uint64_t next_key = 1;
    std::map<std::uint64_t, Pending> pending;
};

ChannelData& channel_data(App& app) { return *app.state_or_make<ChannelData>(); }

void fetch_channel_data(App& app, Invocation& invocation) {
    auto key = invocation.payload.find("key");
    if (key == invocation.payload.end() || !key->is_number_unsigned())
        return invocation.resolver.reject(invocation.invalid_args("key", "expected a channel data key"));
    ChannelData& data = channel_data(app);
    std::unique_lock lock(data.mutex);
    auto found = data.pending.find(key->get<std::uint64_t>());
    // Only the page the data was sent to may take it.
    if (found == data.pending.end() || found->second.webview_label != invocation.webview_label)
        return invocation.resolver.reject("no channel data under key " + key->dump());
    std::string bytes = std::move(found->second.bytes);
    data.pending.erase(found);
    lock.unlock();
    invocation.resolver.resolve_bytes(std::move(bytes));
}

}  // namespace

std::uint64_t store_channel_data(App& app, std::string webview_label, std::string bytes) {
    ChannelData& data = channel_data(app);
    std::lock_guard lock(data.mutex);
    std::uint64_t key = data.next_key++;
    data.pending.emplace(key, Pending{std::move(webview_label), std::move(bytes)});
    return key;
}

void forget_channel_data(App& app, std::string_view webview_label) {
    ChannelData& data = channel_data(app);
    std::lock_guard lock(data.mutex);
    std::erase_if(data.pending,
                  [webview_label](const auto& entry) { return entry.second.webview_label == webview_label; });
}

Facility channel_data_builtin() {
    return Facility{.name = "__halvet", .commands = {{"fetch_channel_data", fetch_channel_data}}};
}

}  // namespace shell::facilities
