// The counts a changeset carries: file-level for ImageFolder changesets,
// record-level for keyed JSONL changesets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace vostrel_core::store {

// One compared file of an inventory, borrowed from it.
struct SummaryEntry {
    std::string_view relative_path;
    std::string_view content_hash;
    std::uint64_t size = 0;
};

// What derive reads of one inventory, borrowed from it.
struct SummarySide {
    std::string_view coverage;
    std::vector<SummaryEntry> files;    // every regular file
    std::vector<SummaryEntry> records;  // media records
    std::vector<std::string_view> unsupported_paths;
};

inline constexpr std::string_view kAllFilesCoverage = "all_files_v2";
inline constexpr std::string_view kSupportedMediaCoverage = "supported_media_v1";
inline constexpr std::string_view kRecordsCoverage = "records_all_v1";

struct ChangesetSummary {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t replaced = 0;
    std::uint64_t moved = 0;

    bool operator==(const ChangesetSummary&) const = default;

    // The file-level difference of two inventories: the files lists when
    // both cover all files, else the media records plus unsupported paths.
    // A path on both sides counts replaced when its hash or size differs;
    // one-sided files pair up as moved by equal hash and size.
    static ChangesetSummary derive(const SummarySide& base, const SummarySide& candidate);

    // The same over any inventory type with coverage(), files(), records()
    // and unsupported_paths() whose entries have relative_path,
    // content_hash and size.
    template <class Inventory>
    static ChangesetSummary derive(const Inventory& base, const Inventory& candidate) {
        return derive(summary_side(base), summary_side(candidate));
    }

    template <class Inventory>
    static SummarySide summary_side(const Inventory& inventory) {
        SummarySide side{.coverage = inventory.coverage()};
        auto entries = [](const auto& list) {
            std::vector<SummaryEntry> out;
            out.reserve(list.size());
            for (const auto& e : list) out.push_back({e.relative_path, e.content_hash, e.size});
            return out;
        };
        if (side.coverage == kAllFilesCoverage) side.files = entries(inventory.files());
        side.records = entries(inventory.records());
        side.unsupported_paths.assign(inventory.unsupported_paths().begin(), inventory.unsupported_paths().end());
        return side;
    }

    static constexpr std::string_view kJsonName = "ChangesetSummary";
    static constexpr auto json_fields() {
        using T = ChangesetSummary;
        return json::fields(json::field<&T::added>("added"), json::field<&T::removed>("removed"),
                            json::field<&T::replaced>("replaced"), json::field<&T::moved>("moved"));
    }
};

struct RecordChangesetSummary {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t modified = 0;
    std::uint64_t moved = 0;
    std::uint64_t unchanged = 0;
    bool byte_only_changed = false;
    bool semantic_diff_available = false;

    bool operator==(const RecordChangesetSummary&) const = default;

    static constexpr std::string_view kJsonName = "RecordChangesetSummary";
    static constexpr auto json_fields() {
        using T = RecordChangesetSummary;
        return json::fields(json::field<&T::added>("added"), json::field<&T::removed>("removed"),
                            json::field<&T::modified>("modified"), json::field<&T::moved>("moved"),
                            json::field<&T::unchanged>("unchanged"),
                            json::field<&T::byte_only_changed>("byte_only_changed"),
                            json::field<&T::semantic_diff_available>("semantic_diff_available"));
    }
};

}  // namespace vostrel_core::store
