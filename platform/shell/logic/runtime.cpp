#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "shell/logic/pool.hpp"

namespace shell::runtime {

struct PoolJob::Node {
    std::move_only_function<void()> job;
    Node* next = nullptr;  // in the pool's queue
    // The node itself while it is queued, so that it outlives its owners
    // until it has run.
    std::shared_ptr<Node> queued;
};

namespace {

using Node = PoolJob::Node;

class Pool;
// The pool whose worker this thread is, if any.
thread_local const Pool* current_pool = nullptr;

// A queue of jobs served by worker threads. The fixed pool keeps `min`
// threads for the process's life; the elastic one starts a thread whenever
// no worker is idle, up to `max`, and lets a thread go after it has idled
// for a while. Queueing takes a node made beforehand and links it in, so it
// cannot fail; a thread that cannot start leaves the job to the threads
// there are, or to the next one that starts. The reference it is handed
// becomes the queue's before any thread can run the job, so a job its
// submitter lets go of is freed, with what it holds, by the thread that ran
// it, never by the one that queued it.
class Pool {
public:
    Pool(std::size_t min, std::size_t max, std::chrono::seconds keep_alive)
        : min_(min), max_(max), keep_alive_(keep_alive) {}

    void queue(std::shared_ptr<Node> node) noexcept {
        std::unique_lock lock(mutex_);
        if (node->queued) return;
        Node* queued = node.get();
        queued->queued = std::move(node);
        (tail_ ? tail_->next : head_) = queued;
        tail_ = queued;
        ++queued_;
        const bool start = idle_ < queued_ && threads_ < max_;
        if (start) ++threads_;
        lock.unlock();
        if (start) start_thread();
        ready_.notify_one();
    }

private:
    void start_thread() noexcept {
        try {
            std::thread([this] { work(); }).detach();
        } catch (...) {
            std::lock_guard lock(mutex_);
            --threads_;
        }
    }

    void work() {
        current_pool = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool woke = ready_.wait_for(lock, keep_alive_, [this] { return head_ != nullptr; });
            --idle_;
            if (!woke) {
                if (threads_ > min_) {
                    --threads_;
                    return;
                }
                continue;
            }
            Node* node = head_;
            head_ = node->next;
            if (!head_) tail_ = nullptr;
            node->next = nullptr;
            --queued_;
            // From here the job may be queued again, and runs again after
            // this run.
            std::shared_ptr<Node> held = std::move(node->queued);
            lock.unlock();
            node->job();
            // What a finished job holds goes before the lock is taken again:
            // a call's decoded arguments can take a second to free, and
            // every queueing would wait for them.
            held.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::size_t queued_ = 0, threads_ = 0, idle_ = 0;
    const std::size_t min_, max_;
    const std::chrono::seconds keep_alive_;
};

// Both pools live until the process ends; they are never destroyed, so a
// worker parked at exit touches nothing that is gone.
Pool& workers() {
    static Pool* pool = new Pool(0, std::max(2u, std::thread::hardware_concurrency()), std::chrono::seconds(3600));
    return *pool;
}

Pool& blocking_pool() {
    static Pool* pool = new Pool(0, 512, std::chrono::seconds(10));
    return *pool;
}

std::shared_ptr<Node> node_of(std::move_only_function<void()> job) {
    auto node = std::make_shared<Node>();
    node->job = std::move(job);
    return node;
}

std::atomic<std::uint64_t> next_task_id{1};

// Who waits for a heavy permit, first come first served, each as a job made
// ahead, so that a permit given back is handed on by queueing that job.
struct HeavyQueue {
    std::mutex mutex;
    std::size_t free = kHeavyPermits;
    std::deque<PoolJob> waiting;
};

HeavyQueue& heavy_queue() {
    static auto* queue = new HeavyQueue;
    return *queue;
}

// Takes a permit if one is free, and lets go of the lock then.
bool take_free_permit(HeavyQueue& queue, std::unique_lock<std::mutex>& lock) {
    if (queue.free == 0) return false;
    --queue.free;
    lock.unlock();
    return true;
}

}  // namespace

PoolJob::PoolJob(std::move_only_function<void()> job) : node_(node_of(std::move(job))) {}

void PoolJob::queue() const& noexcept { blocking_pool().queue(node_); }

void PoolJob::queue() && noexcept { blocking_pool().queue(std::move(node_)); }

void spawn(std::move_only_function<void()> task) { workers().queue(node_of(std::move(task))); }

void spawn_blocking(std::move_only_function<void()> job) {
    blocking_pool().queue(node_of([job = std::move(job)]() mutable { (void)run_here(job); }));
}

void spawn_blocking(std::move_only_function<void()> job,
                    std::move_only_function<void(std::optional<TaskFailure>)> done) {
    // The report is made along with the job, so that nothing is left to
    // allocate, and nothing can fail, between the job's end and its report.
    auto report = node_of(nullptr);
    auto failure = std::make_shared<std::optional<TaskFailure>>();
    report->job = [failure, done = std::move(done)]() mutable { done(std::move(*failure)); };
    blocking_pool().queue(node_of([job = std::move(job), failure, report = std::move(report)]() mutable {
        *failure = run_here(job);
        workers().queue(std::move(report));
    }));
}

TaskFailure current_task_failure() noexcept {
    try {
        const std::string task = "task " + std::to_string(next_task_id.fetch_add(1));
        try {
            throw;
        } catch (const std::exception& error) {
            return TaskFailure{task + " panicked with message \"" + error.what() + "\""};
        } catch (...) {
            return TaskFailure{task + " panicked"};
        }
    } catch (...) {
        // Short enough to live inside the string itself.
        return TaskFailure{"out of memory"};
    }
}

void HeavyPermit::give_back() noexcept {
    if (!std::exchange(held_, false)) return;
    HeavyQueue& queue = heavy_queue();
    std::unique_lock lock(queue.mutex);
    if (queue.waiting.empty()) {
        ++queue.free;
        return;
    }
    PoolJob next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    lock.unlock();
    std::move(next).queue();
}

void spawn_heavy(std::move_only_function<void(HeavyPermit)> job) {
    HeavyQueue& queue = heavy_queue();
    std::unique_lock lock(queue.mutex);
    // A thread of the blocking pool runs the job itself: the memory that the
    // last heavy job there freed is then at hand, as it is not in another
    // thread's heap.
    if (current_pool == &blocking_pool() && take_free_permit(queue, lock)) {
        (void)run_here([&] { job(HeavyPermit(HeavyPermit::Granted{})); });
        return;
    }
    lock.unlock();
    PoolJob granted([job = std::move(job)]() mutable {
        // The permit was handed to this job when it was queued.
        (void)run_here([&] { job(HeavyPermit(HeavyPermit::Granted{})); });
    });
    lock.lock();
    if (take_free_permit(queue, lock)) std::move(granted).queue();
    else queue.waiting.push_back(std::move(granted));
}

}  // namespace shell::runtime
