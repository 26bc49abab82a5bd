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

[[nodiscard]] Facility single_instance(SecondLaunchCallback on_second_launch);
[[nodiscard]] Facility updater();
[[nodiscard]] Facility process();
[[nodiscard]] Facility fs();
[[nodiscard]] Facility dialog();
[[nodiscard]] Facility http();
[[nodiscard]] Facility shell();
[[nodiscard]] Facility notification();
[[nodiscard]] Facility cli();
[[nodiscard]] Facility os();

}  // namespace shell::facilities
