#pragma once
// The parts of the async runtime that belong to the shell's own core and to
// no command: jobs for the blocking pool made ahead, and the heavy permit.
// Commands never ask for the permit themselves (a command declares its work
// heavy, and the shell answers its call holding the permit), so that no call
// can wait for a permit that it holds.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace shell::runtime {

// A job for the blocking pool, made ahead: making it allocates, queueing it
// neither allocates nor throws, so that work can be started from where a
// throw would have nowhere to go (a destructor, a hand-over). Each queueing
// runs the job once; a job already queued is not queued twice, and one
// queued lives until it has run, whoever else lets go of it. A job that
// throws ends the process, as a task given to spawn() does: spawn_blocking
// and spawn_heavy report their jobs' throws instead. Queued as an rvalue,
// the job is given up to the pool: what it holds is then freed by the
// thread that ran it.
class PoolJob {
public:
    explicit PoolJob(std::move_only_function<void()> job);
    void queue() const& noexcept;
    void queue() && noexcept;

    struct Node;

private:
    std::shared_ptr<Node> node_;
};

// Work whose memory grows with its input (a call's large arguments decoded,
// a big folder listed) holds the heavy permit, so that a burst of it waits
// its turn rather than multiplying. There is one: 16 MiB of arguments (an
// array of zeros) take some 250 MiB while they are decoded, so two at once
// would take a burst of such calls, with the arguments waiting their turn,
// past 700 MiB. A permit may cover memory that outlives the job it was
// given to (decoded arguments until they are freed): it is held until it is
// given back or dropped, and then goes to the job that has waited longest.
// Handing it on neither allocates nor throws.
inline constexpr std::size_t kHeavyPermits = 1;
class HeavyPermit {
public:
    HeavyPermit() noexcept = default;  // holds none
    HeavyPermit(HeavyPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    HeavyPermit& operator=(HeavyPermit&& other) noexcept {
        if (this != &other) {
            give_back();
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~HeavyPermit() { give_back(); }
    void give_back() noexcept;
    [[nodiscard]] explicit operator bool() const noexcept { return held_; }

private:
    friend void spawn_heavy(std::move_only_function<void(HeavyPermit)> job);
    struct Granted {};
    explicit HeavyPermit(Granted) noexcept : held_(true) {}
    bool held_ = false;
};
// Runs `job` on the blocking pool once a permit is free, handing it over;
// first come first served. Nothing holds a thread while it waits. Called on
// a thread of the blocking pool while a permit is free, it runs the job
// there and then. A job that throws gives its permit back.
void spawn_heavy(std::move_only_function<void(HeavyPermit)> job);
}  // namespace shell::runtime
