#pragma once
// The permission definitions of the twenty facilities the launcher knows,
// generated from each facility's command list and the naming rules that
// facilities publish their permissions by.
#include "shell/logic/authority.hpp"

namespace manifest {

shell::PermissionMap facility_permissions();

}  // namespace manifest
