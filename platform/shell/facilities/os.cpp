#include "shell/facilities.hpp"

namespace shell::facilities {

Facility os() {
    return Facility{.name = "os"};
}

}  // namespace shell::facilities
