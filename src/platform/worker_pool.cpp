#include "platform/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fs/bounded.hpp"

namespace vostrel_core::worker_pool {
namespace {

// Threads per core that one call may have, and that calls from inside other
// work may grow the set to.
constexpr std::size_t kThreadsPerCore = 4;

std::size_t affinity_cpus() {
    // The mask may be wider than a default cpu_set_t: grow it until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
        if (errno != EINVAL) break;
    }
    return std::thread::hardware_concurrency();
}

std::optional<std::string> read_small(const fs::Path& path) {
    auto text = fs::load_bounded(path, 1 << 16, {}, {});
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

// The smallest quota of this process's cgroup v2 group and its parents.
std::optional<std::size_t> cgroup_cpus() {
    const auto groups = read_small("/proc/self/cgroup");
    if (!groups) return std::nullopt;
    // The unified hierarchy's line is "0::/path".
    std::string_view rest = *groups;
    std::string_view group;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.starts_with("0::/")) group = line.substr(4);
    }
    std::optional<std::size_t> least;
    const fs::Path root = "/sys/fs/cgroup";
    fs::Path dir = group.empty() ? root : root / group;
    for (;;) {
        if (const auto max = read_small(dir / "cpu.max"))
            if (const auto cpus = cpu_quota(*max)) least = least ? std::min(*least, *cpus) : *cpus;
        if (dir == root || !dir.has_relative_path()) break;
        dir = dir.parent_path();
    }
    return least;
}

// One call's work, shared by the caller and the helpers it was given.
struct Job {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* run = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // Guarded by the pool's mutex.
    std::size_t open_slots = 0;  // helpers promised that have not joined yet
    std::size_t working = 0;     // helpers inside work()

    void work() {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                (*run)(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_mutex);
                if (!failure) failure = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
    }
};

thread_local bool t_helper = false;

// The threads every call shares. Never destroyed: its threads wait on it
// until the process ends.
class Pool {
public:
    static Pool& instance() {
        static Pool* pool = new Pool;
        return *pool;
    }

    // Promises the job up to `helpers` threads, starting those that are
    // missing; a call from a helper thread takes what the nested bound
    // allows. The number promised.
    std::size_t post(Job& job, std::size_t helpers) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (t_helper) {
            const std::size_t bound = kThreadsPerCore * core_count();
            const std::size_t startable = threads_ < bound ? bound - threads_ : 0;
            helpers = std::min(helpers, idle_ - promised_ + startable);
        }
        while (idle_ - promised_ < helpers) {
            std::thread(&Pool::loop, this).detach();
            ++threads_;
            ++idle_;
        }
        if (helpers == 0) return 0;
        job.open_slots = helpers;
        promised_ += helpers;
        jobs_.push_back(&job);
        wake_.notify_all();
        return helpers;
    }

    // Withdraws the slots no helper took and waits until none works on the job.
    void finish(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (job.open_slots) {
            promised_ -= job.open_slots;
            job.open_slots = 0;
            jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        }
        done_.wait(lock, [&] { return job.working == 0; });
    }

private:
    void loop() {
        t_helper = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            if (--job->open_slots == 0) jobs_.pop_front();
            --promised_;
            --idle_;
            ++job->working;
            lock.unlock();
            job->work();
            lock.lock();
            ++idle_;
            if (--job->working == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // idle threads wait for an open slot
    std::condition_variable done_;  // callers wait for their helpers to leave
    std::deque<Job*> jobs_;         // jobs with open slots, oldest first
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;      // threads not inside a job
    std::size_t promised_ = 0;  // open slots over all jobs, at most idle_
};

}  // namespace

std::optional<std::size_t> cpu_quota(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0));
}

std::size_t core_count() {
    static const std::size_t cores = [] {
        std::size_t n = affinity_cpus();
        if (const auto quota = cgroup_cpus()) n = std::min(n, *quota);
        return std::max<std::size_t>(n, 1);
    }();
    return cores;
}

void run_indexed(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& run) {
    if (count == 0) return;
    const std::size_t threads = std::min({std::max<std::size_t>(workers, 1), count, kThreadsPerCore * core_count()});
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i) run(i);
        return;
    }
    Job job;
    job.count = count;
    job.run = &run;
    Pool& pool = Pool::instance();
    pool.post(job, threads - 1);
    job.work();
    pool.finish(job);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace vostrel_core::worker_pool
