#pragma once
// The shell's page scripts, written as JavaScript under page_scripts/ and
// built into the program (page_scripts.S). Each window's pages get, at
// document start: the bridge, the drag region, then the page scripts of the
// facilities that carry one (Facility::page_script).
#include <cstddef>
#include <string_view>

extern "C" const char halvet_bridge_script[];
extern "C" const char halvet_bridge_script_end[];
extern "C" const char halvet_drag_region_script[];
extern "C" const char halvet_drag_region_script_end[];
extern "C" const char halvet_os_script[];
extern "C" const char halvet_os_script_end[];

namespace shell {

// `window.__HALVET__`: calls, callbacks and channels, with a marker where the
// run's proof goes (page_scripts/bridge.js).
inline std::string_view bridge_script() {
    return {halvet_bridge_script, std::size_t(halvet_bridge_script_end - halvet_bridge_script)};
}

// Elements that move the window (page_scripts/drag_region.js).
inline std::string_view drag_region_script() {
    return {halvet_drag_region_script, std::size_t(halvet_drag_region_script_end - halvet_drag_region_script)};
}

// The "os" facility's values, with a marker where the architecture goes
// (page_scripts/os.js).
inline std::string_view os_script_template() {
    return {halvet_os_script, std::size_t(halvet_os_script_end - halvet_os_script)};
}

}  // namespace shell
