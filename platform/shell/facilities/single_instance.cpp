#include "shell/facilities.hpp"

namespace shell::facilities {

Facility single_instance(SecondLaunchCallback on_second_launch) {
    Facility facility{.name = "single-instance"};
    facility.setup = [callback = std::move(on_second_launch)](App&, SetupContext) -> std::expected<void, std::string> {
        (void)callback;
        return {};
    };
    return facility;
}

}  // namespace shell::facilities
