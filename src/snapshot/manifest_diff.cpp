/*
 * Compares two snapshot manifests and cuts the result into pages. A merge over the two path-sorted
 * entry lists separates modified and unchanged files from those present on one side only; the
 * latter are then paired by content hash and size into renames, and what remains is removed or
 * added. The change list keeps a fixed order of kinds, with paths sorted inside each kind, so
 * offsets into it are repeatable. A page is limited first by count and then by its encoded size.
 */
#include "snapshot/manifest_diff.hpp"

#include <algorithm>

#include "core/identity.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::snapshot {

using snapshot::ManifestEntry;

namespace {

// The identity payload: every member but `id`, keys in byte order, pure
// ASCII.
std::string change_id(const ManifestChange& c) {
    // An absent value still gets its key, with a default json::Value, so the payload has the same
    // seven keys for each kind of change.
    auto optional = [](const auto& v) { return v ? json::Value(*v) : json::Value(); };
    json::Object payload;
    payload.push_back("after_hash", optional(c.after_hash));
    payload.push_back("after_path", optional(c.after_path));
    payload.push_back("after_size", optional(c.after_size));
    payload.push_back("before_hash", optional(c.before_hash));
    payload.push_back("before_path", optional(c.before_path));
    payload.push_back("before_size", optional(c.before_size));
    payload.push_back("kind", json::Value(c.kind));
    std::string text;
    json::StringSink sink(text);
    json::Writer(sink, json::Layout::compact, json::Escaping::ascii).value(json::Value(std::move(payload)));
    return core::blake3_content_id(core::kManifestChangeV1, text);
}

}  // namespace

// Either side may be null, which leaves its three fields unset. The id comes last because it
// hashes the fields filled in before it.
ManifestChange change(std::string_view kind, const ManifestEntry* before, const ManifestEntry* after) {
    ManifestChange c;
    c.kind = std::string(kind);
    if (before) {
        c.before_path = before->path();
        c.before_hash = before->content_hash();
        c.before_size = before->size();
    }
    if (after) {
        c.after_path = after->path();
        c.after_hash = after->content_hash();
        c.after_size = after->size();
    }
    c.id = change_id(c);
    return c;
}

// The groups hold the caller's pointers, so the entries must outlive them. Each group keeps the
// input order, which for the lists in diff_manifests is path order.
std::map<IdentityKey, std::vector<const ManifestEntry*>> by_identity(std::span<const ManifestEntry* const> entries) {
    std::map<IdentityKey, std::vector<const ManifestEntry*>> groups;
    for (const ManifestEntry* e : entries) groups[IdentityKey(e->content_hash(), e->size())].push_back(e);
    return groups;
}

