/*
 * Compares two JSONL inputs record by record and reports what was added, removed, modified or
 * moved. diff_jsonl_records inspects both files and refuses any with findings, then takes their
 * records as sorted lists or, failing that, as maps. Either form goes to one merge that walks both
 * sides in step by identity digest. The sources are checked against their fingerprints after the
 * last read and before the merge, so the diff describes files that still stood as inspected.
 */
#include "records/diff.hpp"

#include "core/errors.hpp"

namespace vostrel_core::records {
namespace {

// Counts each change but lists only the first kListedChanges, so the counters stay exact when the
// list is full. The list is shared by all kinds and follows identity order, not line order.
void note(JsonlRecordDiff& diff, std::uint64_t& count, const char* kind, const Digest& key,
          std::optional<std::uint64_t> before_line, std::optional<std::uint64_t> after_line) {
    ++count;
    if (diff.change_items.size() < kListedChanges)
        diff.change_items.push_back(JsonlRecordChange{kind, record_id_text(key), before_line, after_line});
}

// Needs both inputs in ascending identity order without repeats, and RecordMap and SortedRecords
// entries that both read as first and second.
template <class Records>
JsonlRecordDiff merge_records(std::string_view before_content_id, std::string_view after_content_id,
                              std::string_view id_field, const Records& before, const Records& after) {
    JsonlRecordDiff diff;
    diff.id_field = std::string(id_field);
    diff.before_content_id = std::string(before_content_id);
    diff.after_content_id = std::string(after_content_id);
    auto& s = diff.summary;
    auto b = before.begin(), a = after.begin();
    while (b != before.end() || a != after.end()) {
        // The smaller key has no partner on the other side, since that side has already passed it.
        // The end tests come first so that no end iterator is read.
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            note(diff, s.removed, "removed", b->first, b->second.line, std::nullopt);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            note(diff, s.added, "added", a->first, std::nullopt, a->second.line);
            ++a;
        } else {
            if (b->second.content != a->second.content)
                note(diff, s.modified, "modified", a->first, b->second.line, a->second.line);
            else if (b->second.line != a->second.line)
                note(diff, s.moved, "moved", a->first, b->second.line, a->second.line);
            else
                ++s.unchanged;
            ++b;
            ++a;
        }
    }
    diff.total_changes = s.added + s.removed + s.modified + s.moved;
    // The records agree in content and line, yet the files differ, for example in the member order
    // inside a line.
    diff.byte_only_changed = diff.total_changes == 0 && before_content_id != after_content_id;
    diff.changes_truncated = diff.total_changes > diff.change_items.size();
    return diff;
}

}  // namespace

JsonlRecordDiff diff_record_maps(std::string_view before_content_id, std::string_view after_content_id,
                                 std::string_view id_field, const RecordMap& before, const RecordMap& after) {
    return merge_records(before_content_id, after_content_id, id_field, before, after);
}

JsonlRecordDiff diff_sorted_records(std::string_view before_content_id, std::string_view after_content_id,
                                    std::string_view id_field, const SortedRecords& before,
                                    const SortedRecords& after) {
    return merge_records(before_content_id, after_content_id, id_field, before, after);
}

Result<JsonlRecordDiff> diff_jsonl_records(const fs::Path& before, const fs::Path& after, std::string_view id_field) {
    // The cap makes the inspection keep record contents; the size of the files is not limited
    // here.
    InspectLimits limits{kRecordCap, SourceByteLimit::none};
    JsonlInspection b = TRY(inspect_jsonl_with_limits(before, id_field, limits));
    JsonlInspection a = TRY(inspect_jsonl_with_limits(after, id_field, limits));
    if (b.findings != 0 || a.findings != 0)
        return core::raise(
            core::InvalidArgumentError("record diff requires both inputs to pass inspect without findings"));
    // Both sides must have sorted records, as the merge takes one container type for the two. If
    // either lacks them, both become maps.
    if (b.sorted_records && a.sorted_records) {
        // Checked only after both inspections, because the first file may change while the second
        // is read.
        TRY(validate_current_source(b.source, b.fingerprint));
        TRY(validate_current_source(a.source, a.fingerprint));
        return diff_sorted_records(b.dataset_content_id, a.dataset_content_id, id_field, *b.sorted_records,
                                   *a.sorted_records);
    }
    RecordMap before_map = TRY(inspected_record_map(b, id_field));
    RecordMap after_map = TRY(inspected_record_map(a, id_field));
    TRY(validate_current_source(b.source, b.fingerprint));
    TRY(validate_current_source(a.source, a.fingerprint));
    return diff_record_maps(b.dataset_content_id, a.dataset_content_id, id_field, before_map, after_map);
}

}  // namespace vostrel_core::records
