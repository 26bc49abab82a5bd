#include "shell/logic/call_order.hpp"

#include "shell/app.hpp"
#include "shell/logic/pool.hpp"

namespace shell {

std::shared_ptr<CallOrder> CallOrder::on_blocking_pool() {
    return std::make_shared<CallOrder>(
        [](RunTurns run) -> Wake { return [job = runtime::PoolJob(std::move(run))]() noexcept { job.queue(); }; });
}

CallOrder::CallOrder(MakeWake make_wake) : wake_(make_wake([this] { run_turns(); })) {}

CallOrder::Turn CallOrder::take() {
    std::lock_guard lock(mutex_);
    entries_.emplace_back();
    return Turn(shared_from_this(), first_ + entries_.size() - 1);
}

void CallOrder::Turn::fill(Work work) noexcept {
    if (std::shared_ptr<CallOrder> order = std::move(order_)) order->fill(index_, std::move(work));
}

void CallOrder::TurnEnd::end() noexcept {
    if (std::shared_ptr<CallOrder> order = std::move(order_)) order->turn_ended();
}

void CallOrder::fill(std::uint64_t index, Work work) noexcept {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[index - first_];
    entry.filled = true;
    entry.work = std::move(work);
    wake_if_ready(lock);
}

void CallOrder::turn_ended() noexcept {
    std::unique_lock lock(mutex_);
    turn_open_ = false;
    // Ended from inside its work: the run under way goes on by itself.
    if (in_work_) return;
    wake_if_ready(lock);
}

void CallOrder::wake_if_ready(std::unique_lock<std::mutex>& lock) noexcept {
    if (running_ || turn_open_ || entries_.empty() || !entries_.front().filled) return;
    running_ = true;
    keep_ = weak_from_this().lock();
    lock.unlock();
    wake_();
}

void CallOrder::run_turns() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (entries_.empty() || !entries_.front().filled) break;
        Work work = std::move(entries_.front().work);
        entries_.pop_front();
        ++first_;
        if (!work) continue;
        in_work_ = turn_open_ = true;
        lock.unlock();
        // Work that throws (out of memory) ends its turn; its call goes to
        // the resolver it drops, which rejects it.
        (void)runtime::run_here([&] { work(TurnEnd(keep_)); });
        // What the work holds (a call and its arguments) goes with it,
        // before the next turn runs.
        work = nullptr;
        lock.lock();
        in_work_ = false;
        // The work handed its turn's end on: the next turn waits for it.
        if (turn_open_) break;
    }
    running_ = false;
    std::shared_ptr<CallOrder> keep = std::move(keep_);
    lock.unlock();
    // The order may end with `keep`, and nothing of it is touched after.
}

}  // namespace shell
