#pragma once
#include <expected>
#include <string>

namespace halvet {

// Unpacks the zip archive at `archive_path` into `dest_dir`, entry by entry in
// central-directory order, streaming each entry through an 8 KiB buffer.
// Stops at the first failure and returns its display text; whatever was
// written before that stays on disk.
std::expected<void, std::string> extract_zip_job(const std::string& archive_path, const std::string& dest_dir);

}  // namespace halvet
