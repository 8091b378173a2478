// "jsonl-field-patch": the evidence-bound field patch request.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {

// Builds the schema and example of a request that states a field's value before and after a
// change. A value is described with a flag for whether the field is present, and the artifact
// builder uses that same description for both sides of the change. The rest of the request ties
// the change to a report, a finding and a record through identifiers.
json::Value patch_value_schema() {
    // Fixing "present" to a constant keeps the two alternatives apart, since oneOf accepts a value
    // only if exactly one of them matches.
    auto alternative = [](bool present, json::Value value) {
        return object({{"type", "object"},
                       {"additionalProperties", false},
                       {"required", names({"present", "value"})},
                       {"properties", object({{"present", constant(present)}, {"value", std::move(value)}})}});
    };
    json::Array alternatives;
    alternatives.push_back(alternative(true, json_scalar_schema()));
    // An absent field must still carry "value", and it must be null: {"present": false, "value":
    // 1} matches neither alternative.
    alternatives.push_back(alternative(false, constant(nullptr)));
    return object({{"oneOf", json::Value(std::move(alternatives))}});
}

json::Value jsonl_field_patch_artifact() {
    json::Value schema =
        with(strict_object({"namespace", "kind", "schema_version", "report_content_id", "candidate_state_id",
                            "finding_id", "record_id", "record_content_id", "before", "after"},
                           properties({
                               {"namespace", constant("vostrel")},
                               {"kind", constant("jsonl_field_patch")},
                               {"schema_version", constant(1)},
                               {"report_content_id", content_id_schema("review")},
                               {"candidate_state_id", content_id_schema("recordstate")},
                               {"finding_id", object({{"type", "string"}, {"pattern", "^fnd_[0-9a-f]{20}_[0-9]{4}$"}})},
                               {"record_id", content_id_schema("rid")},
                               {"record_content_id", content_id_schema("record")},
                               {"before", patch_value_schema()},
                               {"after", patch_value_schema()},
                           })),
             "title", "Vostrel JSONL field patch request");
    // Both sides have "present" set to true, so they match the first alternative, with the value
    // going from 1.2 to 0.9.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "jsonl_field_patch"},
        {"schema_version", 1},
        {"report_content_id", placeholder_id("review")},
        {"candidate_state_id", placeholder_id("recordstate")},
        {"finding_id", "fnd_00000000000000000000_0001"},
        {"record_id", placeholder_id("rid")},
        {"record_content_id", placeholder_id("record")},
        {"before", object({{"present", true}, {"value", 1.2}})},
        {"after", object({{"present", true}, {"value", 0.9}})},
    });
    return schema_document("jsonl-field-patch", std::move(schema), std::move(example));
}

}  // namespace vostrel_core::schemas
