#pragma once
// Calls that take effect in the order the page sent them. Each call takes a
// place as it arrives and fills it with its work once it is ready to run
// (its arguments read and decoded); the places run one at a time, in order,
// each as soon as it and every place before it are filled. A page may then
// send several calls without awaiting each, and a call still sees the
// effects of every call sent before it.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

class CallOrder : public std::enable_shared_from_this<CallOrder> {
public:
    // Runs a task elsewhere: on the blocking pool, or on the main thread.
    using Executor = std::function<void(std::function<void()>)>;

    // A place in the order. Filling it more than once keeps the first work;
    // a place dropped unfilled is passed over, so that a call that was
    // refused, or lost on the way, holds up nothing behind it.
    class Place {
    public:
        Place(std::shared_ptr<CallOrder> order, std::uint64_t index) : order_(std::move(order)), index_(index) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { fill(nullptr); }
        void fill(std::function<void()> work);

    private:
        std::shared_ptr<CallOrder> order_;
        std::uint64_t index_;
    };

    // An order whose work runs on the blocking pool.
    [[nodiscard]] static std::shared_ptr<CallOrder> on_blocking_pool();

    // The next place; shared, so that it can travel in copyable callbacks.
    [[nodiscard]] std::shared_ptr<Place> take();

    explicit CallOrder(Executor executor) : executor_(std::move(executor)) {}

private:
    struct Entry {
        bool filled = false;
        std::function<void()> work;
    };
    void fill(std::uint64_t index, std::function<void()> work);
    // Runs the filled places at the head, then lets the order rest.
    void drain();

    Executor executor_;
    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t first_ = 0;  // the index of entries_.front()
    bool running_ = false;     // a drain is queued or under way
};

}  // namespace shell
