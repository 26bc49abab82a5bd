#include "shell/core/builtin_facilities.hpp"

namespace shell::facilities {

std::vector<Facility> builtin_facilities() {
    std::vector<Facility> all;
    all.push_back(path_builtin());
    all.push_back(event_builtin());
    all.push_back(window_builtin());
    all.push_back(Facility{.name = "webview"});
    all.push_back(app_builtin());
    all.push_back(resources_builtin());
    all.push_back(Facility{.name = "image"});
    all.push_back(menu_builtin());
    all.push_back(tray_builtin());
    all.push_back(channel_data_builtin());
    return all;
}

}  // namespace shell::facilities
