// "os": the system's names, placed in the page when it loads
// (page_scripts/os.js). The page reads them without a command, so the
// facility answers none.
#include "shell/facilities.hpp"
#include "shell/page_scripts/page_scripts.hpp"

#if !defined(__linux__)
#error "the launcher is built for Linux"
#endif

// The architecture the program was built for, named as the publisher's
// platform keys name it.
#if defined(__x86_64__)
#define HALVET_ARCH "x86_64"
#elif defined(__aarch64__)
#define HALVET_ARCH "aarch64"
#elif defined(__i386__)
#define HALVET_ARCH "x86"
#elif defined(__arm__)
#define HALVET_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define HALVET_ARCH "riscv64"
#else
#error "unknown architecture"
#endif

namespace shell::facilities {

Facility os() {
    std::string script(os_script_template());
    constexpr std::string_view marker = "@ARCH@";
    script.replace(script.find(marker), marker.size(), HALVET_ARCH);
    return Facility{.name = "os", .page_script = std::move(script)};
}

}  // namespace shell::facilities
