/*
 * Decodes percent escapes and spots addresses that name the application's host on its scheme
 * without passing is_app_page_url, so that they can be refused.
 */
#include "shell/logic/text.hpp"

namespace shell {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded; "%zz", or a '%' too near the end, is
        // copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool poses_as_app_page(std::string_view url) {
    if (is_app_page_url(url)) return false;
    const std::string_view origin(kAppOrigin);
    const std::size_t authority_at = origin.find("://") + 3;
    if (ascii_lower(std::string(url.substr(0, authority_at))) != origin.substr(0, authority_at))
        return false;  // no host to match
    std::string_view authority = url.substr(authority_at);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
    host = host.substr(0, host.find(':'));
    return ascii_lower(percent_decode(host)) == origin.substr(authority_at);
}

}  // namespace shell
