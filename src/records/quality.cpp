#include "records/quality.hpp"

#include <map>
#include <tuple>
#include <utility>

#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "platform/fs/posix.hpp"
#include "records/inspect.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"

namespace vostrel_core::records {

namespace {

inline constexpr std::string_view kUniqueValueTag{"vostrel-jsonl-quality-unique-v1", 32};

struct Rule {
    std::string_view word;
    std::string_view code;
};

inline constexpr Rule kRequired{"required", "JSONL_POLICY_REQUIRED"};
inline constexpr Rule kNull{"null", "JSONL_POLICY_NULL"};
inline constexpr Rule kType{"type", "JSONL_POLICY_TYPE"};
inline constexpr Rule kEnum{"enum", "JSONL_POLICY_ENUM"};
inline constexpr Rule kRange{"range", "JSONL_POLICY_RANGE"};
inline constexpr Rule kPattern{"pattern", "JSONL_POLICY_PATTERN"};
inline constexpr Rule kUnique{"unique", "JSONL_POLICY_UNIQUE"};

// What one field's rules need at every record, prepared once.
struct CompiledFieldPolicy {
    std::optional<std::set<std::string, std::less<>>> enum_keys;
    std::optional<regex::Regex> pattern;
};

struct FindingAccumulator {
    std::uint64_t total = 0;
    std::uint64_t gated = 0;
    std::set<std::string> samples;  // never more than kMaxQualitySamples
};

// By field, then rule word, then code.
using AccumulatorKey = std::tuple<std::string, std::string_view, std::string_view>;
using Accumulators = std::map<AccumulatorKey, FindingAccumulator>;

// Record identities (with their gated flag) by value digest, per unique field.
using UniqueGroups = std::map<blake3::Digest, std::vector<std::pair<blake3::Digest, bool>>>;

void record_violation(Accumulators& accumulators, const std::string& field, const Rule& rule,
                      const blake3::Digest& record, bool gated) {
    FindingAccumulator& acc = accumulators[AccumulatorKey{field, rule.word, rule.code}];
    ++acc.total;
    if (!gated) return;
    ++acc.gated;
    acc.samples.insert(record_id_text(record));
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

blake3::Digest unique_value_digest(std::string_view key) {
    blake3::Hasher hasher;
    hasher.update(kUniqueValueTag);
    hasher.update(key);
    return hasher.finalize();
}

// The evaluation's working state over one pass of the file.
class Evaluator {
public:
    Evaluator(const JsonlQualityPolicy& policy, std::vector<CompiledFieldPolicy> compiled)
        : policy_(policy), compiled_(std::move(compiled)), unique_(policy.fields.size()) {}

    void evaluate(const json::Object& record, const blake3::Digest& id, bool gated) {
        ++evaluated_;
        std::size_t index = 0;
        for (const auto& [name, field] : policy_.fields) {
            evaluate_field(name, field, compiled_[index], unique_[index], record.find(name), id, gated);
            ++index;
        }
    }

    JsonlQualityEvaluation finish() {
        std::size_t index = 0;
        for (const auto& [name, field] : policy_.fields) {
            for (const auto& [value, members] : unique_[index]) {
                if (members.size() < 2) continue;
                bool gated = false;
                for (const auto& m : members) gated = gated || m.second;
                for (const auto& m : members) record_violation(accumulators_, name, kUnique, m.first, gated);
            }
            ++index;
        }
        JsonlQualityEvaluation out;
        out.policy_id = policy_.policy_id;
        out.mode = std::string(gate_mode_text(policy_.mode));
        out.evaluated_records = evaluated_;
        for (auto& [key, acc] : accumulators_) {
            out.total_violations += acc.total;
            out.gated_violations += acc.gated;
            if (acc.gated == 0) continue;
            JsonlQualityFinding& f = out.findings.emplace_back();
            f.field = std::get<0>(key);
            f.rule = std::string(std::get<1>(key));
            f.code = std::string(std::get<2>(key));
            f.total_violations = acc.total;
            f.gated_violations = acc.gated;
            f.samples.assign(acc.samples.begin(), acc.samples.end());
            f.samples_truncated = f.samples.size() < acc.gated;
        }
        return out;
    }

private:
    void evaluate_field(const std::string& name, const FieldPolicy& f, const CompiledFieldPolicy& c,
                        UniqueGroups& unique, const json::Value* value, const blake3::Digest& id, bool gated) {
        auto violation = [&](const Rule& rule) { record_violation(accumulators_, name, rule, id, gated); };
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
        if (f.unique && key) unique[unique_value_digest(*key)].emplace_back(id, gated);
    }

    const JsonlQualityPolicy& policy_;
    std::vector<CompiledFieldPolicy> compiled_;
    std::vector<UniqueGroups> unique_;  // per field, used only for unique ones
    Accumulators accumulators_;
    std::uint64_t evaluated_ = 0;
};

Error changed_during_evaluation() {
    return core::raise(core::ConcurrentModificationError("JSONL changed during quality evaluation"));
}

}  // namespace

Result<JsonlQualityEvaluation> evaluate_jsonl_quality(const std::filesystem::path& path, std::string_view id_field,
                                                      std::string_view expected_content_id,
                                                      const JsonlQualityPolicy& policy,
                                                      const std::optional<RecordIdSet>& changed) {
    const bool changed_only = policy.mode == GateMode::changed_only;
    if (changed_only != changed.has_value())
        return core::raise(
            core::InvalidArgumentError("changed-only policy evaluation requires the changed record identities"));

    const JsonlInspection inspection = TRY(inspect_jsonl_with_limits(path, id_field, {.record_cap = kRecordCap}));
    if (inspection.findings != 0)
        return core::raise(core::InvalidArgumentError("quality evaluation requires a structurally valid JSONL dataset"));
    if (inspection.dataset_content_id != expected_content_id)
        return core::raise(
            core::ConcurrentModificationError("JSONL content does not match the staged quality candidate"));

    Evaluator evaluator(policy, TRY(compile_fields(policy)));
    const std::filesystem::path source = TRY_CTX(fs::canonicalize(path), "cannot resolve JSONL quality source");
    const fs::Fd file = TRY_CTX(fs::open_read(source), "cannot open JSONL quality source");
    JsonlLineReader lines(file);
    while (true) {
        auto line = lines.next();
        // A line over the limit was not there when the file was inspected.
        if (!line.ok()) return line.error().has_os_error() ? std::move(line).error() : changed_during_evaluation();
        if (!*line) break;
        std::string_view text = (*line)->text;
        if (!utf8::is_valid(text)) return changed_during_evaluation();
        if (utf8::trim_white_space(text).empty()) continue;
        auto record = parse_jsonl_record(text);
        if (!record.ok() || !record->is_object()) return changed_during_evaluation();
        const json::Value* key = record->find(id_field);
        std::optional<blake3::Digest> id = key ? jsonl_record_id_digest(*key) : std::nullopt;
        if (!id) return changed_during_evaluation();
        const bool gated = !changed_only || changed->contains(*id);
        evaluator.evaluate(record->as_object(), *id, gated);
    }
    if (lines.recordset_id() != expected_content_id)
        return changed_during_evaluation();
    return evaluator.finish();
}

}  // namespace vostrel_core::records
