/*
 * Turns a JSONL quality policy document into one normalised form, names it by a hash of that form
 * and answers whether single values satisfy it. Text enters through from_path or from_json, which
 * decode it, normalise every field and only then compute the identity, because the identity covers
 * the normalised members. Value checks compare canonical number texts and scalar keys, so they
 * expect a policy that has been through that normalisation. Publishing and loading compare the
 * identity again, which ties a stored policy to its name.
 */
#include "records/policy.hpp"

#include <algorithm>
#include <utility>

#include "core/identity.hpp"
#include "platform/json/reader.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "records/number.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::records {

namespace {

std::string too_large_text() { return "JSONL quality policy exceeds " + std::to_string(kMaxPolicyBytes) + " bytes"; }

// Repeats are removed before this is asked, so a list naming "number" twice passes as number,
// while an empty or mixed list does not.
bool types_are_exactly(const FieldPolicy& f, std::string_view name) {
    return f.types.size() == 1 && f.types.front() == name;
}

Error field_error(std::string_view name, std::string_view what) {
    return make_error("quality policy field " + std::string(name) + " " + std::string(what));
}

Error requires_type(std::string_view name, std::string_view rule, std::string_view type) {
    return field_error(name, std::string(rule) + " requires type " + std::string(type));
}

// A number or string member that ranks by its canonical scalar key.
struct KeyedMember {
    std::string key;
    json::Value value;
};

// Sorts the enum and drops repeats, so policies listing the same values in another order or
// spelling get the same content id. Members 10, 2, 1.0 and 1 have the keys n1e1, n2e0, n1e0 and
// n1e0 and end up as 1e0, 1e1, 2e0: the order is that of the key bytes, not of the numbers.
Status normalize_enum(std::string_view name, FieldPolicy& f) {
    std::vector<json::Value>& members = *f.enum_values;
    if (members.empty() || members.size() > kMaxEnumMembers) return field_error(name, "enum size is invalid");
    if (f.types.empty()) return field_error(name, "enum requires declared types");
    std::vector<KeyedMember> keyed;
    keyed.reserve(members.size());
    for (json::Value& member : members) {
        if (member.is_number()) member = json::Value::number_text(TRY(normalize_number(member.as_number_text())));
        std::optional<std::string> key = canonical_scalar_key(member);
        // Null, arrays and objects have no scalar key and are refused even where the field
        // declares array or object. A member of an undeclared type could never match, since the
        // type rule is checked before the enum.
        if (!key || !f.has_type(policy_type_name(member))) return field_error(name, "enum member has an invalid type");
        keyed.push_back({std::move(*key), std::move(member)});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const KeyedMember& a, const KeyedMember& b) { return a.key < b.key; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const KeyedMember& a, const KeyedMember& b) { return a.key == b.key; }),
                keyed.end());
    members.clear();
    for (KeyedMember& k : keyed) members.push_back(std::move(k.value));
    return {};
}

// Counts of the rules limited across fields.
struct FieldCounts {
    // One object goes through the whole loop of normalize_and_validate; a fresh one per field
    // would never reach a limit.
    std::size_t patterns = 0;
    std::size_t unique = 0;
};

// Normalises one field in place and stops at the first broken rule. Types come first because the
// later rules test the cleaned list. A failure can leave the field half rewritten, so the policy
// has to be dropped then, as from_json does.
Status normalize_field(std::string_view name, FieldPolicy& f, FieldCounts& counts) {
    if (name.empty() || name.size() > kMaxPolicyFieldName) return make_error("quality policy field name is invalid");

    std::sort(f.types.begin(), f.types.end());
    f.types.erase(std::unique(f.types.begin(), f.types.end()), f.types.end());
    for (const std::string& type : f.types)
        if (std::find(kPolicyTypeNames.begin(), kPolicyTypeNames.end(), type) == kPolicyTypeNames.end())
            return field_error(name, "has an unsupported type");

    if (f.minimum || f.maximum) {
        if (!types_are_exactly(f, "number")) return requires_type(name, "numeric range", "number");
        if (f.minimum) f.minimum = TRY(normalize_number(*f.minimum));
        if (f.maximum) f.maximum = TRY(normalize_number(*f.maximum));
        // Both bounds are canonical by now, as the comparison requires. Equal bounds pass and
        // admit a single value.
        if (f.minimum && f.maximum && compare_canonical_numbers(*f.minimum, *f.maximum) > 0)
            return field_error(name, "has minimum greater than maximum");
    }

    if (f.pattern) {
        if (!types_are_exactly(f, "string")) return requires_type(name, "pattern", "string");
        if (f.pattern->size() > kMaxPatternBytes) return field_error(name, "pattern is too large");
        // Compiled just to prove that the pattern is valid and fits the program limit; the result
        // is dropped and the text is compiled again where it is used.
        if (auto compiled = compile_pattern(*f.pattern); !compiled.ok())
            return std::move(compiled).error().context("quality policy field " + std::string(name) +
                                                       " pattern is invalid");
        ++counts.patterns;
    }
    if (counts.patterns > kMaxPatternFields) return make_error("quality policy has too many regex fields");

    if (f.unique) {
        // Arrays and objects have no scalar key to compare, so their repeats could not be found.
        // An empty type list would let them in and is refused too.
        if (f.types.empty() || f.has_type("array") || f.has_type("object"))
            return field_error(name, "uniqueness requires scalar types");
        if (++counts.unique > kMaxUniqueFields)
            return make_error("quality policy has more than " + std::to_string(kMaxUniqueFields) + " unique fields");
    }

    if (f.enum_values) TRY(normalize_enum(name, f));
    return {};
}

