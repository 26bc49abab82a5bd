#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app.hpp"

namespace shell::runtime {

namespace {

// A queue served by worker threads. The fixed pool keeps `min` threads for
// the process's life; the elastic one starts a thread whenever no worker is
// idle, up to `max`, and lets a thread go after it has idled for a while.
class Pool {
public:
    Pool(std::size_t min, std::size_t max, std::chrono::seconds keep_alive)
        : min_(min), max_(max), keep_alive_(keep_alive) {}

    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_ < max_) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        }
        lock.unlock();
        ready_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool woke = ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty(); });
            --idle_;
            if (!woke) {
                if (threads_ > min_) {
                    --threads_;
                    return;
                }
                continue;
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            // What the task holds goes before the lock is taken again: a
            // call's decoded arguments can take a second to free, and every
            // submit would wait for them.
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_ = 0;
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

std::atomic<std::uint64_t> next_task_id{1};

std::optional<TaskFailure> run_task(std::uint64_t id, const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& error) {
        return TaskFailure{"task " + std::to_string(id) + " panicked with message \"" + error.what() + "\""};
    } catch (...) {
        return TaskFailure{"task " + std::to_string(id) + " panicked"};
    }
    return std::nullopt;
}

// The heavy places: how many are free, and who waits for one, first come
// first served. A waiter is handed its place by a call that must be quick
// (it queues a job or wakes a thread), since it runs wherever a place is
// dropped.
struct HeavyQueue {
    std::mutex mutex;
    std::size_t free = kHeavyPlaces;
    std::deque<std::function<void(Heavy)>> waiting;
};

HeavyQueue& heavy_queue() {
    static auto* queue = new HeavyQueue;
    return *queue;
}

}  // namespace

class HeavyPlace {
public:
    HeavyPlace() = default;
    HeavyPlace(const HeavyPlace&) = delete;
    HeavyPlace& operator=(const HeavyPlace&) = delete;
    ~HeavyPlace() {
        HeavyQueue& queue = heavy_queue();
        std::unique_lock lock(queue.mutex);
        if (queue.waiting.empty()) {
            ++queue.free;
            return;
        }
        auto grant = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        lock.unlock();
        grant(std::make_shared<HeavyPlace>());
    }
};

namespace {

void ask_for_heavy_place(std::function<void(Heavy)> grant) {
    HeavyQueue& queue = heavy_queue();
    std::unique_lock lock(queue.mutex);
    if (queue.free == 0) {
        queue.waiting.push_back(std::move(grant));
        return;
    }
    --queue.free;
    lock.unlock();
    grant(std::make_shared<HeavyPlace>());
}

}  // namespace

void spawn(std::function<void()> task) { workers().submit(std::move(task)); }

void spawn_blocking(std::function<void()> job) {
    blocking_pool().submit([job = std::move(job)] { (void)run_task(next_task_id.fetch_add(1), job); });
}

void spawn_heavy(std::function<void(Heavy)> job) {
    ask_for_heavy_place([job = std::move(job)](Heavy place) mutable {
        spawn_blocking([job = std::move(job), place = std::move(place)]() mutable { job(std::move(place)); });
    });
}

Heavy wait_for_heavy_place() {
    std::promise<Heavy> granted;
    auto place = granted.get_future();
    ask_for_heavy_place([&granted](Heavy given) { granted.set_value(std::move(given)); });
    return place.get();
}

void spawn_blocking(std::function<void()> job, std::function<void(std::optional<TaskFailure>)> done) {
    std::uint64_t id = next_task_id.fetch_add(1);
    blocking_pool().submit([id, job = std::move(job), done = std::move(done)]() mutable {
        auto failure = run_task(id, job);
        spawn([failure = std::move(failure), done = std::move(done)]() mutable { done(std::move(failure)); });
    });
}

std::optional<TaskFailure> run_here(const std::function<void()>& job) {
    return run_task(next_task_id.fetch_add(1), job);
}

}  // namespace shell::runtime
