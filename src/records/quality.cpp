/*
 * Runs a quality policy over the records of a JSONL file and reports the violations grouped by
 * field and rule. Both entry points match the policy's mode against the given set of changed
 * identities, then share one pass that parses each line, derives the record's identity, decides
 * whether it is gated and hands it to the evaluator. Most rules are judged record by record, while
 * uniqueness waits in per-field lists until the end. A result is returned only if the content id
 * of the lines read equals the expected one.
 */
#include "records/quality.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "platform/fs/posix.hpp"
#include "records/inspect.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"

namespace vostrel_core::records {

namespace {

// The length 32 takes in the NUL that ends the literal and separates the tag from the key hashed
// after it; a changed tag needs its length changed too.
inline constexpr std::string_view kUniqueValueTag{"vostrel-jsonl-quality-unique-v1", 32};

// The rules in ascending byte order of their words, the order of the
// groups of one field.
enum RuleIndex : std::size_t { kEnum, kNull, kPattern, kRange, kRequired, kType, kUnique, kRuleCount };

struct Rule {
    std::string_view word;
    std::string_view code;
};

// Indexed by RuleIndex, so the rows must follow the enum's order; a row out of place would report
// violations under another rule's code.
inline constexpr std::array<Rule, kRuleCount> kRules{{
    {"enum", "JSONL_POLICY_ENUM"},
    {"null", "JSONL_POLICY_NULL"},
    {"pattern", "JSONL_POLICY_PATTERN"},
    {"range", "JSONL_POLICY_RANGE"},
    {"required", "JSONL_POLICY_REQUIRED"},
    {"type", "JSONL_POLICY_TYPE"},
    {"unique", "JSONL_POLICY_UNIQUE"},
}};

// What one field's rules need at every record, prepared once.
struct CompiledFieldPolicy {
    // No value means that the field has no enum, unlike an empty set, which would refuse every
    // value.
    std::optional<std::set<std::string, std::less<>>> enum_keys;
    std::optional<regex::Regex> pattern;
};

struct FindingAccumulator {
    std::uint64_t total = 0;
    std::uint64_t gated = 0;
    // The smallest record identities; their hex texts sort the same way.
    std::set<blake3::Digest> samples;
};

// Per policy field (in name order), one accumulator per rule.
using Accumulators = std::vector<std::array<FindingAccumulator, kRuleCount>>;

// One holder of a unique field's value.
struct UniqueEntry {
    blake3::Digest value;
    blake3::Digest record;
    bool gated = false;
};

// Keeps the smallest gated identities, so the samples do not depend on record order. If the limit
// were 3 and the set held 2, 5 and 9, then 7 would go in and push 9 out, while 12 would return
// early.
void record_violation(FindingAccumulator& acc, const blake3::Digest& record, bool gated) {
    ++acc.total;
    if (!gated) return;
    ++acc.gated;
    if (acc.samples.size() == kMaxQualitySamples && !(record < *acc.samples.rbegin())) return;
    acc.samples.insert(record);
    if (acc.samples.size() > kMaxQualitySamples) acc.samples.erase(std::prev(acc.samples.end()));
}

Result<std::vector<CompiledFieldPolicy>> compile_fields(const JsonlQualityPolicy& policy) {
    std::vector<CompiledFieldPolicy> compiled;
    compiled.reserve(policy.fields.size());
    for (const auto& [name, field] : policy.fields) {
        CompiledFieldPolicy& c = compiled.emplace_back();
        if (field.enum_values) {
            c.enum_keys.emplace();
            for (const json::Value& member : *field.enum_values)
                if (auto key = canonical_scalar_key(member)) c.enum_keys->insert(std::move(*key));
        }
        if (field.pattern) c.pattern = TRY(compile_pattern(*field.pattern));
    }
    return compiled;
}

bool outside_range(const FieldPolicy& f, const json::Value& value) {
    std::string number = canonical_number(value.as_number_text());
    return (f.minimum && compare_canonical_numbers(number, *f.minimum) < 0) ||
           (f.maximum && compare_canonical_numbers(number, *f.maximum) > 0);
}

// The key starts with a type letter, so the number 1 (n1e0) and the string "1" (s1) get different
// digests, while 1 and 1.0 share one. A digest also keeps entries at a fixed size however long the
// string is.
blake3::Digest unique_value_digest(std::string_view key) {
    blake3::Hasher hasher;
    hasher.update(kUniqueValueTag);
    hasher.update(key);
    return hasher.finalize();
}

// The evaluation's working state over one pass of the file.
class Evaluator {
public:
    // The policy is kept by reference and must outlive the evaluator. `compiled`, the accumulators
    // and the unique lists hold one slot per policy field, addressed by the field's position in
    // name order.
    Evaluator(const JsonlQualityPolicy& policy, std::vector<CompiledFieldPolicy> compiled)
        : policy_(policy),
          compiled_(std::move(compiled)),
          accumulators_(policy.fields.size()),
          unique_(policy.fields.size()) {}

