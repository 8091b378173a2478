/*
 * Reads subset recipes, brings them to one canonical form, applies them to records and binds the
 * outcome to content identities. from_json() decodes, normalizes and validates; matches() and
 * includes_sample() then answer separately whether a record passes the predicates and the sample.
 * JsonlSubsetViewBinding::create() hashes the source binding, the recipe identity and the selected
 * record digests into a view identity. Normalization has to come before matching and hashing,
 * since membership search relies on sorted values and recipe_id() hashes the recipe as it stands.
 */
#include "training/jsonl_view.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/identity.hpp"
#include "platform/json/number.hpp"
#include "platform/json/strict.hpp"
#include "records/number.hpp"

namespace vostrel_core::training {

namespace {

// The explicit length 25 takes in the terminating NUL after the 24 visible characters. Dropping it
// would change every sample hash.
constexpr std::string_view kSampleTag{"vostrel-subset-sample-v1", 25};

std::string limit_message(std::string_view before, std::size_t limit, std::string_view after) {
    return std::string(before) + std::to_string(limit) + std::string(after);
}

// Writes the most significant byte first whatever the host byte order, so hashes agree between
// machines: 258 becomes six zero bytes, then 01 02.
void append_u64_be(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string u64_be(std::uint64_t v) {
    std::string out;
    append_u64_be(out, v);
    return out;
}

// Stops the process when a clause lacks the literal its operator needs, which normalize_clause
// would have refused. Matching must therefore run on normalized recipes.
[[noreturn]] void broken_invariant(const char* what) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

Status normalize_clause(JsonlSubsetClause& clause) {
    if (clause.field.empty() || clause.field.size() > kMaxSubsetFieldBytes)
        return make_error("subset predicate field is invalid");
    switch (clause.op) {
        case JsonlSubsetOperator::exists:
        case JsonlSubsetOperator::missing:
        case JsonlSubsetOperator::is_null:
            if (clause.value || clause.values) return make_error("subset predicate operator does not accept a literal");
            return {};
        case JsonlSubsetOperator::eq:
            if (clause.values) return make_error("subset eq predicate does not accept values");
            if (!clause.value) return make_error("subset eq predicate requires value");
            return normalize_scalar(*clause.value);
        case JsonlSubsetOperator::in: {
            if (clause.value) return make_error("subset in predicate does not accept value");
            if (!clause.values) return make_error("subset in predicate requires values");
            auto& values = *clause.values;
            if (values.empty() || values.size() > kMaxSubsetValues)
                return make_error(
                    limit_message("subset in predicate requires between 1 and ", kMaxSubsetValues, " values"));
            // Literals are normalized before their keys are taken, so sorting and removal of
            // duplicates work on canonical values.
            for (auto& v : values) TRY(normalize_scalar(v));
            std::vector<std::pair<std::string, json::Value>> keyed;
            keyed.reserve(values.size());
            // scalar_key(v) is evaluated before emplace_back moves from v, because std::move by
            // itself is only a cast.
            for (auto& v : values) keyed.emplace_back(scalar_key(v), std::move(v));
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            values.clear();
            // Equal keys are adjacent after the sort, so comparing neighbours keeps the first of
            // each. Only second is moved out, which leaves first readable for the next comparison.
            for (std::size_t i = 0; i < keyed.size(); ++i)
                if (i == 0 || keyed[i].first != keyed[i - 1].first) values.push_back(std::move(keyed[i].second));
            return {};
        }
        case JsonlSubsetOperator::lt:
        case JsonlSubsetOperator::lte:
        case JsonlSubsetOperator::gt:
        case JsonlSubsetOperator::gte:
            if (clause.values) return make_error("numeric subset predicate does not accept values");
            if (!clause.value) return make_error("numeric subset predicate requires value");
            if (!clause.value->is_number()) return make_error("numeric subset predicate requires a JSON number");
            return normalize_scalar(*clause.value);
    }
    return {};
}

bool clause_holds(const JsonlSubsetClause& clause, const json::Object& record) {
    const json::Value* member = record.find(clause.field);
    switch (clause.op) {
        case JsonlSubsetOperator::exists:
            return member != nullptr;
        case JsonlSubsetOperator::missing:
            return member == nullptr;
        case JsonlSubsetOperator::is_null:
            return member != nullptr && member->is_null();
        case JsonlSubsetOperator::eq:
            if (!clause.value) broken_invariant("validated value");
            // A missing member never equals null: eq with a null literal holds only when the
            // member is present and null.
            return member != nullptr && scalar_key(*member) == scalar_key(*clause.value);
        case JsonlSubsetOperator::in: {
            if (!clause.values) broken_invariant("validated values");
            if (member == nullptr) return false;
            std::string key = scalar_key(*member);
            const auto& values = *clause.values;
            // Binary search is valid because normalize_clause left values sorted by this same key;
            // an unsorted list could miss a member that is present.
            auto it = std::lower_bound(values.begin(), values.end(), key,
                                       [](const json::Value& v, const std::string& k) { return scalar_key(v) < k; });
            return it != values.end() && scalar_key(*it) == key;
        }
        case JsonlSubsetOperator::lt:
        case JsonlSubsetOperator::lte:
        case JsonlSubsetOperator::gt:
        case JsonlSubsetOperator::gte: {
            if (!clause.value) broken_invariant("validated value");
            // A missing or non-numeric member makes the clause false rather than an error, so lt
            // and gte can both fail for one record.
            if (member == nullptr || !member->is_number()) return false;
            auto order = records::compare_json_numbers(member->as_number_text(), clause.value->as_number_text());
            if (clause.op == JsonlSubsetOperator::lt) return order < 0;
            if (clause.op == JsonlSubsetOperator::lte) return order <= 0;
            if (clause.op == JsonlSubsetOperator::gt) return order > 0;
            return order >= 0;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- codecs

Status PresentValueCodec::read(json::Reader& r, std::optional<json::Value>& out) {
    // emplace() engages the optional before reading, so a JSON null is stored as a present literal
    // and an eq clause with "value": null passes the check for a value.
    return json::Codec<json::Value>::read(r, out.emplace());
}

void PresentValueCodec::write(json::Writer& w, const std::optional<json::Value>& v) {
    // The optional must be engaged here; dereferencing an empty one is undefined.
    json::Codec<json::Value>::write(w, *v);
}

Status PresentValuesCodec::read(json::Reader& r, std::optional<std::vector<json::Value>>& out) {
    return json::ListOf<json::Codec<json::Value>>::read(r, out.emplace());
}

void PresentValuesCodec::write(json::Writer& w, const std::optional<std::vector<json::Value>>& v) {
    json::ListOf<json::Codec<json::Value>>::write(w, *v);
}

// ---------------------------------------------------------------- scalars

Status normalize_scalar(json::Value& value) {
    switch (value.type()) {
        case json::Type::null:
        case json::Type::boolean:
            return {};
        case json::Type::number: {
            std::string canonical = records::canonical_number(value.as_number_text());
            // The canonical text is checked before it is stored, so a failure leaves the value as
            // it was.
            if (!json::is_number_text(canonical))
                return make_error("invalid number: " + canonical).context("cannot normalize subset numeric literal");
            value = json::Value::number_text(std::move(canonical));
            return {};
        }
        case json::Type::string:
            if (value.as_string().size() > kMaxSubsetLiteralBytes)
                return make_error(limit_message("subset string literal exceeds ", kMaxSubsetLiteralBytes, " bytes"));
            return {};
        default:
            return make_error("subset predicates accept only scalar JSON literals");
    }
}

std::string scalar_key(const json::Value& value) {
    if (value.is_null()) return "z";
    if (auto key = records::canonical_scalar_key(value)) return std::move(*key);
    return "invalid";
}

// ---------------------------------------------------------------- recipe

Result<JsonlSubsetRecipe> JsonlSubsetRecipe::from_json(std::string_view text) {
    if (text.size() > kMaxSubsetRecipeBytes)
        return make_error(limit_message("subset recipe exceeds ", kMaxSubsetRecipeBytes, " bytes"));
    // Runs on the raw text, since the decoded struct could no longer show that a member appeared
    // twice.
    TRY_CTX(json::reject_duplicate_json_members(text), "invalid subset recipe");
    auto recipe = TRY_CTX(json::decode<JsonlSubsetRecipe>(text), "invalid subset recipe");
    TRY(recipe.normalize());
    // Confirms that a second normalization changes nothing and applies the size limit to the
    // compact encoding, not just to the input text.
    TRY(recipe.validate());
    return recipe;
}

// Rewrites in place, so an error can leave the recipe partly rewritten or with clauses missing;
// discard it on failure.
Status JsonlSubsetRecipe::normalize() {
    if (namespace_ != "vostrel" || kind != "subset_view" || schema_version != 1)
        return make_error("unsupported subset recipe identity or schema");
    if (where.size() > kMaxSubsetClauses)
        return make_error(limit_message("subset recipe exceeds ", kMaxSubsetClauses, " predicates"));
    for (auto& clause : where) TRY(normalize_clause(clause));

    std::vector<std::pair<std::string, JsonlSubsetClause>> keyed;
    keyed.reserve(where.size());
    // Clauses are ordered by their compact JSON, which makes the recipe independent of the order
    // they were written in. The encoding is complete before the clause is moved.
    for (auto& clause : where) keyed.emplace_back(json::encode_compact(clause), std::move(clause));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    where.clear();
    for (auto& [text, clause] : keyed) {
        // Equal clauses encode to the same text and so end up adjacent, which makes a comparison
        // with the last kept clause enough.
        if (!where.empty() && where.back() == clause) return make_error("subset recipe contains a duplicate predicate");
        where.push_back(std::move(clause));
    }

    if (sample) {
        if (sample->rate_bps < 1 || sample->rate_bps > 10000)
            return make_error("subset sample rate_bps must be between 1 and 10000");
        if (sample->seed.empty() || sample->seed.size() > kMaxSubsetSeedBytes)
            return make_error(
                limit_message("subset sample seed must be between 1 and ", kMaxSubsetSeedBytes, " bytes"));
        // A full rate keeps every record, so the sample is dropped and such recipes share one
        // identity whatever their seed. The seed is still checked first.
        if (sample->rate_bps == 10000) sample.reset();
    }
    return {};
}

Status JsonlSubsetRecipe::validate() const {
    // Works on a copy because normalize() modifies its object; any difference means the recipe was
    // not canonical.
    JsonlSubsetRecipe clone = *this;
    TRY(clone.normalize());
    if (!(clone == *this)) return make_error("subset recipe is not canonical");
    if (json::encoded_size(*this, json::Layout::compact) > kMaxSubsetRecipeBytes)
        return make_error(limit_message("subset recipe exceeds ", kMaxSubsetRecipeBytes, " bytes"));
    return {};
}

std::string JsonlSubsetRecipe::recipe_id() const {
    core::ContentIdHasher hasher(core::kSubsetRecipe);
    // Streams the compact JSON straight into the hasher. Changing field names, field order or
    // layout would change every recipe identity.
    json::UpdateSink sink(hasher);
    json::encode(sink, *this, json::Layout::compact);
    return hasher.content_id();
}

bool JsonlSubsetRecipe::matches(const json::Value& record) const {
    // Without clauses any JSON value matches, even a non-object. With clauses a non-object fails,
    // even for the missing operator.
    if (where.empty()) return true;
    if (!record.is_object()) return false;
    const json::Object& object = record.as_object();
    for (const auto& clause : where)
        if (!clause_holds(clause, object)) return false;
    return true;
}

bool JsonlSubsetRecipe::includes_sample(const blake3::Digest& record_id) const {
    if (!sample) return true;
    blake3::Hasher hasher;
    hasher.update(kSampleTag);
    // The length prefix marks where the seed ends, so seed bytes cannot be confused with record
    // identity bytes.
    hasher.update(u64_be(sample->seed.size()));
    hasher.update(sample->seed);
    hasher.update(std::span<const std::uint8_t>(record_id.data(), record_id.size()));
    blake3::Digest h = hasher.finalize();
    std::uint64_t b = 0;
    for (int i = 0; i < 8; ++i) b = (b << 8) | h[static_cast<std::size_t>(i)];
    // Scales the first eight hash bytes to a slot from 0 to 9999; the product needs more than 64
    // bits. A value of 2^63 gives slot 5000, kept at rate 5001 but not at 5000. With one seed,
    // raising the rate only adds records.
    auto slot = static_cast<std::uint64_t>((static_cast<unsigned __int128>(b) * 10000u) >> 64);
    return slot < sample->rate_bps;
}

// ---------------------------------------------------------------- view binding

Status validate_prefixed_digest(std::string_view value, std::string_view prefix, std::string_view label) {
    // The length test comes first and short-circuits, so indexing the separator stays in bounds.
    // For the prefix "recipe" the length must be 71.
    bool ok = value.size() == prefix.size() + 1 + 64 && value.substr(0, prefix.size()) == prefix &&
              value[prefix.size()] == '_' && core::is_lower_hex(value.substr(prefix.size() + 1), 64);
    if (!ok) return make_error(std::string(label) + " is invalid");
    return {};
}

Result<JsonlSubsetViewBinding> JsonlSubsetViewBinding::create(std::string_view source_binding_compact,
                                                              JsonlSubsetRecipe recipe, std::uint64_t source_records,
                                                              std::vector<SelectedRecord> selected) {
    if (source_records > kMaxSubsetSourceRecords || selected.size() > source_records)
        return make_error("subset view record counts are invalid");
    // Sorting makes the view identity independent of the order in which records were selected, and
    // brings duplicates together for the check below.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const SelectedRecord& a, const SelectedRecord& b) { return a.record_id < b.record_id; });
    for (std::size_t i = 1; i < selected.size(); ++i)
        if (selected[i].record_id == selected[i - 1].record_id)
            return make_error("subset view contains duplicate record identifiers");

    JsonlSubsetViewBinding binding;
    // Taken before the recipe is moved into the binding.
    binding.recipe_id = recipe.recipe_id();
    core::ContentIdHasher hasher(core::kSubsetView);
    hasher.update(source_binding_compact);
    hasher.update(u64_be(binding.recipe_id.size()));
    hasher.update(binding.recipe_id);
    hasher.update(u64_be(source_records));
    hasher.update(u64_be(selected.size()));
    // Hashing the content digest beside the identity means an edited record changes view_id even
    // when the same records are selected.
    for (const auto& pair : selected) {
        hasher.update(std::span<const std::uint8_t>(pair.record_id.data(), pair.record_id.size()));
        hasher.update(std::span<const std::uint8_t>(pair.content.data(), pair.content.size()));
    }
    binding.view_id = hasher.content_id();
    binding.recipe = std::move(recipe);
    binding.source_records = source_records;
    binding.selected_records = selected.size();
    // Also refuses a recipe that the caller did not normalize.
    TRY(binding.validate());
    return binding;
}

Result<JsonlSubsetViewBinding> JsonlSubsetViewBinding::create(const TrainingSourceBinding& source,
                                                              JsonlSubsetRecipe recipe, std::uint64_t source_records,
                                                              std::vector<SelectedRecord> selected) {
    // Encodes the source as compact JSON, the form the other overload expects, so both give the
    // same view_id.
    return create(json::encode_compact(source), std::move(recipe), source_records, std::move(selected));
}

Status JsonlSubsetViewBinding::validate() const {
    TRY(recipe.validate());
    TRY(validate_prefixed_digest(recipe_id, "recipe", "subset recipe_id"));
    // Only the form of view_id can be checked, because the binding keeps the count of selected
    // records and not their digests. recipe_id is recomputed below.
    TRY(validate_prefixed_digest(view_id, "view", "subset view_id"));
    if (recipe_id != recipe.recipe_id()) return make_error("subset recipe identity does not match its recipe");
    if (source_records > kMaxSubsetSourceRecords || selected_records > source_records)
        return make_error("subset view record counts are invalid");
    return {};
}

}  // namespace vostrel_core::training
