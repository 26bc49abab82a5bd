// "os": the system's names, placed in the page when it loads. The page reads
// them without a command, so the facility answers none.
#include "shell/core/bridge_script.hpp"
#include "shell/facilities.hpp"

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

const std::string_view kOsPageScript = R"JS((function () {
  const shell = window.__HALVET__;
  if (!shell || shell.os) return;
  Object.defineProperty(shell, "os", {
    value: Object.freeze({ platform: "linux", arch: ")JS" HALVET_ARCH R"JS(", family: "unix", eol: "\n" }),
    enumerable: true,
  });
})();
)JS";

Facility os() { return Facility{.name = "os"}; }

}  // namespace shell::facilities
