// The async runtime: blocking jobs report back on a worker, and a job that
// fails is reported as a failed task rather than taking the process down;
// heavy work takes turns in a few places; calls in an order run in it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/logic/call_order.hpp"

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

// Heavy work takes turns in its places, first come first served: each job
// past the first few starts only once the one that many places before it
// has ended.
TEST(Runtime, HeavyJobsTakeTurnsInTheirPlaces) {
    constexpr std::size_t kPlaces = shell::runtime::kHeavyPlaces;
    constexpr std::size_t kJobs = kPlaces + 3;
    std::atomic<int> clock{0};
    std::vector<std::promise<int>> started(kJobs), ended(kJobs);
    std::vector<std::promise<void>> release(kJobs);
    std::vector<std::shared_future<void>> released;
    for (auto& promise : release) released.push_back(promise.get_future().share());
    for (std::size_t i = 0; i < kJobs; ++i)
        shell::runtime::spawn_heavy([&, i](const shell::runtime::Heavy&) {
            started[i].set_value(clock++);
            released[i].wait();
            ended[i].set_value(clock++);
        });
    std::vector<int> started_at, ended_at;
    for (std::size_t i = 0; i < kJobs; ++i) {
        release[i].set_value();
        started_at.push_back(started[i].get_future().get());
        ended_at.push_back(ended[i].get_future().get());
    }
    for (std::size_t i = kPlaces; i < kJobs; ++i)
        EXPECT_GT(started_at[i], ended_at[i - kPlaces]) << "job " << i << " started while every place was taken";
}

// A place kept beyond its job (arguments not yet freed) keeps the next job
// waiting until it is dropped.
TEST(Runtime, AHeavyPlaceKeptBeyondItsJobHoldsTheNext) {
    std::promise<shell::runtime::Heavy> kept;
    shell::runtime::spawn_heavy([&](shell::runtime::Heavy place) { kept.set_value(std::move(place)); });
    shell::runtime::Heavy place = kept.get_future().get();
    std::vector<shell::runtime::Heavy> others;  // every other place, so only the kept one can free the next job
    for (std::size_t i = 1; i < shell::runtime::kHeavyPlaces; ++i)
        others.push_back(shell::runtime::wait_for_heavy_place());
    std::atomic<bool> dropped{false};
    std::promise<bool> next_started;
    shell::runtime::spawn_heavy([&](const shell::runtime::Heavy&) { next_started.set_value(dropped.load()); });
    dropped = true;
    place.reset();
    EXPECT_TRUE(next_started.get_future().get()) << "a job started in a place still kept";
}

// A thread of the blocking pool may wait for a place; it gets the one given
// up next.
TEST(Runtime, AThreadWaitsForAHeavyPlace) {
    std::vector<shell::runtime::Heavy> all;
    for (std::size_t i = 0; i < shell::runtime::kHeavyPlaces; ++i)
        all.push_back(shell::runtime::wait_for_heavy_place());
    std::atomic<bool> given_up{false};
    std::promise<bool> waited;
    std::thread waiter([&] {
        shell::runtime::Heavy place = shell::runtime::wait_for_heavy_place();
        waited.set_value(given_up.load());
    });
    given_up = true;
    all.pop_back();
    EXPECT_TRUE(waited.get_future().get()) << "a place was had while all were taken";
    waiter.join();
}

// Places run in the order they were taken, whatever order they are filled
// in, one at a time; a place dropped unfilled is passed over, and work that
// throws holds up nothing behind it.
TEST(CallOrder, RunsPlacesInTheOrderTaken) {
    auto order = shell::CallOrder::on_blocking_pool();
    std::vector<std::shared_ptr<shell::CallOrder::Place>> places;
    for (int i = 0; i < 6; ++i) places.push_back(order->take());
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running{0}, most{0};
    std::promise<void> last;
    auto work = [&](int i) {
        return [&, i] {
            most = std::max(most.load(), ++running);
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            --running;
            if (i == 2) throw std::runtime_error("out of memory");
            if (i == 5) last.set_value();
        };
    };
    for (int i : {5, 3, 2, 4}) places[i]->fill(work(i));
    places[1].reset();  // dropped unfilled
    places[0]->fill(work(0));
    places[0]->fill(work(99));  // a second fill keeps the first work
    last.get_future().wait();
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(most, 1);
}

}  // namespace
