// "prepare-recipe": the deterministic preparation recipe and its step schemas.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

// A closed object schema without "$schema".
json::Value closed_object(std::initializer_list<std::string_view> required, json::Object props) {
    return object({{"type", "object"},
                   {"additionalProperties", false},
                   {"required", names(required)},
                   {"properties", json::Value(std::move(props))}});
}

// Holds 1 to 1024 distinct names: an empty list and ["a", "a"] are both refused. The "select" and
// "dedupe" steps call this directly, while others reach the same schema through
// prepare_fields_schema, so an edit here changes them all.
json::Value field_list_in_place() {
    return object({{"type", "array"},
                   {"minItems", 1},
                   {"maxItems", 1024},
                   {"uniqueItems", true},
                   {"items", prepare_field_schema()}});
}

// The constant "format" makes the source alternatives exclude each other, as oneOf needs. Since
// the object is closed, a key not added here is refused: {"format": "jsonl", "delimiter": ","}
// matches no alternative. Only "format" is required.
json::Value source_alternative(std::string_view format, bool with_delimiter) {
    json::Object props = properties({{"format", constant(format)}});
    // The delimiter is exactly one character, with a comma as the declared default.
    if (with_delimiter)
        props.set("delimiter", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 1}, {"default", ","}}));
    props.set("include", prepare_source_patterns_schema());
    props.set("ignore", prepare_source_patterns_schema());
    return closed_object({"format"}, std::move(props));
}

}  // namespace

json::Value prepare_field_schema() { return object({{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}}); }

json::Value prepare_fields_schema() { return field_list_in_place(); }

// Serves both "include" and "ignore". An empty list is valid and is also the declared default, but
// a pattern that is listed must have at least one character.
json::Value prepare_source_patterns_schema() {
    return object({{"type", "array"},
                   {"maxItems", 64},
                   {"default", json::Value::array()},
                   {"items", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}})}});
}

// Describes a step as one of ten closed objects, told apart by the constant "op". A new kind needs
// an "op" value of its own, or a step could match two alternatives and fail oneOf. Keys of another
// kind are refused as well: {"op": "trim", "fields": ["a"], "mode": "lower"} matches nothing.
json::Value prepare_step_schema() {
    json::Array kinds;
    // The predicate is one of six names and "value" is required, so the comparison operand is
    // always written out in the recipe.
    kinds.push_back(closed_object({"op", "field", "predicate", "value"},
                                  properties({
                                      {"op", constant("filter")},
                                      {"field", prepare_field_schema()},
                                      {"predicate", one_of_names({"eq", "ne", "lt", "lte", "gt", "gte"})},
                                      {"value", json_scalar_schema()},
                                  })));
    kinds.push_back(closed_object({"op", "fields"}, properties({
                                                        {"op", constant("select")},
                                                        {"fields", field_list_in_place()},
                                                    })));
    // Here "from" and "to" are field names, so they must be non-empty strings. The "replace" step
    // uses the same two keys for scalar values.
    kinds.push_back(closed_object({"op", "from", "to"}, properties({
                                                            {"op", constant("rename")},
                                                            {"from", prepare_field_schema()},
                                                            {"to", prepare_field_schema()},
                                                        })));
    kinds.push_back(
        closed_object({"op", "field", "type"}, properties({
                                                   {"op", constant("cast")},
                                                   {"field", prepare_field_schema()},
                                                   {"type", one_of_names({"string", "integer", "number", "boolean"})},
                                               })));
    // Steps that take several fields share the same list rules, so a single field still has to be
    // written as a list with one name.
    kinds.push_back(closed_object({"op", "fields"}, properties({
                                                        {"op", constant("trim")},
                                                        {"fields", prepare_fields_schema()},
                                                    })));
    // "mode" means something different by step: here it allows "lower" or "upper", in
    // "drop_missing" it allows "any" or "all". The constant "op" decides which set applies.
    kinds.push_back(closed_object({"op", "fields", "mode"}, properties({
                                                                {"op", constant("case")},
                                                                {"fields", prepare_fields_schema()},
                                                                {"mode", one_of_names({"lower", "upper"})},
                                                            })));
    // "from" and "to" are scalars of any kind the shared scalar schema admits, and they need not
    // have the same type; the recipe example replaces the string "N/A" with null.
    kinds.push_back(closed_object({"op", "field", "from", "to"}, properties({
                                                                     {"op", constant("replace")},
                                                                     {"field", prepare_field_schema()},
                                                                     {"from", json_scalar_schema()},
                                                                     {"to", json_scalar_schema()},
                                                                 })));
    kinds.push_back(closed_object({"op", "field", "value"}, properties({
                                                                {"op", constant("fill_missing")},
                                                                {"field", prepare_field_schema()},
                                                                {"value", json_scalar_schema()},
                                                            })));
    kinds.push_back(closed_object({"op", "fields", "mode"}, properties({
                                                                {"op", constant("drop_missing")},
                                                                {"fields", prepare_fields_schema()},
                                                                {"mode", one_of_names({"any", "all"})},
                                                            })));
    // "by" is a list, so a key may span several fields. "keep" is required and has no default, so
    // each recipe must say how duplicates are handled.
    kinds.push_back(closed_object({"op", "by", "keep"}, properties({
                                                            {"op", constant("dedupe")},
                                                            {"by", field_list_in_place()},
                                                            {"keep", one_of_names({"first", "error"})},
                                                        })));
    return object({{"oneOf", json::Value(std::move(kinds))}});
}

