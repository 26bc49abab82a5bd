// Whether a recorded process id names a running instance of this program.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "single-window/desktop.hpp"

namespace single_window {

namespace {

// Components as the path comparison sees them: a leading "/" is the root,
// "." only counts at the start of a relative path, ".." stays as it is.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (path.starts_with('/')) {
        out.push_back("/");
    } else if (path == "." || path.starts_with("./")) {
        out.push_back(".");
        i = 1;
    }
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = end + 1;
    }
    return out;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Looks the id up among the numbered entries of /proc. Thread ids answer to
// /proc/<tid> too but are not listed, so a plain stat would count them.
bool process_listed(std::int32_t id) {
    if (id <= 0) return false;
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        std::int64_t value = 0;
        const char* p = entry->d_name;
        if (*p == '\0') continue;
        for (; *p >= '0' && *p <= '9' && value <= INT32_MAX; ++p) value = value * 10 + (*p - '0');
        if (*p == '\0' && value == id) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

std::optional<std::string_view> path_file_name(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty()) return std::nullopt;
    const std::string_view last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<std::string> current_exe_path() { return read_link("/proc/self/exe"); }

bool is_primary_process(std::int32_t id, const std::optional<std::string>& exe_path) {
    if (id == static_cast<std::int32_t>(::getpid())) return false;
    if (!process_listed(id)) return false;
    if (!exe_path) return true;
    // Another user's process or a kernel thread hides its executable; such a
    // process is given the benefit of the doubt.
    const auto other = read_link("/proc/" + std::to_string(id) + "/exe");
    if (!other) return true;
    if (paths_equal(*exe_path, *other)) return true;
    const auto mine_resolved = canonical(*exe_path);
    const auto other_resolved = canonical(*other);
    if (mine_resolved && other_resolved && paths_equal(*mine_resolved, *other_resolved)) return true;
    const auto mine_name = path_file_name(*exe_path);
    const auto other_name = path_file_name(*other);
    if (!mine_name && !other_name) return true;
    return mine_name && other_name && *mine_name == *other_name;
}

}  // namespace single_window
