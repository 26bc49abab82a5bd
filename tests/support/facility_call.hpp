#pragma once
// Calls a facility's command the way the bridge does, without a window: the
// reply comes back to the test, from whichever thread gives it.
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "shell/core/core.hpp"
#include "shell/core/resolver_sink.hpp"

namespace test_support {

struct Answer {
    int status = 0;
    std::string type, body;

    bool ok() const { return status / 100 == 2; }
    bool bytes() const { return type == shell::kBytesType; }
    // The JSON value of a JSON reply (a rejection's is its message).
    nlohmann::json value() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string error() const { return ok() ? "(resolved) " + body : value().get<std::string>(); }
};

struct Call {
    std::string command;
    nlohmann::json payload = nlohmann::json::object();
    shell::CommandScope scope{};
    std::optional<std::string> raw_body{};
    std::map<std::string, std::string> headers{};
};

// A call under way: its answer to come, and the command it went to.
struct Pending {
    std::string command;
    std::future<Answer> answer;
};

// Starts the call and hands back its answer to come.
inline Pending start_call(shell::App& app, const shell::Facility& facility, Call call) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Pending pending{.command = "plugin:" + facility.name + "|" + call.command, .answer = promise->get_future()};
    shell::Invocation invocation{
        .command = pending.command,
        .payload = std::move(call.payload),
        .raw_body = std::move(call.raw_body),
        .headers = std::move(call.headers),
        .webview_label = "main",
        .resolver = shell::make_resolver([promise](shell::Reply reply) {
            promise->set_value(Answer{reply.status, reply.content_type, std::move(reply.body)});
        }),
        .scope = std::move(call.scope),
        .core = shell::internal_core_of(app),
    };
    facility.commands.at(call.command).handler(app, invocation);
    return pending;
}

// Waits as long as the answer takes: how long that is depends on the
// machine's load, so a call that never answers is left to the test runner's
// time-out, and the runner's log says meanwhile what is still awaited.
inline Answer wait(Pending& pending) {
    while (pending.answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        std::fprintf(stderr, "still waiting for the answer to %s\n", pending.command.c_str());
    return pending.answer.get();
}

inline Answer call(shell::App& app, const shell::Facility& facility, Call call) {
    auto pending = start_call(app, facility, std::move(call));
    return wait(pending);
}

// A scope whose allow list holds `entries`.
inline shell::CommandScope allowing(std::vector<nlohmann::json> entries) { return {std::move(entries), {}}; }

}  // namespace test_support
