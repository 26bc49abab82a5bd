/*
 * Builds the text for a transfer whose options curl refused, and applies the HTTPS defaults that
 * every transfer starts from.
 */
#include "shell/core/https.hpp"

#include <cstdlib>

namespace shell::curl {

namespace {

constexpr long kConnectTimeoutSeconds = 30;

}  // namespace

std::expected<void, std::string> Options::result() const {
    if (refused_code_ == CURLE_OK) return {};
    const curl_easyoption* known = curl_easy_option_by_id(refused_);
    // Options this curl build knows are named, e.g. CURLOPT_CAINFO; any other is given by its
    // numeric id.
    std::string name = known ? std::string("CURLOPT_") + known->name : "option " + std::to_string(int(refused_));
    return std::unexpected("the transfer could not be set up: " + name + " was refused (" +
                           curl_easy_strerror(refused_code_) + ")");
}

void set_https_defaults(Options& options, Schemes schemes, const std::string& trusted_ca_file) {
    const char* protocols = schemes == Schemes::https ? "https" : "http,https";
    options.set(CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are held to the same protocols, so an https-only transfer cannot be redirected to
    // plain http.
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    options.set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trusted_ca_file.empty()) options.set(CURLOPT_CAINFO, trusted_ca_file.c_str());
    // Because these are set after the build's CA, the first non-empty one of these variables
    // replaces it.
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (const char* bundle = std::getenv(variable); bundle && *bundle) {
            options.set(CURLOPT_CAINFO, bundle);
            break;
        }
    }
    // Worker threads: name lookups must not time out through signals.
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    options.set(CURLOPT_USERAGENT, "tovrel-halvet");
}

}  // namespace shell::curl
