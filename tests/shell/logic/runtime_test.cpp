// The async runtime: blocking jobs report back on a worker, and a job that
// fails is reported as a failed task rather than taking the process down.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "shell/app.hpp"

namespace {

std::optional<shell::runtime::TaskFailure> run_job(std::function<void()> job) {
    std::promise<std::optional<shell::runtime::TaskFailure>> done;
    shell::runtime::spawn_blocking(std::move(job), [&](auto failure) { done.set_value(std::move(failure)); });
    return done.get_future().get();
}

TEST(Runtime, BlockingJobOutcomes) {
    EXPECT_FALSE(run_job([] {}));

    auto failed = run_job([] { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(failed);
    EXPECT_TRUE(std::regex_match(failed->text, std::regex(R"(task \d+ panicked with message "disk on fire")")))
        << failed->text;

    auto silent = run_job([] { throw 42; });
    ASSERT_TRUE(silent);
    EXPECT_TRUE(std::regex_match(silent->text, std::regex(R"(task \d+ panicked)"))) << silent->text;
}

TEST(Runtime, JobsRunBesideEachOther) {
    // Two jobs that wait for each other finish only if they run at once.
    std::promise<void> first_started, second_started;
    auto a = std::async([&] {
        return run_job([&] {
            first_started.set_value();
            second_started.get_future().wait();
        });
    });
    auto b = std::async([&] {
        return run_job([&] {
            second_started.set_value();
            first_started.get_future().wait();
        });
    });
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
}

}  // namespace
