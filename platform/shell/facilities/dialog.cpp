#include "shell/facilities.hpp"

namespace shell::facilities {

Facility dialog() {
    return Facility{.name = "dialog"};
}

}  // namespace shell::facilities
