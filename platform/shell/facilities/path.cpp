// "path": the application data directory and joining path texts. Pure text
// work: a join runs on whichever thread receives it, and the page process
// answers most joins itself (page_lane/wire.hpp).
#include <string>
#include <vector>

#include "shell/builtin_facilities.hpp"
#include "shell/path_join.hpp"

namespace shell::facilities {

namespace {

// The one base directory the launcher resolves: the per-user application
// data directory.
constexpr int kAppDataDirectory = 14;

void resolve_directory(App& app, Invocation& invocation) {
    auto directory = invocation.payload.is_object() ? invocation.payload.find("directory") : invocation.payload.end();
    if (directory == invocation.payload.end() || !directory->is_number_integer())
        return invocation.resolver.reject(invocation.invalid_args("directory", "expected a base directory number"));
    if (directory->get<long long>() != kAppDataDirectory)
        return invocation.resolver.reject("unsupported base directory: " + directory->dump());
    invocation.resolver.resolve(app.app_data_dir().string());
}

void join(App&, Invocation& invocation) {
    auto paths = invocation.payload.is_object() ? invocation.payload.find("paths") : invocation.payload.end();
    std::vector<std::string> parts;
    bool valid = paths != invocation.payload.end() && paths->is_array();
    if (valid)
        for (const auto& part : *paths) {
            if (!part.is_string()) {
                valid = false;
                break;
            }
            parts.push_back(part.get<std::string>());
        }
    if (!valid) return invocation.resolver.reject(invocation.invalid_args("paths", "expected a list of strings"));
    invocation.resolver.resolve(join_paths(parts));
}

}  // namespace

Facility path_builtin() {
    return Facility{
        .name = "path",
        .commands = {{"resolve_directory", resolve_directory}, {"join", join}},
        .run_anywhere = {"join"},
    };
}

}  // namespace shell::facilities
