// Differences between two snapshot manifests, and bounded pages of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/record.hpp"
#include "snapshot/manifest.hpp"
#include "platform/error.hpp"

namespace vostrel_core::snapshot {

inline constexpr std::uint64_t kMaxPageLimit = 200;
// Counted in bytes, unlike kMaxPageLimit, which counts rows. The two bounds work independently: a
// page of 200 rows fits only if its rows average less than about 250 bytes, so long paths can fill
// the budget well before the row limit is reached.
inline constexpr std::size_t kPageByteBudget = 50000;

// Kind values for change rows. Files that did not change have no kind here and appear only as a
// count.
inline constexpr std::string_view kAdded = "added";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kRenamed = "renamed";

// One change row; the side a kind lacks is null.
struct ManifestChange {
    std::string id;
    std::string kind;
    // Optional because an added file has no earlier side and a removed one no later side. A row
    // for a removed file carries before_path, before_hash and before_size, and leaves the three
    // after_ members empty.
    std::optional<std::string> before_path;
    std::optional<std::string> after_path;
    std::optional<std::string> before_hash;
    std::optional<std::string> after_hash;
    std::optional<std::uint64_t> before_size;
    std::optional<std::uint64_t> after_size;
    bool operator==(const ManifestChange&) const = default;

    static constexpr std::string_view kJsonName = "ManifestChange";
    static constexpr auto json_fields() {
        using C = ManifestChange;
        // Shared by the six optional members, which are null when absent; id and kind take no such
        // policy.
        constexpr auto null = json::Absent::null;
        return json::fields(
            json::field<&C::id>("id"), json::field<&C::kind>("kind"), json::field<&C::before_path>("before_path", null),
            json::field<&C::after_path>("after_path", null), json::field<&C::before_hash>("before_hash", null),
            json::field<&C::after_hash>("after_hash", null), json::field<&C::before_size>("before_size", null),
            json::field<&C::after_size>("after_size", null));
    }
};

// The whole comparison, held in memory. It has no JSON table of its own: manifest_diff_page takes
// it by const reference, so one diff can serve many pages.
struct ManifestDiff {
    std::string before_snapshot_id;
    std::string after_snapshot_id;
    std::vector<ManifestChange> changes;  // modified, renamed, removed, added
    std::uint64_t unchanged = 0;
};

struct ManifestDiffSummary {
    std::uint64_t unchanged = 0;
    std::uint64_t modified = 0;
    std::uint64_t renamed = 0;
    std::uint64_t removed = 0;
    std::uint64_t added = 0;
    bool operator==(const ManifestDiffSummary&) const = default;

    static constexpr std::string_view kJsonName = "ManifestDiffSummary";
    static constexpr auto json_fields() {
        using S = ManifestDiffSummary;
        return json::fields(json::field<&S::unchanged>("unchanged"), json::field<&S::modified>("modified"),
                            json::field<&S::renamed>("renamed"), json::field<&S::removed>("removed"),
                            json::field<&S::added>("added"));
    }
};

struct ManifestDiffPageInfo {
    // Unsigned, while manifest_diff_page takes a signed offset, so a negative request has no
    // representation here.
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    // May be below limit, either because the rows ran out or because the byte budget cut the page.
    // Since trimming removes rows from the end, the next page starts at offset + returned, not
    // offset + limit: with offset 100, limit 50 and 30 rows returned, that is 130.
    std::uint64_t returned = 0;
    std::uint64_t total = 0;
    bool has_more = false;
    bool operator==(const ManifestDiffPageInfo&) const = default;

    static constexpr std::string_view kJsonName = "ManifestDiffPageInfo";
    static constexpr auto json_fields() {
        using P = ManifestDiffPageInfo;
        return json::fields(json::field<&P::offset>("offset"), json::field<&P::limit>("limit"),
                            json::field<&P::returned>("returned"), json::field<&P::total>("total"),
                            json::field<&P::has_more>("has_more"));
    }
};

// The snapshot-diff document.
struct ManifestDiffPage {
    std::uint64_t agent_api_version = 1;
    // Set by default along with agent_api_version, so a page that is merely declared already
    // carries both.
    std::string kind = "manifest_diff";
    std::string before_snapshot_id;
    std::string after_snapshot_id;
    ManifestDiffSummary summary;
    ManifestDiffPageInfo page;
    std::vector<ManifestChange> changes;
    bool budget_truncated = false;

    static constexpr std::string_view kJsonName = "ManifestDiffPage";
    static constexpr auto json_fields() {
        using D = ManifestDiffPage;
        // summary, page and changes hold records with json_fields tables of their own, so renaming
        // a member there changes this document too.
        return json::fields(json::field<&D::agent_api_version>("agent_api_version"), json::field<&D::kind>("kind"),
                            json::field<&D::before_snapshot_id>("before_snapshot_id"),
                            json::field<&D::after_snapshot_id>("after_snapshot_id"),
                            json::field<&D::summary>("summary"), json::field<&D::page>("page"),
                            json::field<&D::changes>("changes"), json::field<&D::budget_truncated>("budget_truncated"));
    }

    // Compact JSON, members in declared order.
    std::string to_json() const;
};

// The result owns its strings, so it can outlive both manifests.
ManifestDiff diff_manifests(const snapshot::SnapshotManifest& before, const snapshot::SnapshotManifest& after);

// Rows [offset, offset + limit), trimmed from the end to fit the byte budget.
Result<ManifestDiffPage> manifest_diff_page(const ManifestDiff& diff, std::int64_t offset, std::uint64_t limit);

using IdentityKey = std::pair<std::string_view, std::uint64_t>;
// Entries grouped by (content hash, size), input order kept in each group.
std::map<IdentityKey, std::vector<const snapshot::ManifestEntry*>> by_identity(
    std::span<const snapshot::ManifestEntry* const> entries);

// A row and its "chg_" identity; either side may be absent.
ManifestChange change(std::string_view kind, const snapshot::ManifestEntry* before,
                      const snapshot::ManifestEntry* after);

}  // namespace vostrel_core::snapshot