json::Value prepare_recipe_schema() {
    // Only the csv alternative gets a delimiter. The format constants differ, so a source can
    // match at most one of the three.
    json::Array sources;
    sources.push_back(source_alternative("csv", true));
    sources.push_back(source_alternative("parquet", false));
    sources.push_back(source_alternative("jsonl", false));
    // A field name or an explicit null. A string and null cannot both match, so oneOf is never
    // ambiguous here, and null is also the default declared below.
    json::Array generated_source;
    generated_source.push_back(prepare_field_schema());
    generated_source.push_back(object({{"type", "null"}}));
    // Only "generated_source_id" may be left out. "steps" is required but has no minimum, so a
    // recipe with an empty list is valid, up to a limit of 64 steps.
    json::Value schema = strict_object(
        {"namespace", "kind", "schema_version", "source", "output", "id_field", "steps"},
        properties({
            {"namespace", constant("vostrel")},
            {"kind", constant("prepare")},
            {"schema_version", constant(1)},
            {"source", object({{"oneOf", json::Value(std::move(sources))}})},
            {"output", closed_object({"format"}, properties({{"format", constant("jsonl")}}))},
            {"id_field", prepare_field_schema()},
            {"generated_source_id",
             object({{"oneOf", json::Value(std::move(generated_source))},
                     {"default", nullptr},
                     {"description", "Optional deterministic source-row identity injected before preparation steps"}})},
            {"steps", object({{"type", "array"}, {"maxItems", 64}, {"items", prepare_step_schema()}})},
        }));
    return with(std::move(schema), "title", "Vostrel deterministic preparation recipe");
}

// Lists one step for six of the ten kinds. The order is part of the example: "N/A" is replaced by
// null, the missing score gets the string "0", and the cast to number comes after both, which is
// why the fill value is written as text.
json::Value prepare_recipe_artifact() {
    json::Array steps;
    steps.push_back(object({{"op", "trim"}, {"fields", names({"status", "score"})}}));
    steps.push_back(object({{"op", "replace"}, {"field", "score"}, {"from", "N/A"}, {"to", nullptr}}));
    steps.push_back(object({{"op", "fill_missing"}, {"field", "score"}, {"value", "0"}}));
    steps.push_back(object({{"op", "filter"}, {"field", "status"}, {"predicate", "eq"}, {"value", "active"}}));
    steps.push_back(object({{"op", "cast"}, {"field", "score"}, {"type", "number"}}));
    steps.push_back(object({{"op", "dedupe"}, {"by", names({"id"})}, {"keep", "first"}}));
    // Leaves out the optional "generated_source_id" and the source's "include" and "ignore" lists.
    // "id_field" names the same "id" field that the dedupe step uses as its key.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "prepare"},
        {"schema_version", 1},
        {"source", object({{"format", "csv"}, {"delimiter", ","}})},
        {"output", object({{"format", "jsonl"}})},
        {"id_field", "id"},
        {"steps", json::Value(std::move(steps))},
    });
    // The example must stay valid under the schema passed beside it, so a new required key in
    // prepare_recipe_schema has to be added to the example too.
    return schema_document("prepare-recipe", prepare_recipe_schema(), std::move(example));
}

}  // namespace vostrel_core::schemas
