// updater_probe SETTINGS_JSON CA_FILE [ALLOW_DOWNGRADES]: runs the updater
// facility's check and, when something is offered, its download and install
// against this program's own file, as the launcher would against its own.
// Tests run a copy of it, so an install replaces the copy. Prints one JSON
// line: {"check": answer or {"error": text}, "install": null, "ok" or
// {"error": text}}.
#include <cstdio>
#include <iostream>

#include "../support/facility_call.hpp"
#include "shell/facilities.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: updater_probe SETTINGS_JSON CA_FILE [ALLOW_DOWNGRADES]\n", stderr);
        return 2;
    }
    auto core = std::make_shared<shell::AppCore>();
    core->manifest.package.version = *shell::parse_semver("2.0.2");
    core->manifest.config.security.trusted_ca_file = argv[2];
    shell::App app(core);
    shell::Facility updater = shell::facilities::updater();
    if (auto set_up = updater.setup(app, {"updater", nlohmann::json::parse(argv[1])}); !set_up) {
        std::cout << nlohmann::json{{"setup", set_up.error()}}.dump() << "\n";
        return 1;
    }
    auto reported = [](const test_support::Answer& answer) {
        return answer.ok() ? answer.value() : nlohmann::json{{"error", answer.error()}};
    };
    nlohmann::json check_args = nlohmann::json::object();
    if (argc > 3) check_args["allowDowngrades"] = std::string(argv[3]) == "true";
    auto checked = test_support::call(app, updater, {.command = "check", .payload = check_args});
    nlohmann::json out = {{"check", reported(checked)}, {"install", nullptr}};
    if (checked.ok() && checked.value().is_object()) {
        auto installed = test_support::call(
            app, updater,
            {.command = "download_and_install",
             .payload = {{"rid", checked.value()["rid"]}, {"onEvent", "__CHANNEL__:1"}}});
        out["install"] = installed.ok() ? nlohmann::json("ok") : reported(installed);
    }
    std::cout << out.dump() << "\n";
    return 0;
}
