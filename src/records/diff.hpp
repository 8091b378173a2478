// Record diff of two keyed JSONL inputs, matching records by identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "records/inspect.hpp"

namespace vostrel_core::records {

// Limit on listed changes for the whole diff, not for each kind. With 250 changes, 100 are listed
// and total_changes is still 250; with exactly 100, nothing is cut.
inline constexpr std::size_t kListedChanges = 100;

// Each identity found in either input falls into exactly one of these counters. Before A, B and
// after C, A, B on successive lines gives added 1 and moved 2, if A and B keep their content.
struct JsonlRecordDiffSummary {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    // Same identity with different content, whether or not the line number changed too.
    std::uint64_t modified = 0;
    // Same identity and content on another line number.
    std::uint64_t moved = 0;
    std::uint64_t unchanged = 0;

    static constexpr std::string_view kJsonName = "JsonlRecordDiffSummary";
    // Pairs each member with its JSON key; a member added above needs an entry here to be among
    // the JSON fields.
    static constexpr auto json_fields() {
        using T = JsonlRecordDiffSummary;
        return json::fields(json::field<&T::added>("added"), json::field<&T::removed>("removed"),
                            json::field<&T::modified>("modified"), json::field<&T::moved>("moved"),
                            json::field<&T::unchanged>("unchanged"));
    }
};

// One listed change. The line numbers count physical lines from 1, blank ones included, and belong
// to their own input.
struct JsonlRecordChange {
    std::string kind;  // "added", "removed", "moved" or "modified"
    // Text made from the identity digest by record_id_text, not the ID value as written in the
    // record.
    std::string record_id;
    std::optional<std::uint64_t> before_line;  // absent for "added"
    std::optional<std::uint64_t> after_line;   // absent for "removed"

    static constexpr std::string_view kJsonName = "JsonlRecordChange";
    static constexpr auto json_fields() {
        using T = JsonlRecordChange;
        return json::fields(json::field<&T::kind>("kind"), json::field<&T::record_id>("record_id"),
                            json::field<&T::before_line>("before_line"), json::field<&T::after_line>("after_line"));
    }
};

// The diff result, filled by merge_records. The counts in summary and total_changes are complete
// even when change_items is cut short.
struct JsonlRecordDiff {
    // The underscore is there because namespace is a C++ keyword; the JSON key has none.
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    std::string adapter = "jsonl";
    std::string id_field;
    std::string before_content_id;
    std::string after_content_id;
    JsonlRecordDiffSummary summary;
    // Sum of added, removed, modified and moved; unchanged is left out.
    std::uint64_t total_changes = 0;
    // True only with total_changes at 0 and differing content ids.
    bool byte_only_changed = false;
    // In ascending order of identity digest, with the kinds mixed.
    std::vector<JsonlRecordChange> change_items;
    // Set when total_changes is larger than the number of listed items.
    bool changes_truncated = false;

    static constexpr std::string_view kJsonName = "JsonlRecordDiff";
    static constexpr auto json_fields() {
        using T = JsonlRecordDiff;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::adapter>("adapter"), json::field<&T::id_field>("id_field"),
            json::field<&T::before_content_id>("before_content_id"),
            json::field<&T::after_content_id>("after_content_id"), json::field<&T::summary>("summary"),
            json::field<&T::total_changes>("total_changes"), json::field<&T::byte_only_changed>("byte_only_changed"),
            json::field<&T::change_items>("change_items"), json::field<&T::changes_truncated>("changes_truncated"));
    }
};

// The `record-diff` command body: both inputs must inspect without findings.
Result<JsonlRecordDiff> diff_jsonl_records(const fs::Path& before, const fs::Path& after, std::string_view id_field);

// Merges two record maps in identity order.
JsonlRecordDiff diff_record_maps(std::string_view before_content_id, std::string_view after_content_id,
                                 std::string_view id_field, const RecordMap& before, const RecordMap& after);

// The same merge over sorted records.
JsonlRecordDiff diff_sorted_records(std::string_view before_content_id, std::string_view after_content_id,
                                    std::string_view id_field, const SortedRecords& before, const SortedRecords& after);

}  // namespace vostrel_core::records
