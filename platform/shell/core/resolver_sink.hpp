#pragma once
// The receiving end of a Resolver. The bridge's sink finishes the page's
// request; a native caller or a test can make a resolver with its own.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace shell {

// One reply to a call, as the bridge hands it to the page: a status (2xx
// resolves, anything else rejects), the content type and the body.
struct Reply {
    int status = 200;
    const char* content_type = "";
    std::string body;
};

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kBytesType = "application/octet-stream";

struct Resolver::Sink {
    // Called once, on the thread that replies.
    std::function<void(Reply)> deliver;
    std::atomic<bool> replied{false};

    void reply(Reply reply) {
        if (!replied.exchange(true)) deliver(std::move(reply));
    }
};

[[nodiscard]] inline Resolver make_resolver(std::function<void(Reply)> deliver) {
    auto sink = std::make_shared<Resolver::Sink>();
    sink->deliver = std::move(deliver);
    return Resolver(std::move(sink));
}

}  // namespace shell
