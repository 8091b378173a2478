// "run-receipt": the control plane's record of a committed run.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {

// Pairs the receipt's schema with an example that has to satisfy it. The field names occur three
// times, in the required list, in the properties and in the example, so a field that is added,
// renamed or removed must change in all three places.
json::Value run_receipt_artifact() {
    // The required list names the same fifteen fields as the properties, so none is optional.
    // "committed" is the one status accepted, which means a run in another state cannot be
    // described by this document. consumption_plan_ids must be present but has no minItems: an
    // empty array is valid, while 65 entries or a repeated ID are not.
    json::Value schema =
        strict_object({"namespace", "kind", "run_receipt_schema_version", "status", "intent_id", "plan_id",
                       "attempt_id", "source_content_id", "pipeline_id", "pipeline_receipt_id", "revision_id",
                       "bundle_id", "consumption_plan_ids", "output", "run_receipt_id"},
                      properties({
                          {"namespace", constant("vostrel")},
                          {"kind", constant("run_receipt")},
                          {"run_receipt_schema_version", constant(1)},
                          {"status", constant("committed")},
                          {"intent_id", content_id_schema("intent")},
                          {"plan_id", content_id_schema("plan")},
                          {"attempt_id", content_id_schema("attempt")},
                          {"source_content_id", content_id_schema("source")},
                          {"pipeline_id", content_id_schema("pipe")},
                          {"pipeline_receipt_id", content_id_schema("piped")},
                          {"revision_id", content_id_schema("rev")},
                          {"bundle_id", content_id_schema("bundle")},
                          {"consumption_plan_ids", object({{"type", "array"},
                                                           {"maxItems", 64},
                                                           {"uniqueItems", true},
                                                           {"items", content_id_schema("consume")}})},
                          {"output", nonempty_string()},
                          {"run_receipt_id", content_id_schema("runrcpt")},
                      }));
    // The prefixes passed to placeholder_id must equal those in the schema above. The digits run
    // from '0' to '9', a different one for each ID, so that no two IDs in the example look alike.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "run_receipt"},
        {"run_receipt_schema_version", 1},
        {"status", "committed"},
        {"intent_id", placeholder_id("intent", '0')},
        {"plan_id", placeholder_id("plan", '1')},
        {"attempt_id", placeholder_id("attempt", '2')},
        {"source_content_id", placeholder_id("source", '3')},
        {"pipeline_id", placeholder_id("pipe", '4')},
        {"pipeline_receipt_id", placeholder_id("piped", '5')},
        {"revision_id", placeholder_id("rev", '6')},
        {"bundle_id", placeholder_id("bundle", '7')},
        {"consumption_plan_ids", names({placeholder_id("consume", '8')})},
        {"output", "delivery"},
        {"run_receipt_id", placeholder_id("runrcpt", '9')},
    });
    return schema_document("run-receipt", std::move(schema), std::move(example));
}

}  // namespace vostrel_core::schemas
