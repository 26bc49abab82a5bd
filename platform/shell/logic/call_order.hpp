#pragma once
// Calls that take effect in the order the page sent them. Each call takes a
// turn as it arrives and fills it with its work once it is ready (its
// arguments read); the turns run one at a time, in order, each as soon as it
// is filled and every turn before it has ended. A page may then send several
// calls without awaiting each, and a call still sees the effects of every
// call sent before it.
//
// A turn's work may end its turn later, elsewhere (once it has waited for
// something, say): it is handed the turn's end, and the next turn starts when
// that end is dropped. Giving a turn back, filled, unfilled or ended, neither
// allocates nor throws, so that it may happen anywhere, a destructor
// included; only taking a turn can fail, and then no turn is taken.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

class CallOrder : public std::enable_shared_from_this<CallOrder> {
public:
    // The end of a turn whose work is under way: the next turn starts once it
    // is ended or dropped.
    class TurnEnd {
    public:
        TurnEnd() = default;
        TurnEnd(TurnEnd&& other) noexcept = default;
        TurnEnd& operator=(TurnEnd&& other) noexcept {
            end();
            order_ = std::move(other.order_);
            return *this;
        }
        ~TurnEnd() { end(); }
        void end() noexcept;

    private:
        friend class CallOrder;
        explicit TurnEnd(std::shared_ptr<CallOrder> order) noexcept : order_(std::move(order)) {}
        std::shared_ptr<CallOrder> order_;
    };

    // A turn's work, run where the order runs its turns.
    using Work = std::move_only_function<void(TurnEnd)>;

    // A call's turn, taken as it arrives. Filling it a second time does
    // nothing; a turn dropped unfilled is passed over, so that a call that
    // was refused, or lost on the way, holds up nothing behind it.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept {
            fill(nullptr);
            order_ = std::move(other.order_);
            index_ = other.index_;
            return *this;
        }
        ~Turn() { fill(nullptr); }
        void fill(Work work) noexcept;
        [[nodiscard]] explicit operator bool() const noexcept { return order_ != nullptr; }

    private:
        friend class CallOrder;
        Turn(std::shared_ptr<CallOrder> order, std::uint64_t index) noexcept
            : order_(std::move(order)), index_(index) {}
        std::shared_ptr<CallOrder> order_;
        std::uint64_t index_ = 0;
    };

    // Runs the order's turns where they belong, each time it is woken: a
    // wake neither allocates nor throws, and comes only while no run is
    // queued or under way.
    using RunTurns = std::move_only_function<void()>;
    using Wake = std::move_only_function<void() noexcept>;
    using MakeWake = std::move_only_function<Wake(RunTurns)>;

    // An order whose turns run on the blocking pool.
    [[nodiscard]] static std::shared_ptr<CallOrder> on_blocking_pool();

    explicit CallOrder(MakeWake make_wake);
    CallOrder(const CallOrder&) = delete;
    CallOrder& operator=(const CallOrder&) = delete;

    // The next turn. Fails (allocation) only before any turn is taken.
    [[nodiscard]] Turn take();

private:
    struct Entry {
        bool filled = false;
        Work work;  // empty for a turn passed over
    };
    void fill(std::uint64_t index, Work work) noexcept;
    void turn_ended() noexcept;
    // Queues a run of the turns unless one is queued or under way, or a
    // turn's work is; the lock is held on entry and released.
    void wake_if_ready(std::unique_lock<std::mutex>& lock) noexcept;
    // Runs the filled turns at the head, then lets the order rest.
    void run_turns() noexcept;

    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t first_ = 0;  // the index of entries_.front()
    bool running_ = false;     // a run of the turns is queued or under way
    bool in_work_ = false;     // that run is inside a turn's work
    bool turn_open_ = false;   // the head turn's work has not ended its turn
    // The order itself while a run is queued or under way, so that it lasts
    // until the run has ended.
    std::shared_ptr<CallOrder> keep_;
    Wake wake_;
};

}  // namespace shell
