#include "platform/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace vostrel_core::worker_pool {

std::size_t core_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

void run_indexed(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& run) {
    if (count == 0) return;
    const std::size_t threads = std::min(std::max<std::size_t>(workers, 1), count);
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i) run(i);
        return;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;

    auto worker = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                run(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_mutex);
                if (!failure) failure = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    } catch (...) {
        // A thread could not be started: let the running ones finish, then report.
        stop.store(true);
        for (auto& thread : pool) thread.join();
        throw;
    }
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vostrel_core::worker_pool