// Matching by key lets 1.0 match a member stored as 1e0, while the string "1" (key s1) does not
// match that number (key n1e0).
bool enum_accepts(const std::vector<json::Value>& members, const json::Value& value) {
    std::optional<std::string> key = canonical_scalar_key(value);
    if (!key) return false;
    return std::any_of(members.begin(), members.end(),
                       [&](const json::Value& m) { return canonical_scalar_key(m) == key; });
}

}  // namespace

std::string_view policy_type_name(const json::Value& value) {
    switch (value.type()) {
        case json::Type::boolean:
            return "boolean";
        case json::Type::number:
            return "number";
        case json::Type::string:
            return "string";
        case json::Type::array:
            return "array";
        case json::Type::object:
            return "object";
        // A raw value holds unparsed text, so it is parsed to learn its type; text that does not
        // parse gives the empty name. The returned view outlives `parsed` because it points at a
        // string literal.
        case json::Type::raw: {
            auto parsed = json::Reader(value.as_raw_text()).read_value();
            return parsed.ok() ? policy_type_name(*parsed) : std::string_view();
        }
        case json::Type::null:
            break;
    }
    return {};
}

bool FieldPolicy::has_type(std::string_view name) const {
    return std::find(types.begin(), types.end(), name) != types.end();
}

// ---------------------------------------------------------------- codecs

namespace policy_codec {

Status NumberText::read(json::Reader& r, std::string& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type("a JSON number");
    out = std::string(TRY(r.parse_number_text()));
    return {};
}

const json::MapLimit kUniqueFieldNames{
    .unique_keys = true,
    .expected = "a map with unique quality policy field names",
    .duplicate_key = [](std::string_view name) { return "duplicate quality policy field " + std::string(name); },
};

}  // namespace policy_codec

// ---------------------------------------------------------------- document

Result<std::string> normalize_number(std::string_view number_text) {
    // The canonical form is meant to be JSON number text as well (1.50 gives 15e-1); parsing it
    // back confirms that the JSON reader takes it as a number before it is stored.
    std::string canonical = canonical_number(number_text);
    auto reread = json::parse(canonical);
    if (!reread.ok()) return std::move(reread).error().context("cannot normalize JSON quality policy number");
    if (!reread->is_number()) return make_error("cannot normalize JSON quality policy number");
    return canonical;
}

Result<regex::Regex> compile_pattern(std::string_view pattern) {
    return regex::Regex::compile(pattern, kMaxPatternProgramBytes);
}

Result<JsonlQualityPolicy> JsonlQualityPolicy::from_path(const std::filesystem::path& path) {
    auto st = fs::lstat(path);
    if (!st.ok()) return std::move(st).error().context("cannot inspect JSONL quality policy path");
    if (!fs::is_direct_regular(*st, fs::LinkCount::any))
        return make_error("JSONL quality policy must be a direct regular file");
    // The final component is refused as a link again at open, in case it was swapped.
    std::string bytes = TRY(fs::load_bounded(path, kMaxPolicyBytes, {.final_link = fs::FinalLink::refuse},
                                             {.open = "cannot open JSONL quality policy",
                                              .inspect = "cannot inspect JSONL quality policy",
                                              .read = "cannot read JSONL quality policy",
                                              .too_large = too_large_text(),
                                              .not_regular = "JSONL quality policy must be a regular file"}));
    if (!utf8::is_valid(bytes))
        return make_error(utf8::invalid_sequence_message(bytes)).context("JSONL quality policy is not valid UTF-8");
    return from_json(bytes);
}

