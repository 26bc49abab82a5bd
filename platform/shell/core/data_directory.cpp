/*
 * Finds the application's data directory and records it on the app's shared DataDirectory state.
 */
#include "shell/data_directory.hpp"

#include <cstdlib>

#include "shell/core/core.hpp"

namespace shell {

std::filesystem::path App::app_data_dir() const {
    std::filesystem::path base;
    // XDG_DATA_HOME counts only when non-empty and absolute; otherwise HOME=/home/u gives
    // /home/u/.local/share/<identifier>, and with neither set the result is just the relative
    // identifier.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    return base / core_->manifest.config.identifier;
}

std::shared_ptr<DataDirectory> data_directory(App& app) {
    auto root = app.state_or_make<DataDirectory>();
    name_data_directory(*root, app.app_data_dir());
    return root;
}

}  // namespace shell