    // The record's members come in ascending name order, as the policy's
    // fields do, so one merge walk finds every field.
    void evaluate(const json::Object& record, const blake3::Digest& id, bool gated) {
        ++evaluated_;
        // The cursor never moves back. With policy fields a and c and a record holding a, b and c,
        // it stops at a, then skips b to reach c; members the policy does not name cause no
        // violation.
        auto member = record.begin();
        std::size_t index = 0;
        for (const auto& [name, field] : policy_.fields) {
            while (member != record.end() && member->key < name) ++member;
            const json::Value* value = member != record.end() && member->key == name ? &member->value : nullptr;
            evaluate_field(index, field, value, id, gated);
            ++index;
        }
    }

    JsonlQualityEvaluation finish() {
        // Repeats are known only after the last record, so the unique groups are recorded before
        // the totals are summed. This empties the lists, so finish is meant to be called once.
        for (std::size_t index = 0; index < unique_.size(); ++index) record_unique_groups(index);
        JsonlQualityEvaluation out;
        out.policy_id = policy_.policy_id;
        out.mode = std::string(gate_mode_text(policy_.mode));
        out.evaluated_records = evaluated_;
        std::size_t index = 0;
        for (const auto& [name, field] : policy_.fields) {
            for (std::size_t rule = 0; rule < kRuleCount; ++rule) {
                const FindingAccumulator& acc = accumulators_[index][rule];
                out.total_violations += acc.total;
                out.gated_violations += acc.gated;
                // Violations outside the gate stay in the totals but make no finding: 5 violations
                // with none gated add 5 to total_violations and nothing to the list.
                if (acc.gated == 0) continue;
                JsonlQualityFinding& f = out.findings.emplace_back();
                f.code = std::string(kRules[rule].code);
                f.rule = std::string(kRules[rule].word);
                f.field = name;
                f.total_violations = acc.total;
                f.gated_violations = acc.gated;
                for (const blake3::Digest& sample : acc.samples) f.samples.push_back(record_id_text(sample));
                f.samples_truncated = f.samples.size() < acc.gated;
            }
            ++index;
        }
        return out;
    }

private:
    void evaluate_field(std::size_t index, const FieldPolicy& f, const json::Value* value, const blake3::Digest& id,
                        bool gated) {
        const CompiledFieldPolicy& c = compiled_[index];
        auto violation = [&](RuleIndex rule) { record_violation(accumulators_[index][rule], id, gated); };
        // An absent, null or wrongly typed value ends with at most one violation. A value past
        // these tests can break several rules at once, such as a number both outside the enum and
        // out of range.
        if (!value) {
            if (f.required) violation(kRequired);
            return;
        }
        if (value->is_null()) {
            if (!f.nullable) violation(kNull);
            return;
        }
        if (!f.types.empty() && !f.has_type(policy_type_name(*value))) {
            violation(kType);
            return;
        }
        std::optional<std::string> key;
        if (c.enum_keys || f.unique) key = canonical_scalar_key(*value);
        if (c.enum_keys && (!key || !c.enum_keys->contains(*key))) violation(kEnum);
        if (value->is_number() && (f.minimum || f.maximum) && outside_range(f, *value)) violation(kRange);
        if (value->is_string() && c.pattern && !c.pattern->search(value->as_string())) violation(kPattern);
        // Kept for ungated records too, because an unchanged record may hold the same value as a
        // changed one. Absent, null and wrongly typed values have returned above and never count
        // as repeats.
        if (f.unique && key) unique_[index].push_back({unique_value_digest(*key), id, gated});
    }

    // Every holder of a value held twice or more violates; the group is gated
    // together when any holder is.
    void record_unique_groups(std::size_t index) {
        std::vector<UniqueEntry>& entries = unique_[index];
        // Sorting makes each group one run. Values A, B, A with only the last holder gated become
        // A, A, B: both holders of A are recorded as gated, and B, held once, is not recorded.
        std::sort(entries.begin(), entries.end(),
                  [](const UniqueEntry& a, const UniqueEntry& b) { return a.value < b.value; });
        for (auto group = entries.begin(); group != entries.end();) {
            auto end =
                std::find_if(group, entries.end(), [&](const UniqueEntry& e) { return e.value != group->value; });
            if (end - group >= 2) {
                const bool gated = std::any_of(group, end, [](const UniqueEntry& e) { return e.gated; });
                for (auto e = group; e != end; ++e) record_violation(accumulators_[index][kUnique], e->record, gated);
            }
            group = end;
        }
        // Swapping with an empty vector releases the memory, which clear would keep, before the
        // next field is handled.
        std::vector<UniqueEntry>().swap(entries);
    }

