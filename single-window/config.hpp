#pragma once
// The guard's configuration, filled by start-up and handed to `init_with`.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "single-window/models.hpp"

namespace single_window {

// The one callable type `init_with` accepts in `on_activation`. The shared
// pointer's count is atomic, so references travel between the listener
// thread and the main thread; the callable itself runs on the main thread.
using ActivationFn = std::function<void(shell::App, ActivationPayload)>;
using ActivationCallback = std::shared_ptr<ActivationFn>;

struct Config {
    // Replaces the built-in duplicate-launch notice; "{{proc}}" and "{{pid}}"
    // are filled in.
    std::optional<std::string> notice_template;
    // Window an activation brings forward (falls back to "main").
    std::optional<std::string> target_label;
    // Empty, or any value; only an ActivationCallback counts, anything else
    // is treated as absent.
    std::any on_activation;
    // Whether an activation un-minimises, shows and focuses the window.
    bool raise_window;
};

}  // namespace single_window
