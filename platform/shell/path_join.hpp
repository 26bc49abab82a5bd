#pragma once
// Joining path texts, for the path facility. The bridge script answers
// joins in the page by the same rule (joinPaths in bridge_script.hpp); the
// page-side tests hold the two to the same answers.
#include <string>
#include <vector>

namespace shell {

// Joins the parts with "/" and normalises the result lexically, as the
// page's own path joining does: empty parts vanish, "." goes, ".." takes
// back the part before it. A later absolute part does not restart the path,
// so a name from outside never leaves the base it is joined to by itself.
inline std::string join_paths(const std::vector<std::string>& parts) {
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

}  // namespace shell
