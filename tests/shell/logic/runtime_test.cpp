// The async runtime: blocking jobs report back on a worker, and a job that
// fails is reported as a failed task rather than taking the process down.
#include <gtest/gtest.h>

#include <chrono>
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

// What a job holds is freed once it is done, and the pool takes new jobs
// meanwhile: a call's large arguments can take a second to free.
TEST(Runtime, WhatAJobHeldIsFreedBesideNewJobs) {
    // The first job's capture, as it is freed, waits for a second job that
    // is submitted only then.
    struct FreedSlowly {
        std::promise<void> freeing;
        std::shared_future<void> other_ran;
        std::promise<bool> waited;
        ~FreedSlowly() {
            freeing.set_value();
            waited.set_value(other_ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        }
    };
    std::promise<void> other_ran;
    auto held = std::make_shared<FreedSlowly>();
    held->other_ran = other_ran.get_future().share();
    auto freeing = held->freeing.get_future();
    auto waited = held->waited.get_future();
    shell::runtime::spawn_blocking([held = std::move(held)] {}, [](auto) {});
    freeing.wait();
    EXPECT_FALSE(run_job([&] { other_ran.set_value(); }));
    EXPECT_TRUE(waited.get()) << "the second job waited for the first job's capture to be freed";
}

}  // namespace