    const JsonlQualityPolicy& policy_;
    std::vector<CompiledFieldPolicy> compiled_;
    Accumulators accumulators_;
    std::vector<std::vector<UniqueEntry>> unique_;  // per field; filled for unique ones
    std::uint64_t evaluated_ = 0;
};

Error changed_during_evaluation() {
    return core::raise(core::ConcurrentModificationError("JSONL changed during quality evaluation"));
}

Status check_changed_ids(const JsonlQualityPolicy& policy, const std::optional<RecordIdSet>& changed) {
    // The set must be present in changed-only mode and absent in full mode. An empty set counts as
    // present and gates no record.
    if ((policy.mode == GateMode::changed_only) != changed.has_value())
        return core::raise(
            core::InvalidArgumentError("changed-only policy evaluation requires the changed record identities"));
    return {};
}

// The evaluation pass; the content id is compared at its end.
Result<JsonlQualityEvaluation> evaluate_lines(const std::filesystem::path& path, std::string_view id_field,
                                              std::string_view expected_content_id, const JsonlQualityPolicy& policy,
                                              const std::optional<RecordIdSet>& changed) {
    const bool changed_only = policy.mode == GateMode::changed_only;
    Evaluator evaluator(policy, TRY(compile_fields(policy)));
    const std::filesystem::path source = TRY_CTX(fs::canonicalize(path), "cannot resolve JSONL quality source");
    // Non-blocking, so a FIFO put in the file's place cannot stall the read.
    const fs::Fd file = TRY_CTX(fs::open_read(source, {.non_blocking = true}), "cannot open JSONL quality source");
    JsonlLineReader lines(file);
    while (true) {
        auto line = lines.next();
        // A line over the limit was not there when the file was inspected.
        if (!line.ok()) return line.error().has_os_error() ? std::move(line).error() : changed_during_evaluation();
        if (!*line) break;
        std::string_view text = (*line)->text;
        // From here to the identity test, a line that breaks the record rules is taken as a change
        // to the file, since the input is expected to have passed inspection. Blank lines are
        // skipped and not counted as evaluated.
        if (!utf8::is_valid(text)) return changed_during_evaluation();
        if (is_blank_line(text)) continue;
        auto record = parse_jsonl_record(text);
        if (!record.ok() || !record->is_object()) return changed_during_evaluation();
        const json::Value* key = record->find(id_field);
        std::optional<blake3::Digest> id = key ? jsonl_record_id_digest(*key) : std::nullopt;
        if (!id) return changed_during_evaluation();
        // In full mode `changed` holds no set, so the mode has to be tested before it is
        // dereferenced.
        const bool gated = !changed_only || changed->contains(*id);
        evaluator.evaluate(record->as_object(), *id, gated);
    }
    // Compared once the last line is read and before finish, so no evaluation is returned for
    // other content.
    if (lines.recordset_id() != expected_content_id) return changed_during_evaluation();
    return evaluator.finish();
}

}  // namespace

Result<JsonlQualityEvaluation> evaluate_jsonl_quality(const std::filesystem::path& path, std::string_view id_field,
                                                      std::string_view expected_content_id,
                                                      const JsonlQualityPolicy& policy,
                                                      const std::optional<RecordIdSet>& changed) {
    TRY(check_changed_ids(policy, changed));
    const JsonlInspection inspection = TRY(inspect_jsonl_with_limits(path, id_field, {.record_cap = kRecordCap}));
    if (inspection.findings != 0)
        return core::raise(
            core::InvalidArgumentError("quality evaluation requires a structurally valid JSONL dataset"));
    if (inspection.dataset_content_id != expected_content_id)
        return core::raise(
            core::ConcurrentModificationError("JSONL content does not match the staged quality candidate"));
    // The file is read a second time and may have changed since the inspection, so the pass
    // compares the expected id again by itself.
    return evaluate_lines(path, id_field, expected_content_id, policy, changed);
}

Result<JsonlQualityEvaluation> evaluate_inspected_jsonl_quality(const std::filesystem::path& copy,
                                                                std::string_view id_field,
                                                                std::string_view expected_content_id,
                                                                const JsonlQualityPolicy& policy,
                                                                const std::optional<RecordIdSet>& changed) {
    // No inspection runs here, so the caller must have done it on this copy. A malformed record
    // still ends the pass, but as a concurrent modification and not as an invalid argument.
    TRY(check_changed_ids(policy, changed));
    return evaluate_lines(copy, id_field, expected_content_id, policy, changed);
}

}  // namespace vostrel_core::records
