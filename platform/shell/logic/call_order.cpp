#include "shell/logic/call_order.hpp"

#include "shell/app.hpp"

namespace shell {

std::shared_ptr<CallOrder> CallOrder::on_blocking_pool() {
    return std::make_shared<CallOrder>([](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); });
}

std::shared_ptr<CallOrder::Place> CallOrder::take() {
    std::lock_guard lock(mutex_);
    entries_.emplace_back();
    return std::make_shared<Place>(shared_from_this(), first_ + entries_.size() - 1);
}

void CallOrder::Place::fill(std::function<void()> work) {
    if (!order_) return;
    std::shared_ptr<CallOrder> order = std::move(order_);
    order->fill(index_, std::move(work));
}

void CallOrder::fill(std::uint64_t index, std::function<void()> work) {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[index - first_];
    entry.filled = true;
    entry.work = std::move(work);
    if (running_ || !entries_.front().filled) return;
    running_ = true;
    lock.unlock();
    executor_([self = shared_from_this()] { self->drain(); });
}

void CallOrder::drain() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty() || !entries_.front().filled) {
                running_ = false;
                return;
            }
            work = std::move(entries_.front().work);
            entries_.pop_front();
            ++first_;
        }
        // What the work holds (a call and its arguments) goes with it,
        // before the next place runs. Work that throws (out of memory)
        // leaves its call to the resolver it drops, which rejects it; the
        // places behind it still run.
        if (work) (void)runtime::run_here(work);
    }
}

}  // namespace shell
