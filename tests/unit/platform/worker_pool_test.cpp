#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/worker_pool.hpp"

using namespace vostrel_core;

TEST(WorkerPool, ResultsInInputOrderForAnyWorkerCount) {
    for (std::size_t workers : {1u, 8u}) {
        auto results = worker_pool::parallel_map<Result<std::string>>(workers, 500, [](std::size_t i) -> Result<std::string> {
            // Uneven work so that completion order differs from index order.
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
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
    for (std::size_t workers : {1u, 3u, 8u}) {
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
                ++running;
                if (running == workers) {
                    all_arrived = true;
                    cv.notify_all();
                }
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
    EXPECT_TRUE(worker_pool::parallel_map<int>(4, 0, [](std::size_t) { return 0; }).empty());
}

TEST(WorkerPool, ExceptionIsRethrownOnCallerAfterJoin) {
    std::atomic<int> done{0};
    EXPECT_THROW(worker_pool::run_indexed(4, 1000,
                                          [&](std::size_t i) {
                                              if (i == 10) throw std::runtime_error("boom");
                                              ++done;
                                          }),
                 std::runtime_error);
    EXPECT_LT(done.load(), 1000);
}
