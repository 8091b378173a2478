// "subset-view": the subset recipe of view-check and export --view.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

// Closes the object to unlisted members, so a clause with a stray key fails instead of having the
// key ignored. The required names are given apart from the properties and must be kept in step
// with them.
json::Value clause(std::initializer_list<std::string_view> required, json::Object props) {
    return object({{"type", "object"},
                   {"additionalProperties", false},
                   {"required", names(required)},
                   {"properties", json::Value(std::move(props))}});
}

}  // namespace

// A clause has one of four shapes, chosen by its op. The op sets do not overlap, which oneOf
// depends on: it demands exactly one match, so an op listed in two variants with the same members
// would make valid clauses fail.
json::Value subset_clause_schema() {
    json::Array variants;
    // These tests take no operand. {"field": "a", "op": "exists", "value": 1} is rejected because
    // value is not a listed member here.
    variants.push_back(clause({"field", "op"}, properties({
                                                   {"field", nonempty_string()},
                                                   {"op", one_of_names({"exists", "missing", "is_null"})},
                                               })));
    variants.push_back(clause({"field", "op", "value"}, properties({
                                                            {"field", nonempty_string()},
                                                            {"op", constant("eq")},
                                                            {"value", json_scalar_schema()},
                                                        })));
    // Membership uses the plural values. An empty list is refused and 256 entries is the maximum;
    // duplicates are not excluded.
    variants.push_back(
        clause({"field", "op", "values"},
               properties({
                   {"field", nonempty_string()},
                   {"op", constant("in")},
                   {"values",
                    object({{"type", "array"}, {"minItems", 1}, {"maxItems", 256}, {"items", json_scalar_schema()}})},
               })));
    // Ordering comparisons accept numbers alone, so "lt" with the string "10" fails although "eq"
    // takes a string.
    variants.push_back(clause({"field", "op", "value"}, properties({
                                                            {"field", nonempty_string()},
                                                            {"op", one_of_names({"lt", "lte", "gt", "gte"})},
                                                            {"value", object({{"type", "number"}})},
                                                        })));
    return object({{"oneOf", json::Value(std::move(variants))}});
}

json::Value subset_view_artifact() {
    // When sample is given, both members are needed: a rate from 1 to 10000 and a seed of 1 to 256
    // characters.
    json::Value sample = object({
        {"type", "object"},
        {"additionalProperties", false},
        {"required", names({"rate_bps", "seed"})},
        {"properties", object({{"rate_bps", bounded_integer(1, 10000)},
                               {"seed", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 256}})}})},
    });
    // where and sample are left out of the required names, so a recipe may omit either or both.
    // The clause count is capped at 64, and an empty where array is valid.
    json::Value schema = with(
        strict_object({"namespace", "kind", "schema_version"},
                      properties({
                          {"namespace", constant("vostrel")},
                          {"kind", constant("subset_view")},
                          {"schema_version", constant(1)},
                          {"where", object({{"type", "array"}, {"maxItems", 64}, {"items", subset_clause_schema()}})},
                          {"sample", std::move(sample)},
                      })),
        "title", "Vostrel JSONL subset view recipe");
    // This clause matches the "eq" variant of subset_clause_schema. The example has no sample
    // member, which the schema permits.
    json::Array where;
    where.push_back(object({{"field", "status"}, {"op", "eq"}, {"value", "published"}}));
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "subset_view"},
        {"schema_version", 1},
        {"where", json::Value(std::move(where))},
    });
    return schema_document("subset-view", std::move(schema), std::move(example));
}

}  // namespace vostrel_core::schemas
