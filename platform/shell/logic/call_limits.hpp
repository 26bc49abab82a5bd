#pragma once
// What one page call may carry, the same by either road (the page lane or
// the bridge scheme), and the one check of it. A road reads no part of a
// call beyond its limit: it reads past it, or stops one byte over, and the
// call is refused with the text below, so a call over a limit costs the
// launcher its reading and no more.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A command's name ("plugin:fs|read_dir"), in bytes.
inline constexpr std::uint64_t kMaxCommandSize = 4096;
// A call's headers, measured as the JSON object the page lane carries them
// in ({"name":"value",...}); the bridge scheme's are measured as that text.
inline constexpr std::uint64_t kMaxHeadersSize = 1 << 20;
// JSON arguments: decoding takes seconds and ten times their size in memory
// per hundred megabytes.
inline constexpr std::uint64_t kMaxArgumentsSize = 16 << 20;
// A byte body (a file's contents, a request's body): the most the page's
// engine holds in one array buffer.
inline constexpr std::uint64_t kMaxBytesSize = std::uint64_t(1) << 31;

[[nodiscard]] constexpr std::uint64_t max_body_size(bool raw) { return raw ? kMaxBytesSize : kMaxArgumentsSize; }

// The sizes of a call's parts, as far as they are known (a road may learn
// the body's only as it reads it).
struct CallSize {
    std::uint64_t command = 0;
    std::uint64_t headers = 0;
    std::uint64_t body = 0;
    bool raw = false;  // the body is bytes rather than JSON arguments
};

// The text that refuses a call of `size`, or nothing when every part is
// within its limit.
[[nodiscard]] std::optional<std::string> call_size_refusal(const CallSize& size);

// A command's name as the page sends it: "plugin:FACILITY|NAME" for a
// facility's command, a bare name for one of the application's own.
struct CommandName {
    std::string_view facility;  // empty for the application's own command
    std::string_view name;
};
// Nothing for a "plugin:" name without a facility and a bar, which names no
// command of any kind.
[[nodiscard]] std::optional<CommandName> parse_command_name(std::string_view text);

}  // namespace shell
