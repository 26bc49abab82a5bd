#pragma once
// The frames of the page lane: a stream socket between the launcher and the
// web view's page process, carrying bridge calls and their replies without
// going through the web engine's own request machinery. Both ends are built
// from this tree for the same machine, so the heads are plain structs in
// host byte order.
#include <cstdint>

namespace shell::lane {

// Name of the web engine message by which the page process asks the
// launcher for its end of the socket, and of the reply that carries it.
inline constexpr const char* kConnectMessage = "halvet-page-lane";
// Global the page process sets in each new main-frame window for the bridge
// script, which takes it and removes it before any page script runs.
inline constexpr const char* kPageGlobal = "__HALVET_LANE__";

// Page → launcher: the head, then `command_size` bytes of command name,
// `headers_size` bytes of a JSON object of request headers, and
// `body_size` bytes of body (JSON text, or raw bytes when `raw` is 1). The
// page sends every call whole, whatever its size: the launcher holds it to
// the call limits (logic/call_limits.hpp), reading past a part over its
// limit and refusing the call, so a call the lane carries keeps its place
// among the others.
struct RequestHead {
    std::uint64_t id;
    std::uint64_t command_size;
    std::uint64_t headers_size;
    std::uint64_t body_size;
    std::uint32_t raw;
    std::uint32_t reserved;
};

// Launcher → page: the head, then `body_size` bytes of body (JSON text, or
// raw bytes when `bytes` is 1). A status of 2xx resolves the call.
struct ReplyHead {
    std::uint64_t id;
    std::uint64_t body_size;
    std::uint32_t status;
    std::uint32_t bytes;
};

// Commands that the page answers by itself, without a round trip, when the
// launcher allows them for the application's own pages in that window: pure
// text work whose answer depends on nothing but the call. The launcher lists
// the allowed ones in its reply to the connect message (a string array); the
// bridge script answers them as the launcher's facility would and sends the
// launcher any call it cannot answer exactly so.
inline constexpr const char* kJoinCommand = "plugin:path|join";
inline constexpr const char* kAnsweredInPage[] = {kJoinCommand};

// A reply's body: a JavaScript array buffer holds at most this much in one
// piece here.
inline constexpr std::uint64_t kMaxReplySize = std::uint64_t(1) << 31;

}  // namespace shell::lane