ManifestDiff diff_manifests(const snapshot::SnapshotManifest& before, const snapshot::SnapshotManifest& after) {
    ManifestDiff diff;
    diff.before_snapshot_id = before.snapshot_id();
    diff.after_snapshot_id = after.snapshot_id();

    // Both entry lists are sorted by unique path, so one merge pass pairs them.
    std::vector<ManifestChange> modified;
    // These point into the two manifests' own entry lists, which stay unchanged during the call.
    std::vector<const ManifestEntry*> removed;
    std::vector<const ManifestEntry*> added;
    const auto& b = before.entries();
    const auto& a = after.entries();
    std::size_t i = 0, j = 0;
    while (i < b.size() || j < a.size()) {
        // The end tests come before the element reads, so an exhausted list is never indexed and
        // the rest of the other one drains through its branch. With before a, c and after b, c: a
        // is removed, b is added, and the two c entries are compared.
        if (j == a.size() || (i < b.size() && b[i].path() < a[j].path())) {
            removed.push_back(&b[i++]);
        } else if (i == b.size() || a[j].path() < b[i].path()) {
            added.push_back(&a[j++]);
        } else {
            if (b[i].content_hash() != a[j].content_hash() || b[i].size() != a[j].size())
                modified.push_back(change(kModified, &b[i], &a[j]));
            else
                ++diff.unchanged;
            ++i;
            ++j;
        }
    }

    auto removed_groups = by_identity(removed);
    auto added_groups = by_identity(added);
    std::vector<ManifestChange> renamed;
    std::vector<bool> removed_used(removed.size()), added_used(added.size());
    // Binary search by path. It works because the merge filled both lists in path order, and it
    // expects `e` to be in the list.
    auto index_in = [](const std::vector<const ManifestEntry*>& list, const ManifestEntry* e) {
        return static_cast<std::size_t>(
            std::lower_bound(list.begin(), list.end(), e,
                             [](const ManifestEntry* x, const ManifestEntry* y) { return x->path() < y->path(); }) -
            list.begin());
    };
    for (const auto& [key, gone] : removed_groups) {
        auto found = added_groups.find(key);
        if (found == added_groups.end()) continue;
        const auto& came = found->second;
        // Pairs files of equal content in path order until the shorter group ends: removed x, y
        // and added p, q, r give x to p and y to q, while r stays an addition.
        for (std::size_t k = 0; k < std::min(gone.size(), came.size()); ++k) {
            renamed.push_back(change(kRenamed, gone[k], came[k]));
            removed_used[index_in(removed, gone[k])] = true;
            added_used[index_in(added, came[k])] = true;
        }
    }
    // The pairs were produced in order of content identity, so they are put into path order here.
    // A rename has both sides set, so the dereferences hold.
    std::stable_sort(renamed.begin(), renamed.end(), [](const ManifestChange& x, const ManifestChange& y) {
        if (*x.before_path != *y.before_path) return *x.before_path < *y.before_path;
        return *x.after_path < *y.after_path;
    });

    diff.changes = std::move(modified);
    for (auto& r : renamed) diff.changes.push_back(std::move(r));
    for (std::size_t k = 0; k < removed.size(); ++k)
        if (!removed_used[k]) diff.changes.push_back(change(kRemoved, removed[k], nullptr));
    for (std::size_t k = 0; k < added.size(); ++k)
        if (!added_used[k]) diff.changes.push_back(change(kAdded, nullptr, added[k]));
    return diff;
}

std::string ManifestDiffPage::to_json() const { return json::encode_compact(*this); }

Result<ManifestDiffPage> manifest_diff_page(const ManifestDiff& diff, std::int64_t offset, std::uint64_t limit) {
    if (offset < 0) return make_error("offset must be non-negative");
    if (limit < 1 || limit > kMaxPageLimit)
        return make_error("limit must be between 1 and " + std::to_string(kMaxPageLimit));
    const std::uint64_t start = static_cast<std::uint64_t>(offset);
    const std::uint64_t total = diff.changes.size();

    ManifestDiffPage page;
    page.before_snapshot_id = diff.before_snapshot_id;
    page.after_snapshot_id = diff.after_snapshot_id;
    page.summary.unchanged = diff.unchanged;
    // Counts cover the whole diff, not just this page, so the summary is the same at every offset.
    for (const auto& c : diff.changes) {
        if (c.kind == kModified)
            ++page.summary.modified;
        else if (c.kind == kRenamed)
            ++page.summary.renamed;
        else if (c.kind == kRemoved)
            ++page.summary.removed;
        else
            ++page.summary.added;
    }
    // An offset at or past the end gives an empty page, not an error. Otherwise the end is
    // clipped: of 10 changes, offset 8 with limit 5 returns two.
    if (start < total) {
        const std::uint64_t end = std::min(total, start + limit);
        page.changes.assign(diff.changes.begin() + static_cast<std::ptrdiff_t>(start),
                            diff.changes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Recomputes the page info from the changes now held; its last value tells whether more
    // follow. It must run after each removal, since the info is part of what gets encoded and
    // measured.
    auto settle = [&] {
        page.page = ManifestDiffPageInfo{start, limit, page.changes.size(), total, start + page.changes.size() < total};
    };
    settle();
    // Drops changes from the end only, so those returned stay contiguous and a reader can continue
    // at the offset plus the number received.
    while (!page.changes.empty() && json::encoded_size(page, json::Layout::compact) > kPageByteBudget) {
        page.changes.pop_back();
        page.budget_truncated = true;
        settle();
    }
    return page;
}

}  // namespace vostrel_core::snapshot