Result<JsonlQualityPolicy> JsonlQualityPolicy::from_json(std::string_view text) {
    if (text.size() > kMaxPolicyBytes) return make_error(too_large_text());
    auto decoded = json::decode<JsonlQualityPolicy>(text);
    if (!decoded.ok()) return std::move(decoded).error().context("invalid JSONL quality policy");
    JsonlQualityPolicy policy = std::move(decoded).value();
    // Set aside to be compared with the identity computed after normalisation. A document with
    // unsorted types must therefore carry the id of its sorted form; one without an id gets the
    // computed one.
    std::string given_id = std::exchange(policy.policy_id, std::string());
    TRY(policy.normalize_and_validate());
    std::string id = policy.content_id();
    if (!given_id.empty() && given_id != id) return make_error("quality policy identity does not match its content");
    policy.policy_id = std::move(id);
    // Only the size check matters here: the pretty form can be longer than the text that was read,
    // and beyond the limit it could not be loaded again.
    TRY(policy.to_json());
    return policy;
}

Status JsonlQualityPolicy::normalize_and_validate() {
    if (namespace_ != "vostrel" || schema_version != 1 || adapter != "jsonl")
        return make_error("unsupported JSONL quality policy identity or schema");
    if (fields.empty() || fields.size() > kMaxPolicyFields)
        return make_error("quality policy must declare 1 to " + std::to_string(kMaxPolicyFields) + " fields");
    FieldCounts counts;
    for (auto& [name, field] : fields) TRY(normalize_field(name, field, counts));
    return {};
}

// Writes the members as compact JSON into the hasher in the order of json_fields, so changing that
// order or a member's written name changes the identities. Values are hashed as they stand;
// different spellings of one policy agree only after normalize_and_validate.
std::string JsonlQualityPolicy::content_id() const {
    static constexpr auto table = json_fields();
    core::ContentIdHasher hasher(core::kJsonlPolicy);
    json::UpdateSink sink(hasher);
    json::Writer w(sink, json::Layout::compact);
    w.begin_object();
    for (const auto& f : table) {
        // The test goes by position, not by name: policy_id has to stay the last entry of
        // json_fields, or it would enter its own hash and the new last member would drop out.
        if (&f == &table.back()) break;  // policy_id, the identity itself
        w.key(f.name);
        f.write(w, *this);
    }
    w.end_object();
    return hasher.content_id();
}

Result<std::string> JsonlQualityPolicy::to_json() const {
    std::string out = json::encode_pretty(*this);
    if (out.size() > kMaxPolicyBytes) return make_error(too_large_text());
    return out;
}

// The first failed check decides. Absence and null are settled before the types, because null has
// no type name and is governed by `nullable` alone. An error comes only from compiling the
// pattern; a refused value is plain false.
Result<bool> JsonlQualityPolicy::accepts_field_value(std::string_view field, bool present,
                                                     const json::Value& value) const {
    auto it = fields.find(field);
    if (it == fields.end()) return false;
    const FieldPolicy& f = it->second;
    if (!present) return !f.required;
    if (value.is_null()) return f.nullable;
    if (!f.types.empty() && !f.has_type(policy_type_name(value))) return false;
    if (f.enum_values && !enum_accepts(*f.enum_values, value)) return false;
    if (value.is_number() && (f.minimum || f.maximum)) {
        // Bounds are inclusive. With a minimum of 15e-1, the value 1.50 becomes 15e-1 and passes,
        // while 1.49 becomes 149e-2 and is refused.
        std::string number = canonical_number(value.as_number_text());
        if (f.minimum && compare_canonical_numbers(number, *f.minimum) < 0) return false;
        if (f.maximum && compare_canonical_numbers(number, *f.maximum) > 0) return false;
    }
    if (value.is_string() && f.pattern) {
        regex::Regex re = TRY(compile_pattern(*f.pattern));
        if (!re.search(value.as_string())) return false;
    }
    return true;
}

bool JsonlQualityPolicy::is_unique_field(std::string_view field) const {
    auto it = fields.find(field);
    return it != fields.end() && it->second.unique;
}

// ---------------------------------------------------------------- store

Result<std::string> publish_jsonl_quality_policy(const store::WorkspaceStore& store, const JsonlQualityPolicy& policy) {
    // A policy stored under any other name would never load again.
    if (policy.policy_id != policy.content_id())
        return make_error("quality policy identity does not match its content");
    std::string bytes = TRY(policy.to_json());
    TRY(store.publish_object(store::kJsonlPolicies, policy.policy_id, bytes));
    return policy.policy_id;
}

Result<JsonlQualityPolicy> load_jsonl_quality_policy(const store::WorkspaceStore& store, std::string_view identity) {
    const store::Path path = TRY(store.object_path(store::kJsonlPolicies, identity));
    // from_path recomputes the identity from the content, even for a document that carries none.
    // The comparison after it ties that identity to the name, so a valid policy stored under
    // another's name is refused.
    JsonlQualityPolicy policy = TRY(JsonlQualityPolicy::from_path(path));
    TRY(store::require_identity(policy.policy_id, identity, "quality policy identity does not match its filename"));
    return policy;
}

}  // namespace vostrel_core::records
