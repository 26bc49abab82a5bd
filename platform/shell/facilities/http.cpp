#include "shell/facilities.hpp"

namespace shell::facilities {

Facility http() {
    return Facility{.name = "http"};
}

}  // namespace shell::facilities
