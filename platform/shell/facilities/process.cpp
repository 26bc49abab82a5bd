#include "shell/facilities.hpp"

namespace shell::facilities {

Facility process() {
    return Facility{.name = "process"};
}

}  // namespace shell::facilities
