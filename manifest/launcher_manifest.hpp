#pragma once
#include "shell/manifest.hpp"

namespace manifest {

// The launcher's application manifest: identity, the window "main", the
// facility settings, the window icon and the interface files. Built once, on
// the start-up thread that owns an 8 MiB stack.
shell::Manifest build(shell::AssetSource assets);

// The interface files compiled into the program.
shell::AssetSource embedded_assets();

// The default window icon: 32 x 32 opaque RGBA pixels in program data.
shell::Icon default_window_icon();

}  // namespace manifest
