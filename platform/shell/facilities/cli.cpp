/*
 * Makes the "cli" facility, which names no commands of its own.
 */
#include "shell/facilities.hpp"

namespace shell::facilities {

Facility cli() { return Facility{.name = "cli"}; }

}  // namespace shell::facilities
