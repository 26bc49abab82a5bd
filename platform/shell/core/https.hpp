#pragma once
// The HTTPS set-up that every transfer of the shell shares: the page's
// requests (the http facility) and the launcher's own update. Each caller
// adds its own options (callbacks, redirects, limits) on top.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace shell::curl {

// Sets options on one handle and keeps the first that curl refused, so that
// a transfer never goes out missing one of them.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}
    template <class Value>
    void set(CURLoption option, Value value) {
        CURLcode code = curl_easy_setopt(easy_, option, value);
        if (code != CURLE_OK && refused_code_ == CURLE_OK) refused_code_ = code, refused_ = option;
    }
    // Names the first option curl refused and why.
    [[nodiscard]] std::expected<void, std::string> result() const;

private:
    CURL* easy_;
    CURLcode refused_code_ = CURLE_OK;
    CURLoption refused_{};
};

enum class Schemes {
    https,
    // The page's scope may grant a plain-HTTP local address too (a
    // development server); TLS, where used, is verified all the same.
    http_and_https,
};

// Protocols, peer and host verification, the certificates trusted, the
// connect timeout and the user agent. `trusted_ca_file` is the build's own
// CA (a demo or test build's local publisher), empty for the system's;
// CURL_CA_BUNDLE or SSL_CERT_FILE, as with the curl tool, take precedence
// (libcurl itself reads neither).
void set_https_defaults(Options& options, Schemes schemes, const std::string& trusted_ca_file);

}  // namespace shell::curl
