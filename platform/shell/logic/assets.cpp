#include "shell/logic/assets.hpp"

#include <algorithm>

#include "shell/logic/text.hpp"

namespace shell {

namespace {

// Each maximal run of bytes that cannot start or continue a UTF-8 sequence
// becomes one U+FFFD, as web browsers decode.
std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(char(lead));
            ++i;
            continue;
        }
        std::size_t trailing = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the next byte
        if (lead >= 0xC2 && lead <= 0xDF) trailing = 1;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            trailing = 2;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trailing = 3;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t end = i + 1, seen = 0;
        while (seen < trailing && end < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[end]);
            if (next < low || next > high) break;
            low = 0x80, high = 0xBF;
            ++end, ++seen;
        }
        if (seen == trailing) out.append(bytes.substr(i, end - i));
        else out += kReplacement;
        i = end;
    }
    return out;
}

// Formats that announce themselves in their first bytes.
std::string_view sniffed_type(std::string_view body) {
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
    if (path.ends_with('/')) path.remove_suffix(1);

    std::string decoded = utf8_lossy(percent_decode(path));
    if (decoded.empty()) decoded = "index.html";
    else if (decoded.front() == '/') decoded.erase(0, 1);

    const std::string key = "/" + decoded;
    std::optional<std::string> body;
    std::string served;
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

    if (served.ends_with(".html")) *body = utf8_lossy(*body);
    std::string_view type = sniffed_type(*body);
    if (type.empty()) type = type_by_extension(decoded);
    return response(200, type, std::move(*body));
}

}  // namespace shell
