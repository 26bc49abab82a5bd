#pragma once
// The proof that a call on the bridge scheme comes from the shell's own
// bridge script. An address in a page (a picture, a frame, a style sheet, a
// link) makes a request to the bridge scheme as readily as the script does,
// and names the command in its path; only the proof tells them apart. It is
// a secret made once per run and written into the top frame's copy of the
// bridge script alone, which keeps it in its closure and sends it with each
// call as the header below.
#include <expected>
#include <string>
#include <string_view>

namespace shell {

inline constexpr const char* kBridgeProofHeader = "X-Halvet-Proof";

// 32 bytes from the kernel's random source, as 64 lower-case hex digits.
// Fails with the reason when the kernel gives none.
[[nodiscard]] std::expected<std::string, std::string> make_bridge_proof();

// Whether `sent` is `proof`, compared in time that does not depend on where
// they differ. An empty proof (none made yet) matches nothing.
[[nodiscard]] bool bridge_proof_matches(std::string_view proof, std::string_view sent);

}  // namespace shell
