// One builder per artifact schema document.
#pragma once

#include <string>
#include <utility>

#include "platform/json/value.hpp"

namespace vostrel_core::schemas {

// Builders for the JSON schema documents of the program's artifacts. In the patch, pipeline,
// policy, prepare and repository sources, the function ending in _artifact joins a schema and a
// worked example under a document name through schema_document. The functions ending in _schema
// return parts that larger schemas embed, so a change to one of them reaches each schema built
// from it.
json::Value jsonl_field_patch_artifact();
json::Value patch_value_schema();

json::Value jsonl_quality_policy_artifact();
json::Value jsonl_quality_policy_schema();

json::Value pipeline_config_artifact();
json::Value pipeline_config_schema();

json::Value prepare_recipe_artifact();
json::Value prepare_recipe_schema();
json::Value prepare_source_patterns_schema();
json::Value prepare_step_schema();
json::Value prepare_fields_schema();
json::Value prepare_field_schema();

json::Value repository_integration_artifact();
// The canonical example lock, its identity computed by the lock's rule.
json::Value repository_integration_example();

json::Value run_receipt_artifact();

json::Value subset_view_artifact();
json::Value subset_clause_schema();

json::Value training_consumption_plan_artifact();
json::Value training_consumption_receipt_artifact();

json::Value transform_plan_artifact();
json::Value transform_plan_schema();
json::Value transform_receipt_artifact();
json::Value transform_receipt_schema();
json::Value transform_common_properties();
json::Value transform_fields_schema();

}  // namespace vostrel_core::schemas
