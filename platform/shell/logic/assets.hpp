#pragma once
// How the shell answers the window's requests for its application pages from
// the asset source. Free of GTK and WebKit, so that it runs on any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/manifest.hpp"

namespace shell {

struct AssetResponse {
    int status = 200;
    std::string content_type;  // sent as the "Content-Type" header
    std::string body;
    // Every other header; never a content security policy.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a request for `address` (the full address as the web view
// reports it, "halvet://localhost/projects?x=1"). A path that names no file
// falls back to the boot page; only when that is missing too does the answer
// have status 500.
[[nodiscard]] AssetResponse serve_asset(const AssetSource& assets, std::string_view address);

}  // namespace shell
