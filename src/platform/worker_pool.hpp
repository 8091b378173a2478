// Maps work items to results in input order on N threads: the caller and
// N - 1 helpers from one process-wide set of threads, kept for the next call.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::worker_pool {

// The CPUs this process may use, at least 1: those of its affinity mask,
// fewer under a cgroup CPU quota. Every thread count follows it.
std::size_t core_count();

// The CPUs a cgroup v2 "cpu.max" text allows, rounded up: "200000 100000"
// is 2; none for "max" (no quota) and for text that is not a quota.
std::optional<std::size_t> cpu_quota(std::string_view cpu_max);

// Calls run(i) once for every i in [0, count) on min(workers, count, four
// per core) threads (workers < 1 counts as 1), the calling thread among
// them, handing out indices dynamically. With one thread the calling thread
// does the work. Called from inside other work, it takes only helpers that
// are idle or can be started while the set stays within four per core. An exception thrown
// by run stops the hand-out and is rethrown on the calling thread once no
// helper works on the call any more; a helper that cannot be started throws
// std::system_error before any work.
void run_indexed(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& run);

// Results of f(0) ... f(count - 1), in index order whatever the worker count.
// Work functions report failures through their result type (Result<...>).
template <class T, class F>
std::vector<T> parallel_map(std::size_t workers, std::size_t count, F&& f) {
    std::vector<std::optional<T>> slots(count);
    run_indexed(workers, count, [&](std::size_t i) { slots[i].emplace(f(i)); });
    std::vector<T> out;
    out.reserve(count);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

// Like parallel_map for work that can fail: once an item fails, items not yet
// started are skipped, and the first failure in index order among the items
// that ran is returned. A thread that cannot be started fails with
// `pool_error` over its cause.
template <class T, class F>
Result<std::vector<T>> try_parallel_map(std::size_t workers, std::size_t count, F&& f, const std::string& pool_error) {
    std::atomic<bool> failed{false};
    std::vector<std::optional<Result<T>>> slots;
    try {
        slots = parallel_map<std::optional<Result<T>>>(workers, count, [&](std::size_t i) -> std::optional<Result<T>> {
            if (failed.load(std::memory_order_relaxed)) return std::nullopt;
            Result<T> r = f(i);
            if (!r.ok()) failed.store(true, std::memory_order_relaxed);
            return r;
        });
    } catch (const std::system_error& e) {
        return Error::os(e.code().value()).context(pool_error);
    }
    for (auto& slot : slots)
        if (slot && !slot->ok()) return std::move(*slot).error();
    std::vector<T> out;
    out.reserve(count);
    for (auto& slot : slots) out.push_back(std::move(*slot).value());
    return out;
}

}  // namespace vostrel_core::worker_pool
