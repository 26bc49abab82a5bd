#pragma once
// The shell's facilities that an application registers, one file each under
// facilities/. Each returns a facility ready to hand to Builder::facility().
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::facilities {

// Called in the running instance when a later launch on the same session bus
// reaches it: the later launch's arguments and working directory.
using SecondLaunchCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

Facility single_instance(SecondLaunchCallback on_second_launch);
Facility updater();
Facility process();
Facility fs();
Facility dialog();
Facility http();
Facility shell();
Facility notification();
Facility cli();
Facility os();

}  // namespace shell::facilities
