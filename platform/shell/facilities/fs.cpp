#include "shell/facilities.hpp"

namespace shell::facilities {

Facility fs() {
    return Facility{.name = "fs"};
}

}  // namespace shell::facilities
