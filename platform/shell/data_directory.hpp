#pragma once
// The application data directory as the running application resolves paths
// beneath it: the facilities and the launcher's own commands share one
// handle, opened once the directory exists.
#include <memory>

#include "shell/app.hpp"
#include "shell/logic/beneath.hpp"

namespace shell {

// The running application's data directory (App::app_data_dir), one for all
// who resolve beneath it. Any thread may call it, the blocking pool's too:
// the managed state keeps the first of two racing makers, and its name is set
// once, under a once flag that every caller passes, so none sees it unnamed.
[[nodiscard]] std::shared_ptr<DataDirectory> data_directory(App& app);

}  // namespace shell
