// "jsonl-quality-policy": the per-field quality policy pinned at init.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

// The dialect of the policy reader's pattern engine, version 1.
constexpr std::string_view kRegexDialect = "re2-v1";

// "contains" passes when at least one element equals the name, so further types may stand beside
// it. It says nothing when "types" is absent, which is why rules that depend on it also require
// "types".
json::Value types_contain(std::string_view name) { return object({{"types", object({{"contains", constant(name)}})}}); }

// There is no "else", so a field rule that does not meet the condition passes.
json::Value rule(json::Value condition, json::Value consequence) {
    return object({{"if", std::move(condition)}, {"then", std::move(consequence)}});
}

// "if" of the rules on the JSON types among the enum members.
json::Value enum_contains(std::string_view type) {
    // "properties" alone also holds when "enum" is absent. Without the "required" entry the
    // condition would then be true for a rule with no enum, and {"types": ["string"]} would be
    // refused for not listing "boolean".
    return object({{"properties", object({{"enum", object({{"contains", object({{"type", type}})}})}})},
                   {"required", names({"enum"})}});
}

// Describes one field's rule in two layers: the shape of each key, then conditions between keys
// added under "allOf". No key is required, so an empty rule is valid.
json::Value field_rule_schema() {
    json::Value rule_schema = strict_object(
        {}, properties({
                {"required", object({{"type", "boolean"}, {"default", false}})},
                // The reader treats an absent "nullable" as false.
                {"nullable", object({{"type", "boolean"}, {"default", false}})},
                {"types", object({{"type", "array"},
                                  {"maxItems", 5},
                                  {"uniqueItems", true},
                                  {"items", one_of_names({"array", "boolean", "number", "object", "string"})},
                                  {"default", json::Value::array()}})},
                {"enum", object({{"type", "array"},
                                 {"minItems", 1},
                                 {"maxItems", 256},
                                 {"uniqueItems", true},
                                 {"items", object({{"type", names({"boolean", "number", "string"})}})}})},
                {"minimum", object({{"type", "number"}})},
                {"maximum", object({{"type", "number"}})},
                {"pattern", object({{"type", "string"},
                                    {"format", "regex"},
                                    {"x-vostrel-regex-dialect", kRegexDialect},
                                    {"maxLength", 4096},
                                    {"x-vostrel-max-utf8-bytes", 4096}})},
                {"unique", object({{"type", "boolean"}, {"default", false}})},
            }));
    // Passed by name into several rules below, so each gets its own copy; moving it into one would
    // leave the later ones without it.
    json::Value requires_types = names({"types"});
    json::Array rules;
    // A bound makes sense only for a number: {"minimum": 0} fails for lack of "types", {"minimum":
    // 0, "types": ["string"]} fails too, and {"minimum": 0, "types": ["number", "string"]} passes.
    rules.push_back(rule(object({{"required", names({"minimum"})}}),
                         object({{"required", requires_types}, {"properties", types_contain("number")}})));
    rules.push_back(rule(object({{"required", names({"maximum"})}}),
                         object({{"required", requires_types}, {"properties", types_contain("number")}})));
    rules.push_back(rule(object({{"required", names({"pattern"})}}),
                         object({{"required", requires_types}, {"properties", types_contain("string")}})));
    // An enum needs a non-empty "types" list. Requiring the key alone would let an empty array
    // through, which is also the key's default.
    rules.push_back(
        rule(object({{"required", names({"enum"})}}),
             object({{"required", requires_types}, {"properties", object({{"types", object({{"minItems", 1}})}})}})));
    // These three rules look at the enum's members: [1, "a"] meets the number and the string
    // condition, so "types" must list both. They need not require "types" themselves, because the
    // rule above already refuses an enum without it.
    rules.push_back(rule(enum_contains("boolean"), object({{"properties", types_contain("boolean")}})));
    rules.push_back(rule(enum_contains("number"), object({{"properties", types_contain("number")}})));
    rules.push_back(rule(enum_contains("string"), object({{"properties", types_contain("string")}})));
    // Only an explicit true sets this off; the "required" entry keeps an absent "unique" from
    // meeting the condition. Then "types" must be non-empty and hold scalar types only, so
    // ["string", "array"] is refused.
    rules.push_back(rule(
        object({{"properties", object({{"unique", constant(true)}})}, {"required", names({"unique"})}}),
        object({{"required", requires_types},
                {"properties",
                 object({{"types",
                          object({{"minItems", 1}, {"items", one_of_names({"boolean", "number", "string"})}})}})}})));
    // Under "allOf" the rules apply independently, so a field with both "minimum" and "unique" has
    // to satisfy both consequences, and the order of the list does not matter.
    rule_schema = with(std::move(rule_schema), "allOf", json::Value(std::move(rules)));
    // Standard keywords cannot compare two values of the same object, so minimum 2 with maximum 1
    // passes them. This entry states the extra rule for readers that know it.
    return with(std::move(rule_schema), "x-vostrel-minimum-must-not-exceed-maximum", true);
}

}  // namespace

json::Value jsonl_quality_policy_schema() {
    // Field names are free, so the rule schema sits under "additionalProperties" and applies to
    // every entry, while "propertyNames" bounds the names. The limits of 64 regex fields and 4
    // unique fields count across entries, so they are stated as extension keywords.
    json::Value fields = object({
        {"type", "object"},
        {"minProperties", 1},
        {"maxProperties", 256},
        {"propertyNames",
         object({{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}, {"x-vostrel-max-utf8-bytes", 1024}})},
        {"additionalProperties", field_rule_schema()},
        {"x-vostrel-max-regex-fields", 64},
        {"x-vostrel-max-unique-fields", 4},
    });
    // "policy_id" is the one key not required, so a policy may be written without its identifier,
    // as the example is.
    return strict_object({"namespace", "schema_version", "adapter", "mode", "fields"},
                         properties({
                             {"namespace", constant("vostrel")},
                             {"schema_version", constant(1)},
                             {"adapter", constant("jsonl")},
                             {"mode", one_of_names({"changed_only", "full"})},
                             {"fields", std::move(fields)},
                             {"policy_id", content_id_schema("policy")},
                         }));
}

json::Value jsonl_quality_policy_artifact() {
    // The bounds 0 and 1 set off the minimum and maximum rules, and listing "number" under "types"
    // satisfies both; dropping it would make the example invalid.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"schema_version", 1},
        {"adapter", "jsonl"},
        {"mode", "changed_only"},
        {"fields", object({{"score", object({{"required", true},
                                             {"nullable", false},
                                             {"types", names({"number"})},
                                             {"minimum", 0},
                                             {"maximum", 1}})}})},
    });
    return schema_document("jsonl-quality-policy", jsonl_quality_policy_schema(), std::move(example));
}

}  // namespace vostrel_core::schemas
