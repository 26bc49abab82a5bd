// The async runtime: blocking jobs report back on a worker, and a job that
// fails is reported as a failed task rather than taking the process down;
// heavy work takes turns with its permits; calls in an order run in it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/logic/call_order.hpp"
#include "shell/logic/pool.hpp"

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

// What a job holds is freed by the thread that ran it, never by the one that
// queued it, however soon the job ends: the window's thread queues jobs that
// hold a call's arguments. Each kind of job is queued many times, as the
// race is narrow.
TEST(Runtime, WhatAJobHeldIsFreedWhereItRan) {
    struct Marked {
        std::thread::id queued_by;
        std::atomic<int>* freed_by_queuer;
        ~Marked() {
            if (std::this_thread::get_id() == queued_by) ++*freed_by_queuer;
        }
    };
    using Queue = std::function<void(std::shared_ptr<Marked>, std::function<void()>)>;
    const std::vector<std::pair<const char*, Queue>> kinds{
        {"spawn_blocking",
         [](auto held, auto ran) { shell::runtime::spawn_blocking([held = std::move(held), ran] { ran(); }); }},
        {"spawn_blocking with a report",
         [](auto held, auto ran) {
             shell::runtime::spawn_blocking([] {}, [held = std::move(held), ran](auto) { ran(); });
         }},
        {"spawn_heavy",
         [](auto held, auto ran) {
             shell::runtime::spawn_heavy([held = std::move(held), ran](shell::runtime::HeavyPermit) { ran(); });
         }},
    };
    for (const auto& [kind, queue] : kinds) {
        std::atomic<int> freed_by_queuer{0};
        for (int i = 0; i < 2000; ++i) {
            std::promise<void> ran;
            queue(std::make_shared<Marked>(std::this_thread::get_id(), &freed_by_queuer), [&ran] { ran.set_value(); });
            ran.get_future().wait();
        }
        EXPECT_EQ(freed_by_queuer, 0) << kind;
    }
}

// Heavy work takes turns with its permits, first come first served: each
// job past the first few starts only once the one that many before it has
// ended, whether it returned or threw.
TEST(Runtime, HeavyJobsTakeTurnsWithThePermits) {
    constexpr std::size_t kPermits = shell::runtime::kHeavyPermits;
    constexpr std::size_t kJobs = kPermits + 3;
    std::atomic<int> clock{0};
    std::vector<std::promise<int>> started(kJobs), ended(kJobs);
    std::vector<std::promise<void>> release(kJobs);
    std::vector<std::shared_future<void>> released;
    for (auto& promise : release) released.push_back(promise.get_future().share());
    for (std::size_t i = 0; i < kJobs; ++i)
        shell::runtime::spawn_heavy([&, i](shell::runtime::HeavyPermit) {
            started[i].set_value(clock++);
            released[i].wait();
            ended[i].set_value(clock++);
            if (i == 0) throw std::runtime_error("out of memory");
        });
    std::vector<int> started_at, ended_at;
    for (std::size_t i = 0; i < kJobs; ++i) {
        release[i].set_value();
        started_at.push_back(started[i].get_future().get());
        ended_at.push_back(ended[i].get_future().get());
    }
    for (std::size_t i = kPermits; i < kJobs; ++i)
        EXPECT_GT(started_at[i], ended_at[i - kPermits]) << "job " << i << " started while every permit was held";
}

// A permit kept beyond its job (arguments not yet freed) keeps the next job
// waiting until it is given back; one moved away is given back by its new
// holder alone.
TEST(Runtime, AHeavyPermitKeptBeyondItsJobHoldsTheNext) {
    std::vector<shell::runtime::HeavyPermit> kept;
    for (std::size_t i = 0; i < shell::runtime::kHeavyPermits; ++i) {
        std::promise<shell::runtime::HeavyPermit> given;
        shell::runtime::spawn_heavy([&](shell::runtime::HeavyPermit permit) { given.set_value(std::move(permit)); });
        kept.push_back(given.get_future().get());
        ASSERT_TRUE(kept.back());
    }
    std::atomic<bool> given_back{false};
    std::promise<bool> next_started;
    shell::runtime::spawn_heavy([&](shell::runtime::HeavyPermit) { next_started.set_value(given_back.load()); });
    shell::runtime::HeavyPermit moved = std::move(kept.back());
    kept.pop_back();  // the moved-from permit gives nothing back
    given_back = true;
    moved.give_back();
    EXPECT_FALSE(moved);
    EXPECT_TRUE(next_started.get_future().get()) << "a job started while every permit was held";
}

// Turns run in the order they were taken, whatever order they are filled
// in, one at a time, and after the order's other holders have let go; a turn
// dropped unfilled is passed over, and work that throws holds up nothing
// behind it.
TEST(CallOrder, RunsTurnsInTheOrderTaken) {
    auto order = shell::CallOrder::on_blocking_pool();
    std::vector<shell::CallOrder::Turn> turns;
    for (int i = 0; i < 6; ++i) turns.push_back(order->take());
    order.reset();
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running{0}, most{0};
    std::promise<void> last;
    auto work = [&](int i) {
        return [&, i](shell::CallOrder::TurnEnd) {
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
    for (int i : {5, 3, 2, 4}) turns[i].fill(work(i));
    turns[1] = shell::CallOrder::Turn();  // dropped unfilled
    turns[0].fill(work(0));
    turns[0].fill(work(99));  // a turn is filled once
    last.get_future().wait();
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(most, 1);
}

// A turn's work may hand its end on: the next turn starts only once that end
// is dropped, on whatever thread, and turns whose work ends in place follow
// at once.
TEST(CallOrder, ATurnEndedElsewhereHoldsTheNext) {
    auto order = shell::CallOrder::on_blocking_pool();
    std::atomic<int> clock{0};
    std::promise<shell::CallOrder::TurnEnd> handed;
    std::promise<int> next_ran, last_ran;
    auto first = order->take(), second = order->take(), third = order->take();
    first.fill([&](shell::CallOrder::TurnEnd end) { handed.set_value(std::move(end)); });
    second.fill([&](shell::CallOrder::TurnEnd) { next_ran.set_value(clock++); });
    third.fill([&](shell::CallOrder::TurnEnd) { last_ran.set_value(clock++); });
    shell::CallOrder::TurnEnd end = handed.get_future().get();
    int ended_at = 0;
    std::thread([&, end = std::move(end)]() mutable {
        ended_at = clock++;
        end = shell::CallOrder::TurnEnd();
    }).join();
    int next_at = next_ran.get_future().get();
    EXPECT_GT(next_at, ended_at) << "the next turn ran before the first one ended";
    EXPECT_GT(last_ran.get_future().get(), next_at);
}

}  // namespace
