// A pool of exactly N worker threads that maps work items to results in input order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vostrel_core::worker_pool {

// Calls run(i) once for every i in [0, count) on min(workers, count) threads
// (workers < 1 counts as 1), handing out indices dynamically. With one thread
// the calling thread does the work. An exception thrown by run stops the
// hand-out and is rethrown on the calling thread after every worker joined.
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

}  // namespace vostrel_core::worker_pool
