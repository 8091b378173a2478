/*
 * Compares two inventory sides and reduces the difference to added, removed, replaced and moved
 * counts. Both lists are sorted by path and merged in one pass; one-sided files go into two pools
 * of hash and size, and the overlap of the pools becomes the moved count. Paths without hashes are
 * counted separately by name.
 */
#include "store/changeset_summary.hpp"

#include <algorithm>
#include <utility>

namespace vostrel_core::store {

namespace {

using Pair = std::pair<std::string_view, std::uint64_t>;  // content hash, size

// Returns pointers into entries, which must outlive the result; the caller's list keeps its own
// order.
std::vector<const SummaryEntry*> by_path(const std::vector<SummaryEntry>& entries) {
    std::vector<const SummaryEntry*> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(&e);
    std::sort(out.begin(), out.end(),
              [](const SummaryEntry* a, const SummaryEntry* b) { return a->relative_path < b->relative_path; });
    return out;
}

// Sorts both arguments in place, then counts matches with multiplicity: {x, x, y} against {x, y,
// y} gives 2, because each element pairs at most once.
std::uint64_t multiset_intersection(std::vector<Pair>& a, std::vector<Pair>& b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::uint64_t common = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++common;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return common;
}

// Paths of `of` that are not in `in`, each counted once.
std::uint64_t count_missing(std::vector<std::string_view> of, std::vector<std::string_view> in) {
    std::sort(of.begin(), of.end());
    of.erase(std::unique(of.begin(), of.end()), of.end());
    std::sort(in.begin(), in.end());
    std::uint64_t missing = 0;
    for (std::string_view path : of)
        if (!std::binary_search(in.begin(), in.end(), path)) ++missing;
    return missing;
}

}  // namespace

ChangesetSummary ChangesetSummary::derive(const SummarySide& base, const SummarySide& candidate) {
    // If only one side covers all files, both fall back to media records so that like is compared
    // with like.
    const bool all_files = base.coverage == kAllFilesCoverage && candidate.coverage == kAllFilesCoverage;
    const auto b = by_path(all_files ? base.files : base.records);
    const auto c = by_path(all_files ? candidate.files : candidate.records);

    ChangesetSummary out;
    std::vector<Pair> removed_pool, added_pool;
    std::size_t i = 0, j = 0;
    while (i < b.size() || j < c.size()) {
        // The exhausted-list tests come first, so neither index is dereferenced past its end.
        if (j == c.size() || (i < b.size() && b[i]->relative_path < c[j]->relative_path)) {
            removed_pool.emplace_back(b[i]->content_hash, b[i]->size);
            ++i;
        } else if (i == b.size() || c[j]->relative_path < b[i]->relative_path) {
            added_pool.emplace_back(c[j]->content_hash, c[j]->size);
            ++j;
        } else {
            if (b[i]->content_hash != c[j]->content_hash || b[i]->size != c[j]->size) ++out.replaced;
            ++i;
            ++j;
        }
    }
    // Base {a:h1, b:h2} against candidate {a:h3, c:h2}, sizes equal, gives replaced 1 and moved 1,
    // with added and removed 0. The overlap cannot exceed either pool, so the subtractions below
    // cannot wrap.
    out.moved = multiset_intersection(removed_pool, added_pool);
    out.added = added_pool.size() - out.moved;
    out.removed = removed_pool.size() - out.moved;
    if (!all_files) {
        // Unsupported paths carry no hash or size, so a renamed one counts as one added and one
        // removed, never as moved.
        out.added += count_missing(candidate.unsupported_paths, base.unsupported_paths);
        out.removed += count_missing(base.unsupported_paths, candidate.unsupported_paths);
    }
    return out;
}

}  // namespace vostrel_core::store
