#include "single-window/single_window.hpp"

#include <unistd.h>

#include <cstdio>
#include <typeinfo>

#include "single-window/desktop.hpp"
#include "single-window/error.hpp"

namespace single_window {

namespace {

ActivationCallback accepted_callback(const std::any& value) {
    // Only exactly this type counts; a callable of any other type, however
    // compatible its signature, is treated as absent without a word.
    if (value.has_value() && value.type() == typeid(ActivationCallback))
        return std::any_cast<const ActivationCallback&>(value);
    return nullptr;
}

struct SetupState {
    Config config;
    ActivationCallback on_activation;
};

}  // namespace

shell::Facility init_with(Config config) {
    ActivationCallback on_activation = accepted_callback(config.on_activation);

    auto made = shell::make_facility("single-window");
    if (!made) {
        // Only the shell's own facility names are refused, and this is not one.
        const std::string line = "valid plugin: " + made.error() + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(101);
    }
    shell::Facility facility = std::move(*made);

    // The hook runs once; it takes the configuration out so that nothing is
    // held afterwards.
    auto held = std::make_shared<std::optional<SetupState>>(SetupState{std::move(config), std::move(on_activation)});
    facility.setup = [held](shell::App& app, const shell::SetupContext& context) -> std::expected<void, std::string> {
        if (!held->has_value()) return {};
        SetupState state = std::move(**held);
        held->reset();

        ActivationCallback reference = state.on_activation;
        auto decided = init(app, context, state.config, std::move(reference));
        if (!decided) return std::unexpected(Error{decided.error()}.display());
        (void)app.manage<SingleInstance>(std::shared_ptr<SingleInstance>(std::move(*decided)));
        return {};
    };

    // In this system the ready event comes once per run, when the loop
    // starts; only a further activation would reach the code below.
    auto first_ready_seen = std::make_shared<bool>(false);
    facility.on_event = [first_ready_seen](shell::App& app, const shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::Ready) return;
        if (!*first_ready_seen) {
            *first_ready_seen = true;
            return;
        }
        const auto state = app.state<SingleInstance>();
        if (!state) return;
        focus_existing_window(state->app, state->raise_window, state->target_label,
                              remote_activation_payload(state->process_name), state->on_activation);
    };
    return facility;
}

}  // namespace single_window
