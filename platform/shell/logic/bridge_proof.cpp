/*
 * Makes the per-run secret that proves a call came from the bridge script, and checks a sent value
 * against it without leaking where they differ.
 */
#include "shell/logic/bridge_proof.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace shell {

std::expected<std::string, std::string> make_bridge_proof() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop fills the rest; EINTR is retried,
    // while an error or a zero count ends with the reason.
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("the kernel gave no random bytes: " + std::string(std::strerror(errno)));
        filled += std::size_t(n);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string proof;
    proof.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first, so a byte 0xa7 becomes "a7".
        proof.push_back(digits[byte >> 4]);
        proof.push_back(digits[byte & 15]);
    }
    // The raw bytes are wiped once only their hex copy remains.
    sodium_memzero(bytes.data(), bytes.size());
    return proof;
}

bool bridge_proof_matches(std::string_view proof, std::string_view sent) {
    // The length is no secret: every proof has the same.
    if (proof.empty() || sent.size() != proof.size()) return false;
    return sodium_memcmp(proof.data(), sent.data(), proof.size()) == 0;
}

}  // namespace shell
