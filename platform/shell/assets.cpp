/*
 * Answers requests for the application's pages from the manifest's asset source. The request path
 * is percent-decoded and resolved to a stored asset through a fixed row of fallbacks. The asset is
 * then returned with a content type chosen from the extension of the candidate that matched, plus
 * a cross-origin header naming the app's origin.
 */
#include "shell/core.hpp"

namespace shell {

namespace {

// Matches by suffix in table order, and the first hit wins. A path with no listed extension, such
// as "/data.bin" or "/README", gets application/octet-stream.
std::string_view content_type_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},       {".woff", "font/woff"},       {".txt", "text/plain"},
    };
    for (auto [extension, type] : kTypes)
        if (path.ends_with(extension)) return type;
    return "application/octet-stream";
}

}  // namespace

void handle_asset_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    std::string path = percent_decode(webkit_uri_scheme_request_get_path(request));
    if (path.empty() || path == "/") path = "/index.html";
    const auto& assets = core->manifest.assets;
    std::optional<std::string> body;
    std::string served = path;
    // Tries the path, then path + ".html", then path + "/index.html", then the root page. So
    // "/settings" is served "/settings.html" if present, else "/settings/index.html", else
    // "/index.html" as HTML.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (assets.get && (body = assets.get(candidate))) {
            served = candidate;
            break;
        }
    }
    // Reached only when even "/index.html" is absent or the source has no get function.
    if (!body) {
        finish_request(request, 500, "text/plain", "asset not found: " + path);
        return;
    }
    finish_request(request, 200, std::string(content_type_of(served)).c_str(), std::move(*body),
                   {{"Access-Control-Allow-Origin", kAppOrigin}});
}

}  // namespace shell
