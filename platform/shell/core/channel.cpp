#include <charconv>

#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"

namespace shell {

namespace {

// Runs `script` in the page of webview `label`, on the main thread, behind
// everything posted before it; with the loop gone there is no page to run it in.
void run_in_page(const std::shared_ptr<AppCore>& core, const std::string& label, std::string script) {
    (void)post_to_main(core, [core, label, script = std::move(script)] {
        if (const WindowRecord* window = core->find_window(label))
            webkit_web_view_evaluate_javascript(window->webview, script.c_str(), gssize(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview_label, std::uint32_t id)
    : core_(std::move(core)), webview_label_(std::move(webview_label)), id_(id) {}

void Channel::send(const Json& message) const {
    run_in_page(core_, webview_label_,
                "window.__HALVET__ && window.__HALVET__.dispatch(" + std::to_string(id_) + ", " +
                    message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");");
}

// The page fetches the bytes by key before it hands them on, and holds back
// later messages of the channel until then, so the order stays.
void Channel::send_bytes(std::string bytes) const {
    App app(core_);
    std::uint64_t key = facilities::store_channel_data(app, webview_label_, std::move(bytes));
    run_in_page(core_, webview_label_,
                "window.__HALVET__ && window.__HALVET__.dispatchBytes(" + std::to_string(id_) + ", " +
                    std::to_string(key) + ");");
}

std::optional<Channel> Invocation::channel_in(const Json& value) const {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with(prefix)) return std::nullopt;
    std::uint32_t id = 0;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, id);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return Channel(core, webview_label, id);
}

std::expected<Channel, std::string> Invocation::channel_arg(std::string_view key) const {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    if (it == payload.end())
        return std::unexpected(invalid_args(key, "command " + command + " missing required key " + std::string(key)));
    if (auto channel = channel_in(*it)) return *channel;
    return std::unexpected(invalid_args(key, "invalid channel value"));
}

}  // namespace shell
