// A small program that registers the guard with the shell's builder the way
// start-up does, for tests that need real primary and later launches.
//
// Environment:
//   GUARD_PROBE_NAME      product name (required; tests make it unique)
//   GUARD_PROBE_SLEEP     set: only sleep, as a live process of this program
//   GUARD_PROBE_LOG       set: activations are appended to this file, one
//                         line each: "<main|other> <payload line>"
//   GUARD_PROBE_MARKER    set: the facility registered after the guard
//                         creates this file when it is set up
// The manifest declares no window, so a primary just runs its loop until
// it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app.hpp"
#include "single-window/single_window.hpp"

int main() {
    if (std::getenv("GUARD_PROBE_SLEEP")) {
        for (;;) ::pause();
    }
    const char* name = std::getenv("GUARD_PROBE_NAME");
    if (!name) return 2;

    single_window::Config config{};
    if (const char* log = std::getenv("GUARD_PROBE_LOG")) {
        const std::string path = log;
        config.on_activation = std::make_shared<single_window::ActivationFn>(
            [path](shell::App, single_window::ActivationPayload payload) {
                std::string line = ::gettid() == ::getpid() ? "main " : "other ";
                line += single_window::encode_activation_payload(payload).value_or("?") + "\n";
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                (void)!::write(fd, line.data(), line.size());
                ::close(fd);
            });
    }

    shell::Facility after = *shell::make_facility("after-guard");
    after.setup = [](shell::App&, shell::SetupContext) -> std::expected<void, std::string> {
        if (const char* marker = std::getenv("GUARD_PROBE_MARKER")) ::close(::open(marker, O_WRONLY | O_CREAT, 0644));
        return {};
    };

    shell::Manifest manifest;
    manifest.package.name = name;
    manifest.config.product_name = name;
    manifest.config.windows.clear();

    shell::Builder builder;
    builder.facility(single_window::init_with(std::move(config))).facility(std::move(after));
    const auto ran = std::move(builder).run(std::move(manifest));
    std::fprintf(stderr, "error while running vesko application: %s\n",
                 ran ? "the event loop ended" : ran.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}
