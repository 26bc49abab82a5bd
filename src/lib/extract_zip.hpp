#pragma once
#include <expected>
#include <string>

#include "shell/logic/beneath.hpp"

namespace halvet {

// Unpacks the zip archive at `archive_path` into `dest_dir`, entry by entry in
// central-directory order, streaming each entry through one buffer. Both
// paths come from the page: they must be absolute and lie beneath the data
// directory `root`, and everything is opened and made by the kernel beneath
// it, the entries beneath the destination's own handle. Stops at the first
// failure and returns its display text; whatever was written before that
// stays on disk.
std::expected<void, std::string> extract_zip_job(shell::DataDirectory& root, const std::string& archive_path,
                                                 const std::string& dest_dir);

}  // namespace halvet
