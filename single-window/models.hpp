#pragma once
// The record a later launch sends to the primary instance, and its one-line
// JSON form on the guard's socket.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace single_window {

// Field names are the JSON keys of the line.
struct ActivationPayload {
    std::string processName;
    std::uint32_t pid = 0;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;

    bool operator==(const ActivationPayload&) const = default;
};

// Compact JSON object, members in field order, without the line feed. Fails
// only when a text is not well-formed UTF-8; the error is the writer's text.
std::expected<std::string, std::string> encode_activation_payload(const ActivationPayload& payload);

// One received line (with or without its line feed) -> the record, or
// nothing for anything the line rules do not allow. Any local process can
// write to the socket, so this accepts strictly less than a general JSON
// reader would: exact member types, no duplicate fields, nothing after the
// record.
std::optional<ActivationPayload> decode_activation_payload(std::string_view line);

}  // namespace single_window
