#include "shell/facilities.hpp"

namespace shell::facilities {

Facility shell() {
    return Facility{.name = "shell"};
}

}  // namespace shell::facilities
