/*
 * Turns a request address into a response built from the asset source. The query and fragment are
 * cut off, and the app origin prefix is stripped. An address outside that origin keeps no path at
 * all and so gets the boot page. The decoded path is tried against the source as a file, as a page
 * and as a folder's index, and the boot page comes last. The content type comes from the body's
 * first bytes and falls back to the path's extension.
 */
#include "shell/logic/assets.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "shell/logic/text.hpp"

namespace shell {

namespace {

// Formats that announce themselves in their first bytes.
std::string_view sniffed_type(std::string_view body) {
    // Checked in table order, and the first prefix that matches wins. WebP is tested apart because
    // its marker sits at bytes 8 to 11 rather than at the start, so at least 12 bytes are needed.
    static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"%PDF-", "application/pdf"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/gzip"},
        {std::string_view("\0asm", 4), "application/wasm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
    };
    for (auto [magic, type] : kMagic)
        if (body.starts_with(magic)) return type;
    if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
    return {};
}

// The extension is everything after the last dot of the whole path, so "v1.2/page" yields "2/page"
// and matches nothing. The comparison ignores ASCII case and needs equal lengths, so "JS" matches
// but "jsx" does not. Anything unmatched is served as text/html.
std::string_view type_by_extension(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"html", "text/html"},
        {"json", "application/json"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"bin", "application/octet-stream"},
    };
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = path.substr(dot + 1);
        auto same = [](std::string_view a, std::string_view b) {
            return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
        };
        for (auto [known, type] : kTypes)
            if (same(extension, known)) return type;
    }
    return "text/html";
}

}  // namespace

AssetResponse serve_asset(const AssetSource& assets, std::string_view address) {
    std::string_view path = address.substr(0, address.find_first_of("?#"));
    const std::string_view origin = kAppOrigin;
    path = path.starts_with(origin) ? path.substr(origin.size()) : std::string_view();
    // Only one trailing slash is dropped, so "/docs/" is looked up like "/docs" and reaches
    // "/docs/index.html".
    if (path.ends_with('/')) path.remove_suffix(1);

    std::string decoded = common::utf8::lossy(percent_decode(path));
    // An empty path becomes the boot page. That covers the bare origin and also an address outside
    // the origin, whose path was emptied above.
    if (decoded.empty()) decoded = "index.html";
    else if (decoded.front() == '/') decoded.erase(0, 1);

    const std::string key = "/" + decoded;
    std::optional<std::string> body;
    std::string served;
    // Example: "/projects" tries "/projects", "/projects.html", "/projects/index.html" and then
    // "/index.html", and the first one the source has is served. A source without a get function
    // finds nothing and answers 500.
    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (!assets.get) break;
        body = assets.get(candidate);
        if (body) {
            served = std::move(candidate);
            break;
        }
    }
    auto response = [](int status, std::string_view type, std::string bytes) {
        return AssetResponse{
            status, std::string(type), std::move(bytes), {{"Access-Control-Allow-Origin", kAppOrigin}}};
    };
    if (!body) return response(500, "text/plain", "asset not found: " + decoded);

    // HTML bodies go through the same lossy UTF-8 conversion as the path, and other bodies pass
    // through byte for byte.
    if (served.ends_with(".html")) *body = common::utf8::lossy(*body);
    std::string_view type = sniffed_type(*body);
    // The extension comes from the requested path, not from the served candidate. So "/projects"
    // served from "/projects.html" has no dot and gets text/html.
    if (type.empty()) type = type_by_extension(decoded);
    return response(200, type, std::move(*body));
}

}  // namespace shell
