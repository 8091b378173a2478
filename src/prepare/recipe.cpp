/*
 * Turns the JSON text of a preparation recipe into a checked in-memory recipe with a content
 * identity, and writes sources and steps back as JSON. Loading runs in one direction: bounded
 * bytes, text checks, decoding through the codecs, validation, then hashing of the re-encoded
 * recipe. The codecs judge shape, meaning tags, member names and value types, while the validators
 * judge limits and content. Name tables are shared by both directions, so the position of a name
 * is part of the contract with the enums and variants.
 */
#include "prepare/recipe.hpp"

#include <array>

#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "prepare/errors.hpp"
#include "prepare/plan.hpp"

namespace vostrel_core::prepare {
namespace {

using json::Refusal;

// read_enum casts a position in this table to the enumerator and name_of goes back the same way,
// so the order must follow the enumerators' values: "lte" at position 3 becomes the predicate
// whose value is 3. The cast, case, missing and keep tables below follow the same rule.
constexpr std::array<std::string_view, 6> kPredicateNames{"eq", "ne", "lt", "lte", "gt", "gte"};
constexpr std::array<std::string_view, 4> kCastNames{"string", "integer", "number", "boolean"};
constexpr std::array<std::string_view, 2> kCaseNames{"lower", "upper"};
constexpr std::array<std::string_view, 2> kMissingNames{"any", "all"};
constexpr std::array<std::string_view, 2> kKeepNames{"first", "error"};
// read_source switches on the position: 0 is CSV, 1 is Parquet and the default case takes 2.
// PrepareSourceCodec::write spells these names out itself, so a rename has to be made there too.
constexpr std::array<std::string_view, 3> kFormatNames{"csv", "parquet", "jsonl"};
// read_step switches on the position, and PrepareStepCodec::write indexes this table with the
// variant's index. The order here, the switch cases and the alternatives of PrepareStep must
// therefore agree: "dedupe" sits at position 9, is taken by the default case and must be the tenth
// alternative.
constexpr std::array<std::string_view, 10> kOpNames{"filter", "select",  "rename",       "cast",         "trim",
                                                    "case",   "replace", "fill_missing", "drop_missing", "dedupe"};

// What a value is, in the reader's words.
std::string unexpected(const json::Value& v) {
    switch (v.type()) {
        case json::Type::null:
            return "null";
        case json::Type::boolean:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case json::Type::number: {
            // The number's own text is quoted, so the message shows what the recipe said: 5 gives
            // "integer `5`" and 1.5 gives "floating point `1.5`".
            const std::string& t = v.as_number_text();
            return (json::is_integer_text(t) ? "integer `" : "floating point `") + t + "`";
        }
        case json::Type::string:
            return json::unexpected_string(v.as_string());
        case json::Type::array:
            return "sequence";
        default:
            return "map";
    }
}

// A refusal is the message of a failed read, and an empty one means success. The number 5 where
// text belongs gives "invalid type: integer `5`, expected a string".
Refusal invalid_type(const json::Value& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// On a refusal out keeps its former value.
Refusal read_text(const json::Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return {};
}

Refusal read_texts(const json::Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Drops whatever out held, so the result is the array's elements alone. An empty array is
    // accepted here and yields an empty list; where that is not allowed, validate_fields refuses
    // it later.
    out.clear();
    for (const json::Value& e : v.as_array()) {
        // The slot is added before its element is read, so a refusal leaves the list partly
        // filled. Callers must not use the list after a refusal.
        if (auto refusal = read_text(e, out.emplace_back())) return refusal;
    }
    return {};
}

// Finds the string in names and casts its position to the enum. A value of another type and an
// unknown name get different messages, the latter built from the accepted names.
template <class E, std::size_t N>
Refusal read_enum(const json::Value& v, const std::array<std::string_view, N>& names, E& out) {
    if (!v.is_string()) return invalid_type(v, "variant identifier");
    auto index = json::find_name(names, v.as_string());
    if (!index) return json::unknown_variant_message(v.as_string(), names);
    out = static_cast<E>(*index);
    return {};
}

// One member of a tagged variant.
template <class S>
struct MemberRule {
    std::string_view name;
    // A plain function pointer lets the rule tables be constexpr; the readers given here must
    // therefore be lambdas without captures.
    Refusal (*read)(const json::Value&, S&);
    // A rule that leaves this out describes a required member. An optional member that is absent
    // is not touched, so it keeps the value its struct was constructed with.
    bool required = true;
};

// Reads the members of one variant from an object, skipping the tag:
// unknown members refused as met, missing ones after all were read.
template <class S, std::size_t N>
Refusal read_variant(const json::Object& object, std::string_view tag, const std::array<MemberRule<S>, N>& rules,
                     S& out) {
    // Marks which rules were met, so that absence can be judged once the whole object has been
    // walked.
    std::array<bool, N> seen{};
    for (const json::Member& m : object.members()) {
        // read_tag has already handled the tag, and no rule names it; without this skip it would
        // be refused as an unknown member.
        if (m.key == tag) continue;
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i)
            if (rules[i].name == m.key) index = i;
        // N is no valid rule position, so it still stands here when no name matched. The message
        // gets the full list of the variant's member names, without the tag.
        if (index == N) {
            std::array<std::string_view, N> names;
            for (std::size_t i = 0; i < N; ++i) names[i] = rules[i].name;
            return json::unknown_field_message(m.key, names);
        }
        seen[index] = true;
        if (auto refusal = rules[index].read(m.value, out)) return refusal;
    }
    // Reports the first missing member in rule order, not in document order. A filter step with
    // just "field" and an unknown "extra" is refused for "extra" before its missing "predicate" is
    // noticed, while a bare filter step is refused for "field".
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && rules[i].required) return "missing field `" + std::string(rules[i].name) + "`";
    return {};
}

// The tag's value, or the refusal of its absence or type.
template <std::size_t N>
Refusal read_tag(const json::Value& v, std::string_view tag, std::string_view union_name,
                 const std::array<std::string_view, N>& names, std::size_t& index) {
    // Success also promises the caller that v is an object, which is why read_source and read_step
    // can call as_object without a check of their own. index is written on success alone.
    if (!v.is_object()) return invalid_type(v, "internally tagged enum " + std::string(union_name));
    const json::Value* t = v.as_object().find(tag);
    if (!t) return "missing field `" + std::string(tag) + "`";
    if (!t->is_string()) return invalid_type(*t, "variant identifier");
    auto found = json::find_name(names, t->as_string());
    if (!found) return json::unknown_variant_message(t->as_string(), names);
    index = *found;
    return {};
}

template <class S>
using Rules = MemberRule<S>;

// These macros build the captureless readers for the rule tables, each bound to one member of one
// step or source struct. They are undefined again after read_step.
#define PREP_TEXT(S, m) [](const json::Value& v, S& s) { return read_text(v, s.m); }
#define PREP_TEXTS(S, m) [](const json::Value& v, S& s) { return read_texts(v, s.m); }
// Takes any JSON value, arrays and objects included; validate_step refuses those later. The return
// type is spelled out because it cannot be deduced from an empty brace list.
#define PREP_VALUE(S, m)                        \
    [](const json::Value& v, S& s) -> Refusal { \
        s.m = v;                                \
        return {};                              \
    }
#define PREP_ENUM(S, m, names) [](const json::Value& v, S& s) { return read_enum(v, names, s.m); }

// Serves the formats that have nothing but globs. S must have include and ignore members, and
// either may be left out of the recipe.
template <class S>
Refusal read_source_globs(const json::Object& o, S& out) {
    static constexpr std::array<Rules<S>, 2> rules{
        {{"include", PREP_TEXTS(S, include), false}, {"ignore", PREP_TEXTS(S, ignore), false}}};
    return read_variant(o, "format", rules, out);
}

// Picks the alternative by the tag, then fills it member by member. emplace replaces the old
// content of out before reading starts, so after a refusal out holds a partly read source.
Refusal read_source(const json::Value& v, PrepareSource& out) {
    std::size_t index = 0;
    if (auto refusal = read_tag(v, "format", "PrepareSource", kFormatNames, index)) return refusal;
    const json::Object& o = v.as_object();
    switch (index) {
        case 0: {
            static constexpr std::array<Rules<CsvSourceSpec>, 3> rules{
                {{"delimiter", PREP_TEXT(CsvSourceSpec, delimiter), false},
                 {"include", PREP_TEXTS(CsvSourceSpec, include), false},
                 {"ignore", PREP_TEXTS(CsvSourceSpec, ignore), false}}};
            return read_variant(o, "format", rules, out.emplace<CsvSourceSpec>());
        }
        case 1:
            return read_source_globs(o, out.emplace<ParquetSourceSpec>());
        default:
            return read_source_globs(o, out.emplace<JsonlSourceSpec>());
    }
}

// Works like read_source, with the tag "op" and one rule table per step. No rule here is marked
// optional, so each member of a step has to be written out in the recipe.
Refusal read_step(const json::Value& v, PrepareStep& out) {
    std::size_t index = 0;
    if (auto refusal = read_tag(v, "op", "PrepareStep", kOpNames, index)) return refusal;
    const json::Object& o = v.as_object();
    switch (index) {
        case 0: {
            using S = FilterStep;
            static constexpr std::array<Rules<S>, 3> rules{{{"field", PREP_TEXT(S, field)},
                                                            {"predicate", PREP_ENUM(S, predicate, kPredicateNames)},
                                                            {"value", PREP_VALUE(S, value)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 1: {
            using S = SelectStep;
            static constexpr std::array<Rules<S>, 1> rules{{{"fields", PREP_TEXTS(S, fields)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 2: {
            using S = RenameStep;
            static constexpr std::array<Rules<S>, 2> rules{{{"from", PREP_TEXT(S, from)}, {"to", PREP_TEXT(S, to)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 3: {
            using S = CastStep;
            static constexpr std::array<Rules<S>, 2> rules{
                {{"field", PREP_TEXT(S, field)}, {"type", PREP_ENUM(S, type, kCastNames)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 4: {
            using S = TrimStep;
            static constexpr std::array<Rules<S>, 1> rules{{{"fields", PREP_TEXTS(S, fields)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 5: {
            using S = CaseStep;
            static constexpr std::array<Rules<S>, 2> rules{
                {{"fields", PREP_TEXTS(S, fields)}, {"mode", PREP_ENUM(S, mode, kCaseNames)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 6: {
            using S = ReplaceStep;
            static constexpr std::array<Rules<S>, 3> rules{
                {{"field", PREP_TEXT(S, field)}, {"from", PREP_VALUE(S, from)}, {"to", PREP_VALUE(S, to)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 7: {
            using S = FillMissingStep;
            static constexpr std::array<Rules<S>, 2> rules{
                {{"field", PREP_TEXT(S, field)}, {"value", PREP_VALUE(S, value)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        case 8: {
            using S = DropMissingStep;
            static constexpr std::array<Rules<S>, 2> rules{
                {{"fields", PREP_TEXTS(S, fields)}, {"mode", PREP_ENUM(S, mode, kMissingNames)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
        // read_tag returns positions 0 to 9 and the cases above take 0 to 8, so this is "dedupe".
        // A new operation needs its own case above, or it would be read as a dedupe step.
        default: {
            using S = DedupeStep;
            static constexpr std::array<Rules<S>, 2> rules{
                {{"by", PREP_TEXTS(S, by)}, {"keep", PREP_ENUM(S, keep, kKeepNames)}}};
            return read_variant(o, "op", rules, out.emplace<S>());
        }
    }
}

#undef PREP_TEXT
#undef PREP_TEXTS
#undef PREP_VALUE
#undef PREP_ENUM

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const std::string& t : texts) w.string(t);
    w.end_array();
}

void write_member(json::Writer& w, std::string_view key, std::string_view text) {
    w.key(key);
    w.string(text);
}
void write_member(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
    w.key(key);
    write_texts(w, texts);
}
// Sorted keys make an object value encode the same way whatever order its members came in.
// Validated recipes hold scalars here, but the step reader itself accepts objects.
void write_scalar(json::Writer& w, std::string_view key, const json::Value& value) {
    w.key(key);
    w.value(value, json::KeyOrder::sorted);
}

// The reverse of read_enum. The position is not range checked, so e must be an enumerator that has
// a name in the table.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E e) {
    return names[static_cast<std::size_t>(e)];
}

constexpr std::string_view kRemediationSummary =
    "Inspect the complete preparation recipe schema and canonical example.";

}  // namespace

Status PrepareSourceCodec::read(json::Reader& r, PrepareSource& out) {
    // The whole value is read before it is interpreted, because the tag may stand after other
    // members, as in {"include": [], "format": "csv"}.
    json::Value v = TRY(r.read_value());
    if (auto refusal = read_source(v, out)) return r.custom(std::move(*refusal));
    return {};
}

void PrepareSourceCodec::write(json::Writer& w, const PrepareSource& v) {
    w.begin_object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, CsvSourceSpec>) {
                write_member(w, "format", "csv");
                // Written even when the recipe left it out, as are the glob lists below. A source
                // that omits a member thus encodes like one that spells out the value the struct
                // holds by default.
                write_member(w, "delimiter", s.delimiter);
            } else if constexpr (std::is_same_v<S, ParquetSourceSpec>) {
                write_member(w, "format", "parquet");
            } else {
                write_member(w, "format", "jsonl");
            }
            write_member(w, "include", s.include);
            write_member(w, "ignore", s.ignore);
        },
        v);
    w.end_object();
}

Status PrepareStepCodec::read(json::Reader& r, PrepareStep& out) {
    json::Value v = TRY(r.read_value());
    if (auto refusal = read_step(v, out)) return r.custom(std::move(*refusal));
    return {};
}

void PrepareStepCodec::write(json::Writer& w, const PrepareStep& v) {
    w.begin_object();
    // The tag comes from the variant's index, not from the type tests below, so both must describe
    // the same alternative.
    write_member(w, "op", kOpNames[v.index()]);
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, FilterStep>) {
                write_member(w, "field", s.field);
                write_member(w, "predicate", name_of(kPredicateNames, s.predicate));
                write_scalar(w, "value", s.value);
            } else if constexpr (std::is_same_v<S, SelectStep> || std::is_same_v<S, TrimStep>) {
                write_member(w, "fields", s.fields);
            } else if constexpr (std::is_same_v<S, RenameStep>) {
                write_member(w, "from", s.from);
                write_member(w, "to", s.to);
            } else if constexpr (std::is_same_v<S, CastStep>) {
                write_member(w, "field", s.field);
                write_member(w, "type", name_of(kCastNames, s.type));
            } else if constexpr (std::is_same_v<S, CaseStep>) {
                write_member(w, "fields", s.fields);
                write_member(w, "mode", name_of(kCaseNames, s.mode));
            } else if constexpr (std::is_same_v<S, ReplaceStep>) {
                write_member(w, "field", s.field);
                write_scalar(w, "from", s.from);
                write_scalar(w, "to", s.to);
            } else if constexpr (std::is_same_v<S, FillMissingStep>) {
                write_member(w, "field", s.field);
                write_scalar(w, "value", s.value);
            } else if constexpr (std::is_same_v<S, DropMissingStep>) {
                write_member(w, "fields", s.fields);
                write_member(w, "mode", name_of(kMissingNames, s.mode));
            } else {
                write_member(w, "by", s.by);
                write_member(w, "keep", name_of(kKeepNames, s.keep));
            }
        },
        v);
    w.end_object();
}

// Used when the document does not match the recipe contract: namespace, kind, schema version or
// output format. It adds a pointer to the recipe schema, which the plain invalid errors for limits
// and field contents do not carry.
Error recipe_contract_error(std::string message) {
    return core::raise(core::InvalidArgumentError(std::move(message))
                           .with_remediation(std::string(kRemediationSummary), "artifact-schema", {"prepare-recipe"}));
}

// Checks the number and length of the patterns without compiling them. An empty list passes. The
// messages spell the limits out as digits, so they have to change together with the constants.
Status validate_source_patterns(const std::vector<std::string>& patterns, std::string_view label) {
    const std::string l(label);
    if (patterns.size() > kMaxSourceGlobs) return invalid("preparation source exceeds 64 " + l + " globs");
    for (const std::string& p : patterns)
        if (p.empty() || p.size() > kMaxFieldBytes)
            return invalid("preparation source " + l + " globs must contain 1..=1024 bytes");
    return {};
}

// The length counts bytes, not characters: a name of 600 two-byte UTF-8 characters has 1200 bytes
// and is refused.
Status validate_field(std::string_view name) {
    if (name.empty() || name.size() > kMaxFieldBytes) return invalid("field names must be between 1 and 1024 bytes");
    return {};
}

Status validate_fields(const std::vector<std::string>& names) {
    if (names.empty() || names.size() > kMaxFieldListNames) return invalid("field list must contain 1 to 1024 names");
    for (std::size_t i = 0; i < names.size(); ++i) {
        TRY(validate_field(names[i]));
        // Compares each name with those before it, byte for byte, so "Name" and "name" are
        // different fields. The size check above bounds the work: 1024 distinct names take 523,776
        // comparisons.
        for (std::size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) return invalid("field list contains duplicates");
    }
    return {};
}

// Null, booleans, numbers and strings pass; label opens the error message.
Status validate_scalar(const json::Value& value, std::string_view label) {
    if (value.is_array() || value.is_object()) return invalid(std::string(label) + " must be a JSON scalar");
    return {};
}

// Gives one view of the three source kinds. The include and ignore pointers refer into source, so
// source must outlive the parts and must not be reassigned while they are in use.
Result<SourceParts> source_parts(const PrepareSource& source) {
    SourceParts parts;
    std::visit(
        [&](const auto& s) {
            // The generic lambda compiles as long as each source alternative has include and
            // ignore, so both pointers are set for each kind.
            parts.include = &s.include;
            parts.ignore = &s.ignore;
        },
        source);
    if (const auto* csv = std::get_if<CsvSourceSpec>(&source)) {
        // Size counts bytes, so "é" in UTF-8 is refused as two. The cast matters where char is
        // signed: a byte such as 0xC3 would be negative there and slip under 0x80.
        if (csv->delimiter.size() != 1 || static_cast<unsigned char>(csv->delimiter[0]) >= 0x80)
            return invalid("CSV delimiter must be exactly one ASCII byte");
        parts.format = PrepareSourceFormat::csv;
        parts.delimiter = csv->delimiter[0];
    } else if (std::holds_alternative<ParquetSourceSpec>(source)) {
        // The delimiter keeps its default here and for JSONL, since neither format has one in the
        // recipe.
        parts.format = PrepareSourceFormat::parquet;
    } else {
        parts.format = PrepareSourceFormat::jsonl;
    }
    return parts;
}

namespace {

// Checks what the rule tables could not: name lengths, list sizes, duplicates and scalar values.
// Enum members need no check, as read_enum has refused unknown names.
Status validate_step(const PrepareStep& step) {
    return std::visit(
        [](const auto& s) -> Status {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, FilterStep>) {
                TRY(validate_field(s.field));
                if (s.value.is_array() || s.value.is_object()) return invalid("filter values must be JSON scalars");
            } else if constexpr (std::is_same_v<S, SelectStep> || std::is_same_v<S, TrimStep> ||
                                 std::is_same_v<S, CaseStep> || std::is_same_v<S, DropMissingStep>) {
                TRY(validate_fields(s.fields));
            } else if constexpr (std::is_same_v<S, RenameStep>) {
                TRY(validate_field(s.from));
                TRY(validate_field(s.to));
            } else if constexpr (std::is_same_v<S, CastStep>) {
                TRY(validate_field(s.field));
            } else if constexpr (std::is_same_v<S, ReplaceStep>) {
                TRY(validate_field(s.field));
                TRY(validate_scalar(s.from, "replace from"));
                TRY(validate_scalar(s.to, "replace to"));
            } else if constexpr (std::is_same_v<S, FillMissingStep>) {
                TRY(validate_field(s.field));
                TRY(validate_scalar(s.value, "fill_missing value"));
            } else {
                TRY(validate_fields(s.by));
            }
            return {};
        },
        step);
}

// Stops at the first failure. The contract fields come first, so a document of another kind or
// version is reported as such and not by some detail of its source or steps.
Status validate_recipe(const PrepareRecipe& recipe) {
    if (recipe.namespace_ != "vostrel") return recipe_contract_error("preparation recipe namespace must be 'vostrel'");
    if (recipe.kind != "prepare") return recipe_contract_error("preparation recipe kind must be 'prepare'");
    if (recipe.schema_version != 1)
        return recipe_contract_error("preparation recipe schema_version " + std::to_string(recipe.schema_version) +
                                     " is unsupported; expected 1");
    if (recipe.output.format != "jsonl")
        return recipe_contract_error("preparation recipe output.format must be 'jsonl'");
    // This also checks the CSV delimiter. The pointers in parts refer to recipe.source, which
    // lives through the call.
    SourceParts parts = TRY(source_parts(recipe.source));
    TRY(validate_source_patterns(*parts.include, "include"));
    TRY(validate_source_patterns(*parts.ignore, "ignore"));
    TRY(validate_field(recipe.id_field));
    if (recipe.generated_source_id) TRY(validate_field(*recipe.generated_source_id));
    // An empty step list passes; just the upper limit is checked.
    if (recipe.steps.size() > kMaxRecipeSteps) return invalid("preparation recipe exceeds 64 steps");
    for (const PrepareStep& step : recipe.steps) TRY(validate_step(step));
    return {};
}

}  // namespace

// Hashes the compact encoding of the decoded recipe, not the file's bytes, so whitespace and
// member order in the file do not affect the id. In turn, a change to what the codecs write, or in
// which order, changes the ids of existing recipes.
std::string recipe_identity(const PrepareRecipe& recipe) {
    core::ContentIdHasher hasher(core::kPrepareRecipe);
    json::UpdateSink<core::ContentIdHasher> sink(hasher);
    json::encode(sink, recipe, json::Layout::compact);
    return hasher.content_id();
}

Result<LoadedRecipe> load_recipe(const fs::Path& path) {
    std::string bytes = TRY(read_bounded(path, kRecipeByteLimit, "preparation recipe"));
    if (!utf8::is_valid(bytes)) return invalid("preparation recipe is not valid UTF-8");
    // Runs on the raw bytes before decoding, so a repeated member is refused instead of one of its
    // values being chosen.
    if (!json::reject_duplicate_json_members(bytes).ok()) return invalid("preparation recipe is invalid");
    auto decoded = json::decode<PrepareRecipe>(bytes);
    if (!decoded.ok()) return invalid("preparation recipe is invalid: " + decoded.error().root_message());
    // The recipe is moved out of decoded, so the steps below must use out.recipe. The id stays
    // empty until validation has passed, and a recipe that fails validation is not returned.
    LoadedRecipe out{std::move(decoded).value(), {}};
    TRY(validate_recipe(out.recipe));
    out.recipe_id = recipe_identity(out.recipe);
    return out;
}

}  // namespace vostrel_core::prepare
