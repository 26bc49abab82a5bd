// The bridge's proof, made and compared on its own.
#include <gtest/gtest.h>

#include <string>

#include "shell/logic/bridge_proof.hpp"

namespace {

// The proof is random, and a sent one matches only whole.
TEST(BridgeProof, IsRandomAndMatchesOnlyWhole) {
    auto proof = shell::make_bridge_proof();
    ASSERT_TRUE(proof) << proof.error();
    // 64 characters, all lowercase hexadecimal digits.
    EXPECT_EQ(proof->size(), 64U);
    EXPECT_EQ(proof->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls are expected to give different proofs.
    EXPECT_NE(*proof, *shell::make_bridge_proof());

    const std::string& p = *proof;
    auto changed_at = [&p](std::size_t at) {
        std::string text = p;
        // Any digit other than 0 becomes 0 and 0 becomes 1, so the copy always differs at that
        // spot.
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    };
    const struct {
        const char* what;
        std::string proof, sent;
        bool matches;
    } cases[] = {
        {"the same", p, p, true},
        {"the first digit changed", p, changed_at(0), false},
        {"the last digit changed", p, changed_at(p.size() - 1), false},
        {"one short", p, p.substr(1), false},
        {"one more", p, p + "0", false},
        {"none sent", p, "", false},
        {"none made yet", "", "", false},
    };
    // The last case expects an empty proof to match nothing, not even an empty sent one.
    for (const auto& c : cases) EXPECT_EQ(shell::bridge_proof_matches(c.proof, c.sent), c.matches) << c.what;
}

}  // namespace
