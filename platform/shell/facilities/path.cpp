// "path": the application data directory and joining path texts. Pure text
// work: a join runs on whichever thread receives it, and the bridge script
// answers most joins in the page itself, by the same rule (joinPaths in
// page_scripts/bridge.js; tests/shared/path_join_cases.json holds the cases
// that both, and the interface's fake bridge, must answer alike).
#include <string>
#include <vector>

#include "shell/core/builtin_facilities.hpp"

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

// Joins the parts with "/" and normalises the result lexically, as the
// page's own path joining does: empty parts vanish, "." goes, ".." takes
// back the part before it. A later absolute part does not restart the path,
// so a name from outside never leaves the base it is joined to by itself.
std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    if (joined.empty()) return ".";
    bool absolute = joined.front() == '/';
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string segment = joined.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == ".." && !kept.empty() && kept.back() != "..") kept.pop_back();
        else if (segment == ".." && absolute) continue;  // nothing above the root
        else kept.push_back(std::move(segment));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
    return out.empty() ? "." : out;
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
        .commands = {{"resolve_directory", resolve_directory}, {"join", {join, Runs::OnReadingThread}}},
    };
}

}  // namespace shell::facilities
