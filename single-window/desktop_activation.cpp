// Turning an activation into work on the main thread.
#include "single-window/desktop.hpp"

namespace single_window {

namespace {

// Owns everything one activation needs; runs at most once on the main
// thread, and whatever it still holds goes with it, run or not.
struct ActivationTask {
    shell::App app;
    std::optional<std::string> target_label;
    std::optional<ActivationPayload> payload;
    ActivationCallback on_activation;
    bool raise_window = false;

    void run() {
        if (raise_window) {
            if (auto window = find_target_window(app, target_label)) {
                // Each request is independent: a failed one must not stop the next.
                (void)window->unminimize();
                (void)window->show();
                (void)window->set_focus();
            }
        }
        // The callback never runs without a payload.
        if (on_activation && payload) {
            auto callback = std::move(on_activation);
            auto handed = std::move(*payload);
            payload.reset();
            (*callback)(app, std::move(handed));
        } else {
            payload.reset();
            on_activation.reset();
        }
    }
};

}  // namespace

void focus_existing_window(const shell::App& app, bool raise_window, const std::optional<std::string>& target_label,
                           std::optional<ActivationPayload> payload, ActivationCallback on_activation) {
    auto task = std::make_shared<ActivationTask>(
        ActivationTask{app, target_label, std::move(payload), std::move(on_activation), raise_window});
    // A refused post (the loop is gone) drops the task unrun; the caller is
    // told nothing, and nothing is printed.
    (void)app.run_on_main_thread([task = std::move(task)] { task->run(); });
}

std::optional<shell::Window> find_target_window(const shell::App& app, const std::optional<std::string>& label) {
    if (label) {
        if (auto window = app.get_window(*label)) return window;
    }
    // "main" is not looked up twice.
    if (!label || *label != "main") {
        if (auto window = app.get_window("main")) return window;
    }
    auto all = app.windows();
    if (all.empty()) return std::nullopt;
    return std::move(all.begin()->second);
}

}  // namespace single_window
