#pragma once
// What the launcher's page may call: the granted facility commands, their
// scopes, and the file-system facility's global scope.
#include <string_view>

#include "shell/logic/authority.hpp"

namespace manifest {

// The table with the HTTP scope built for these sites, each written
// "https://host" (a port may follow the host).
shell::AccessTable access_table(std::string_view publisher_site, std::string_view backup_site);

// The table for the sites this build was configured with.
shell::AccessTable access_table();

}  // namespace manifest
