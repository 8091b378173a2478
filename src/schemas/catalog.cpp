/*
 * Maps artifact names to the functions that build their documents. Listing and lookup both read
 * one constant table, so a new artifact needs a single row there, and the builders use
 * schema_document to wrap their schema and example.
 */
#include "schemas/catalog.hpp"

#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

struct Row {
    std::string_view name;
    json::Value (*build)();
};

// Listing returns the rows in this order, so a new row belongs at its sorted place.
constexpr Row kRows[] = {
    {"jsonl-field-patch", jsonl_field_patch_artifact},
    {"jsonl-quality-policy", jsonl_quality_policy_artifact},
    {"pipeline-config", pipeline_config_artifact},
    {"prepare-recipe", prepare_recipe_artifact},
    {"repository-integration", repository_integration_artifact},
    {"run-receipt", run_receipt_artifact},
    {"subset-view", subset_view_artifact},
    {"training-consumption-plan", training_consumption_plan_artifact},
    {"training-consumption-receipt", training_consumption_receipt_artifact},
    {"transform-plan", transform_plan_artifact},
    {"transform-receipt", transform_receipt_artifact},
};

}  // namespace

std::vector<std::string_view> artifact_schema_names() {
    std::vector<std::string_view> names;
    for (const Row& row : kRows) names.push_back(row.name);
    return names;
}

std::optional<json::Value> artifact_schema(std::string_view name) {
    for (const Row& row : kRows)
        if (row.name == name) return row.build();
    return std::nullopt;
}

json::Value schema_document(std::string_view name, json::Value schema, json::Value example) {
    json::Object out;
    // The members are added in ascending key order; keep that when adding one.
    out.push_back("example", std::move(example));
    out.push_back("media_type", "application/json");
    out.push_back("name", name);
    out.push_back("schema", std::move(schema));
    out.push_back("schema_version", kArtifactSchemaVersion);
    return json::Value(std::move(out));
}

}  // namespace vostrel_core::schemas
