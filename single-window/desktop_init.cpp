// The start-up decision: primary instance, duplicate launch, or failure.
#include "single-window/desktop.hpp"

namespace single_window {

std::expected<std::unique_ptr<SingleInstance>, IoError> init(shell::App& app,
                                                             [[maybe_unused]] const shell::SetupContext& context,
                                                             const Config& config, ActivationCallback on_activation) {
    const std::string name = app.package_info().name;
    const std::string pid_file = pid_file_path(name);
    // Without it every other live process counts as a primary; that errs on
    // the side of not starting a second instance.
    const std::optional<std::string> exe_path = current_exe_path();
    // Built before anything is known, so what is sent describes this launch
    // as it started.
    const ActivationPayload payload = current_activation_payload(name);

    cleanup_stale_pid_file(pid_file, exe_path);

    std::optional<std::string> target_label = config.target_label;
    const bool raise_window = config.raise_window;

    auto listener = bind_listener(name);
    if (listener) {
        // The file is written only once the name is ours; the claim is the
        // one exclusion between launches.
        if (auto written = write_primary_pid(pid_file); !written) {
            listener->reset();  // frees the name for the next launch
            return std::unexpected(written.error());
        }
        spawn_activation_listener(app, std::move(*listener), target_label, on_activation, raise_window);
        return std::make_unique<SingleInstance>(app, pid_file, name, std::move(target_label), std::move(on_activation),
                                                raise_window);
    }
    if (!listener.error().is_addr_in_use()) return std::unexpected(listener.error());

    const std::optional<std::int32_t> recorded = read_primary_pid(pid_file);
    const bool primary_alive = recorded && is_primary_process(*recorded, exe_path);
    const bool delivered = notify_primary_instance(name, payload).has_value();
    if (primary_alive || delivered) {
        print_duplicate_notice(name, recorded, config.notice_template);
        app.exit(0);
    }
    // Someone holds the name, nobody took the line, and no live primary is
    // on record: that is not a duplicate launch but a failure to start.
    return std::unexpected(listener.error());
}

}  // namespace single_window
