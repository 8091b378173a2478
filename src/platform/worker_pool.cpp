#include "platform/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/bounded.hpp"

namespace vostrel_core::worker_pool {
namespace {

// Threads per core that one call may have, and that calls from inside other
// work may grow the set to.
constexpr std::size_t kThreadsPerCore = 4;

// Sizes of the kernel's CPU masks tried in turn: the mask may be wider than a
// default cpu_set_t.
constexpr int kMaskCpus = CPU_SETSIZE;
constexpr int kMostMaskCpus = 1 << 22;

using CpuSet = std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)>;

CpuSet cpu_set(int cpus) {
    return CpuSet(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
}

// The CPUs the calling thread may run on, ascending; empty when unknown.
std::vector<int> allowed_cpus() {
    std::vector<int> out;
    for (int cpus = kMaskCpus; cpus <= kMostMaskCpus; cpus *= 2) {
        CpuSet set = cpu_set(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) {
            for (int cpu = 0; cpu < cpus; ++cpu)
                if (CPU_ISSET_S(cpu, size, set.get())) out.push_back(cpu);
            return out;
        }
        if (errno != EINVAL) break;
    }
    return out;
}

// Only a placement: a thread the kernel will not move stays where it is.
void set_cpus(pthread_t thread, std::span<const int> cpus) {
    if (cpus.empty()) return;
    const int count = cpus.back() + 1;
    CpuSet set = cpu_set(count);
    if (!set) return;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set.get());
    for (int cpu : cpus) CPU_SET_S(cpu, size, set.get());
    (void)::pthread_setaffinity_np(thread, size, set.get());
}

std::size_t affinity_cpus() {
    const std::size_t cpus = allowed_cpus().size();
    return cpus ? cpus : std::thread::hardware_concurrency();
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

struct Helper;

// One call's work, shared by the caller and the helpers it was given.
struct Job {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* run = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // The caller's CPUs, which each helper takes on once it has started
    // where it was placed.
    std::vector<int> cpus;
    // Guarded by the pool's mutex.
    std::vector<Helper*> given;  // helpers handed the job, some not started on it yet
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

// One kept thread; it waits until it is handed a job.
struct Helper {
    pthread_t thread{};
    std::condition_variable wake;
    Job* job = nullptr;  // handed, not started yet; guarded by the pool's mutex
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

    // Hands the job to up to `helpers` threads, starting those that are
    // missing; a call from a helper thread takes what the nested bound
    // allows. The number handed.
    std::size_t post(Job& job, std::size_t helpers) {
        job.cpus = allowed_cpus();
        const int here = ::sched_getcpu();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (t_helper) {
                const std::size_t bound = kThreadsPerCore * core_count();
                const std::size_t startable = threads_.size() < bound ? bound - threads_.size() : 0;
                helpers = std::min(helpers, idle_.size() + startable);
            }
            while (idle_.size() < helpers) start();
            // A woken thread would be queued behind its waker on the waker's
            // CPU, which the kernel favours and seldom leaves while both have
            // work: each helper is sent to the next CPU of the caller's mask
            // before it wakes, and widens its mask again once running there.
            const auto at = std::find(job.cpus.begin(), job.cpus.end(), here);
            const std::size_t first = at == job.cpus.end() ? 0 : static_cast<std::size_t>(at - job.cpus.begin()) + 1;
            for (std::size_t k = 0; k < helpers; ++k) {
                Helper* helper = idle_.back();
                idle_.pop_back();
                if (!job.cpus.empty()) set_cpus(helper->thread, std::span(&job.cpus[(first + k) % job.cpus.size()], 1));
                helper->job = &job;
                job.given.push_back(helper);
            }
        }
        // Only this thread changes the list.
        for (Helper* helper : job.given) helper->wake.notify_one();
        return helpers;
    }

    // Takes the job back from helpers that have not started on it and waits
    // until none works on it.
    void finish(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (Helper* helper : job.given) {
            if (helper->job != &job) continue;
            helper->job = nullptr;
            idle_.push_back(helper);
        }
        done_.wait(lock, [&] { return job.working == 0; });
    }

private:
    // Called with the mutex held; a thread that cannot be started throws
    // std::system_error and leaves the set as it was.
    void start() {
        auto helper = std::make_unique<Helper>();
        std::thread thread(&Pool::loop, this, helper.get());
        helper->thread = thread.native_handle();
        thread.detach();
        idle_.push_back(helper.get());
        threads_.push_back(std::move(helper));
    }

    void loop(Helper* self) {
        t_helper = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            self->wake.wait(lock, [&] { return self->job != nullptr; });
            Job* job = std::exchange(self->job, nullptr);
            ++job->working;
            lock.unlock();
            set_cpus(::pthread_self(), job->cpus);
            job->work();
            lock.lock();
            idle_.push_back(self);
            if (--job->working == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable done_;                  // callers wait for their helpers to leave
    std::vector<std::unique_ptr<Helper>> threads_;  // every thread started
    std::vector<Helper*> idle_;                     // threads without a job, the last used last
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
