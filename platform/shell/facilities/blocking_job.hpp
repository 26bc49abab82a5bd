#pragma once
// A facility command whose work blocks (files, programs) runs it on the
// runtime's blocking pool and answers the page when it is done; a call that
// is already off the main thread (Invocation::work_here) does the work right
// there.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "shell/app.hpp"

namespace shell::facilities {

// A reply made of raw bytes rather than JSON.
struct Bytes {
    std::string data;
};

// Runs `job`, which returns std::expected<Json or Bytes, std::string>, on
// the blocking pool; its value resolves the call, its error or a failed task
// rejects it.
template <class Job>
void on_blocking_pool(Invocation& invocation, Job job) {
    using Outcome = decltype(job());
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto settle = [outcome](Resolver& resolver, const std::optional<runtime::TaskFailure>& failure) {
        if (failure) return resolver.reject(failure->text);
        Outcome& result = **outcome;
        if (!result) return resolver.reject(result.error());
        if constexpr (std::is_same_v<typename Outcome::value_type, Bytes>)
            resolver.resolve_bytes(std::move(result->data));
        else resolver.resolve(std::move(*result));
    };
    if (invocation.work_here) return settle(invocation.resolver, runtime::run_here([&] { outcome->emplace(job()); }));
    auto resolver = std::make_shared<Resolver>(std::move(invocation.resolver));
    runtime::spawn_blocking(
        [outcome, job = std::move(job)]() mutable { outcome->emplace(job()); },
        [settle, resolver](const std::optional<runtime::TaskFailure>& failure) { settle(*resolver, failure); });
}

}  // namespace shell::facilities
