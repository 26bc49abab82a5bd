/*
 * Declares the "notification" facility by its name alone, leaving every other field at its
 * default.
 */
#include "shell/facilities.hpp"

namespace shell::facilities {

Facility notification() { return Facility{.name = "notification"}; }

}  // namespace shell::facilities
