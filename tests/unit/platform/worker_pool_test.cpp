/*
 * Exercises the pool through its two entry points, one returning a value per index and one only
 * running work. The tests record thread ids under a mutex, or count with atomics, to learn how
 * many threads really took part, and use short sleeps or a rendezvous so that items overlap
 * instead of being finished by one fast thread. Further tests cover the inputs to sizing, which
 * are the affinity mask and the cgroup quota text. The last one changes the CPU mask of the
 * calling thread and restores it on exit.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/worker_pool.hpp"

using namespace vostrel_core;

TEST(WorkerPool, ResultsInInputOrderForAnyWorkerCount) {
    for (std::size_t workers : {1u, 8u}) {
        auto results =
            worker_pool::parallel_map<Result<std::string>>(workers, 500, [](std::size_t i) -> Result<std::string> {
                // Uneven work so that completion order differs from index order.
                if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Items 3, 53, 103 and so on fail, ten in all. An error is an ordinary result
                // stored in its own slot and does not stop the other items.
                if (i % 50 == 3) return make_error("item " + std::to_string(i) + " failed");
                return std::to_string(i * i);
            });
        ASSERT_EQ(results.size(), 500u);
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i % 50 == 3) {
                ASSERT_FALSE(results[i].ok());
                EXPECT_EQ(results[i].error().render(), "item " + std::to_string(i) + " failed");
            } else {
                ASSERT_TRUE(results[i].ok());
                EXPECT_EQ(*results[i], std::to_string(i * i)) << "workers " << workers;
            }
        }
    }
}

TEST(WorkerPool, RunsExactlyTheRequestedNumberOfThreads) {
    // Up to four threads per core.
    for (std::size_t workers : {1u, 3u, 8u}) {
        // On a single core, 8 becomes 4; without the cap the rendezvous below would wait for
        // threads that are never started.
        workers = std::min(workers, 4 * worker_pool::core_count());
        std::mutex mutex;
        std::condition_variable cv;
        std::set<std::thread::id> ids;
        std::size_t running = 0;
        bool all_arrived = false;
        worker_pool::parallel_map<int>(workers, 64, [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
            // The first item of each worker waits until `workers` items are in
            // flight at once: only possible with that many threads.
            if (!all_arrived) {
                // A waiting worker cannot take another item, so this counts distinct threads. It
                // is never decremented: once everyone has arrived, the remaining items skip the
                // block.
                ++running;
                if (running == workers) {
                    all_arrived = true;
                    cv.notify_all();
                }
                // Waiting releases the mutex, which lets the other workers enter. The time limit
                // turns a missing thread into a failed expectation instead of a hang.
                bool reached = cv.wait_for(lock, std::chrono::seconds(10), [&] { return all_arrived; });
                EXPECT_TRUE(reached) << "only " << running << " of " << workers << " workers ran";
            }
            return static_cast<int>(i);
        });
        EXPECT_EQ(ids.size(), workers);
    }
}

TEST(WorkerPool, NeverMoreThreadsThanItems) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    auto results = worker_pool::parallel_map<int>(8, 2, [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
        return static_cast<int>(i) + 1;
    });
    EXPECT_EQ(results, (std::vector<int>{1, 2}));
    EXPECT_LE(ids.size(), 2u);
    // With no items the result is empty and the function is never called.
    EXPECT_TRUE(worker_pool::parallel_map<int>(4, 0, [](std::size_t) { return 0; }).empty());
}

TEST(WorkerPool, ExceptionIsRethrownOnCallerAfterJoin) {
    std::atomic<int> done{0};
    // The counter and the lambda live in this frame, so helpers must have finished before the
    // exception leaves run_indexed. Item 10 throws before its increment and is never counted.
    EXPECT_THROW(worker_pool::run_indexed(4, 1000,
                                          [&](std::size_t i) {
                                              if (i == 10) throw std::runtime_error("boom");
                                              ++done;
                                          }),
                 std::runtime_error);
    EXPECT_LT(done.load(), 1000);
}

TEST(WorkerPool, ThreadsAreKeptForTheNextCall) {
    // A hundred calls on four threads each: without kept threads, three
    // hundred helpers would start.
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for (int call = 0; call < 100; ++call) {
        worker_pool::run_indexed(4, 16, [&](std::size_t) {
            // Sleeping outside the lock lets items overlap, giving helpers time to claim some
            // before the caller has done them all.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
    }
    EXPECT_GE(ids.size(), 2u);
    // Leaves room for different helpers to serve different calls, yet stays far below three
    // hundred.
    EXPECT_LE(ids.size(), 32u);
}

TEST(WorkerPool, CallsFromInsideWorkFinish) {
    std::atomic<std::size_t> sum{0};
    worker_pool::run_indexed(
        4, 8, [&](std::size_t i) { worker_pool::run_indexed(4, 100, [&](std::size_t j) { sum += i * 100 + j; }); });
    // For i below 8 and j below 100, i * 100 + j takes each value from 0 to 799 once, so the sum
    // is 319600 only if no inner item is lost or repeated.
    EXPECT_EQ(sum.load(), 799u * 800u / 2u);
}

TEST(WorkerPool, CoreCountFollowsTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(worker_pool::core_count(), 1u);
    EXPECT_LE(worker_pool::core_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(WorkerPool, CpuQuotaOfCgroupCpuMax) {
    struct Case {
        std::string_view text;
        // Quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 1 /
        // 1000000 still gives 1. No value means no usable limit, either because the quota is max
        // or because the text is malformed, zero, negative, too large or wrongly spaced.
        std::optional<std::size_t> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"max 100000", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"100000 100000", 1},
        {"50000 100000\n", 1},
        {"1 1000000", 1},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"200000", std::nullopt},
        {"200000 0", std::nullopt},
        {"0 100000", std::nullopt},
        {"-200000 100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"200000 100000 7", std::nullopt},
        {"200000  100000", std::nullopt},
        {"99999999999999999999999 100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(worker_pool::cpu_quota(c.text), c.cpus) << c.text;
}

TEST(WorkerPool, AtMostFourThreadsPerCore) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    // Asks for far more threads than allowed, with enough items that their number is not what
    // limits the count.
    worker_pool::run_indexed(1000, 4000, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_LE(ids.size(), 4 * worker_pool::core_count());
}

namespace {

// The calling thread's CPUs, ascending.
std::vector<int> thread_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    // Pid 0 means the calling thread. A failed call returns an empty list, which the test below
    // treats like a single CPU and skips.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

void pin(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    // A failed ASSERT returns from this function only, so the caller carries on with the failure
    // recorded.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace

// A woken helper is sent to another CPU than its caller's, even while that
// CPU is busy, and may run on all of the caller's CPUs once it works.
TEST(WorkerPool, HelpersWorkBesideTheCallerOnAnotherCpu) {
    const std::vector<int> all = thread_cpus();
    if (all.size() < 2) GTEST_SKIP() << "one CPU";
    const int a = all[0], b = all[1];
    // Restores the mask even when an ASSERT leaves the test early, so later tests on this thread
    // see all their CPUs again.
    struct Restore {
        std::vector<int> cpus;
        ~Restore() {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : cpus) CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
    } restore{all};

    // The helper starts while its caller may use one CPU only.
    pin({a});
    // A new thread inherits its creator's mask, so a helper started here is confined to CPU a. The
    // later check for two allowed CPUs shows that it was widened.
    worker_pool::run_indexed(2, 2, [](std::size_t) {});
    // The other CPU is kept busy, so it is never the idle CPU a woken thread
    // would be given anyway.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        pin({b});
        // Lowest priority, applied to this thread alone through its own id, so the spinning loop
        // gives way when a helper wants the CPU.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        while (!stop.load()) {
        }
    });
    pin({a, b});

    struct Ran {
        std::thread::id thread;
        int cpu = -1;
        int allowed = 0;
    };
    // Each item writes only its own slot, so no lock is needed, and the slots are read after
    // run_indexed has returned.
    Ran ran[2];
    std::atomic<int> arrived{0};
    worker_pool::run_indexed(2, 2, [&](std::size_t i) {
        ran[i] = {std::this_thread::get_id(), sched_getcpu(), static_cast<int>(thread_cpus().size())};
        // Both items in flight at once: one on the caller, one on the helper.
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Spinning keeps both threads on their CPUs. If one thread had to run both items, the
        // first would time out and the count would still reach 2, so the thread ids have to be
        // compared as well.
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        }
    });
    stop = true;
    // Joined before the assertions, because an early return would destroy a joinable std::thread
    // and terminate the process.
    busy.join();

    ASSERT_EQ(arrived.load(), 2);
    EXPECT_NE(ran[0].thread, ran[1].thread);
    EXPECT_NE(ran[0].cpu, ran[1].cpu);
    EXPECT_EQ(ran[0].allowed, 2);
    EXPECT_EQ(ran[1].allowed, 2);
}
