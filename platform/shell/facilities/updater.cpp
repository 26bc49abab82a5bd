#include "shell/facilities.hpp"

namespace shell::facilities {

Facility updater() {
    return Facility{.name = "updater"};
}

}  // namespace shell::facilities
