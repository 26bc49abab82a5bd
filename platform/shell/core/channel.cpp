#include <charconv>
#include <functional>
#include <memory>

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

// Calls its function once, when the last holder lets go: after the page
// ran the script, or when the task or the script's run was dropped unrun.
class OnRelease {
public:
    explicit OnRelease(std::function<void()> ran) : ran_(std::move(ran)) {}
    OnRelease(const OnRelease&) = delete;
    OnRelease& operator=(const OnRelease&) = delete;
    ~OnRelease() {
        if (ran_) ran_();
    }

private:
    std::function<void()> ran_;
};

void script_ran(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<OnRelease>> held(static_cast<std::shared_ptr<OnRelease>*>(data));
    GError* error = nullptr;
    // Its value is undefined, and a failure (the page gone or changed) tells
    // the sender no more than success: the script will not run again.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
}

}  // namespace

void ChannelBatch::add(const Json& message) {
    if (!text_.empty()) text_ += ',';
    text_ += message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview_label, std::uint32_t id)
    : core_(std::move(core)), webview_label_(std::move(webview_label)), id_(id) {}

void Channel::send(const Json& message) const {
    run_in_page(core_, webview_label_,
                "window.__HALVET__ && window.__HALVET__.dispatch(" + std::to_string(id_) + ", " +
                    message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");");
}

void Channel::send_batch(ChannelBatch batch, std::function<void()> ran) const {
    std::string prefix = "window.__HALVET__ && window.__HALVET__.dispatchBatch(" + std::to_string(id_) + ", [";
    std::string script;
    script.reserve(prefix.size() + batch.text_.size() + 3);
    script.append(prefix).append(batch.text_).append("]);");
    batch.text_ = {};
    auto release = std::make_shared<OnRelease>(std::move(ran));
    (void)post_to_main(core_, [core = core_, label = webview_label_, script = std::move(script), release] {
        if (const WindowRecord* window = core->find_window(label))
            webkit_web_view_evaluate_javascript(window->webview, script.c_str(), gssize(script.size()), nullptr,
                                                nullptr, nullptr, script_ran, new std::shared_ptr<OnRelease>(release));
    });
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
