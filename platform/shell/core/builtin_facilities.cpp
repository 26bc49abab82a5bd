/*
 * Keeps the shell's one table of facilities and builds facilities from it. Each entry gives a
 * name, whether every application gets it, and a maker. A null maker gives a facility with only
 * its name. The built-in list and the by-name makers both read this table, so its order is the
 * set-up order.
 */
#include "shell/core/builtin_facilities.hpp"

#include <stdexcept>

#include "shell/facilities.hpp"

namespace shell::facilities {

namespace {

// A facility that offers no command yet (FacilityEntry).
constexpr Facility (*kPlaceholder)() = nullptr;

// Built-in entries are set up in the order they appear here; entries marked false are listed by
// shell_facilities but left out of builtin_facilities.
constexpr FacilityEntry kFacilities[] = {
    {"path", true, path_builtin},
    {"event", true, event_builtin},
    {"window", true, window_builtin},
    {"webview", true, kPlaceholder},
    {"app", true, app_builtin},
    {"resources", true, resources_builtin},
    {"image", true, kPlaceholder},
    {"menu", true, menu_builtin},
    {"tray", true, tray_builtin},
    {"__halvet", true, channel_data_builtin},
    // Made here without a callback for later launches; an application passes
    // its own (facilities.hpp).
    {"single-instance", false,
     [] { return single_instance([](App&, const std::vector<std::string>&, const std::string&) {}); }},
    {"updater", false, updater},
    {"process", false, process},
    {"fs", false, fs},
    {"dialog", false, dialog},
    {"http", false, http},
    {"shell", false, shell},
    {"notification", false, kPlaceholder},
    {"cli", false, kPlaceholder},
    {"os", false, os},
};

Facility made(std::string_view name) {
    for (const auto& entry : kFacilities)
        if (entry.name == name) return build_facility(entry);
    // Only a name missing from this table reaches here.
    throw std::logic_error("no facility " + std::string(name) + " in the shell's table");
}

}  // namespace

std::span<const FacilityEntry> shell_facilities() { return kFacilities; }

Facility build_facility(const FacilityEntry& entry) {
    // For a placeholder such as "cli", only .name is set, so the facility offers no command.
    return entry.make ? entry.make() : Facility{.name = std::string(entry.name)};
}

std::vector<Facility> builtin_facilities() {
    std::vector<Facility> all;
    for (const auto& entry : kFacilities)
        if (entry.built_in) all.push_back(build_facility(entry));
    return all;
}

// Both entries are placeholders, so each returns a facility with only its name.
Facility notification() { return made("notification"); }
Facility cli() { return made("cli"); }

}  // namespace shell::facilities
