/*
 * Builds the JSON document that tells a caller what this tool offers: commands, limits, features,
 * schema versions and argument rules. capabilities_document puts it together from sections made by
 * the functions above it, which in turn use three small helpers that turn literal lists into JSON
 * objects and arrays. The document only declares these facts; nothing here enforces them. No state
 * is kept, so each call builds the whole document anew, and the backend name is the only thing the
 * caller supplies.
 */
#include "agent/capabilities.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "agent/catalog.hpp"
#include "agent/contract.hpp"
#include "core/version.hpp"
#include "platform/json/record.hpp"
#include "records/lines.hpp"
#include "records/state.hpp"
#include "transform/records.hpp"

namespace vostrel_core::agent {
namespace {

using Members = std::initializer_list<std::pair<std::string_view, json::Value>>;

// Builds an object from a braced list, passing the entries to set in the order written. Repeated
// keys are not checked for here, so a list must name each key once. Calls nest: an inner object()
// is an ordinary value in the outer list.
json::Value object(Members members) {
    json::Object out;
    // Elements of an initializer_list are const, so the values are copied out of it and cannot be
    // moved; a nested section is copied once for each level it passes through.
    for (const auto& [key, value] : members) out.set(std::string(key), value);
    return json::Value(std::move(out));
}

// Keeps the order of the list, so text_array({"path", "inventory"}) gives ["path", "inventory"].
json::Value text_array(std::initializer_list<std::string_view> items) {
    json::Array out;
    for (std::string_view item : items) out.emplace_back(item);
    return json::Value(std::move(out));
}

// A single version still comes out as an array: versions({1}) gives [1], and versions({1, 2})
// gives [1, 2]. A reader of the document can therefore test for membership in the same way for
// each schema.
json::Value versions(std::initializer_list<int> items) {
    json::Array out;
    for (int item : items) out.emplace_back(item);
    return json::Value(std::move(out));
}

// Only max_jsonl_line_bytes and max_jsonl_record_page_bytes follow constants from records. The
// other entries are literals with no tie to the code that applies them, so a limit changed
// elsewhere has to be changed here too. Sizes are plain byte counts: 1099511627776 is 1024 to the
// fourth power, and 8589934592 is 8 times 1024 cubed. The former does not fit a 32-bit int, so the
// literals differ in type and json::Value has to take both the int and the wider one.
json::Value limits() {
    return object({
        {"default_compact_findings", 10},
        {"default_page_size", 50},
        {"default_workspace_state", ".vostrel"},
        {"max_compact_characters", 50000},
        {"max_compact_findings", 20},
        {"max_hf_import_bytes", 1099511627776},
        {"max_hf_import_files", 10000},
        {"max_hf_import_path_bytes", 4096},
        {"max_hf_import_pattern_bytes", 1024},
        {"max_hf_import_patterns", 64},
        {"max_inventory_threads", 8},
        {"max_jsonl_diff_changes", 100},
        {"max_jsonl_diff_records", 250000},
        {"max_jsonl_field_name_bytes", 1024},
        {"max_jsonl_fields", 10000},
        {"max_jsonl_line_bytes", records::kMaxLineBytes},
        {"max_jsonl_output_fields", 100},
        {"max_jsonl_output_findings", 20},
        {"max_jsonl_patch_bytes", 1048576},
        {"max_jsonl_policy_bytes", 1048576},
        {"max_jsonl_policy_fields", 256},
        {"max_jsonl_policy_pattern_bytes", 4096},
        {"max_jsonl_policy_regex_fields", 64},
        {"max_jsonl_policy_samples", 20},
        {"max_jsonl_policy_unique_fields", 4},
        {"max_jsonl_record_page_bytes", records::kMaxPageBytes},
        {"max_jsonl_record_page_facts", 50000},
        {"max_jsonl_record_pages", 5},
        {"max_jsonl_record_state_bytes", 1048576},
        {"max_jsonl_subset_clauses", 64},
        {"max_jsonl_subset_field_bytes", 1024},
        {"max_jsonl_subset_literal_bytes", 4096},
        {"max_jsonl_subset_recipe_bytes", 65536},
        {"max_jsonl_subset_seed_bytes", 256},
        {"max_jsonl_subset_values", 256},
        {"max_local_prepare_source_bytes", 8589934592},
        {"max_local_prepare_source_files", 10000},
        {"max_page_size", 200},
        {"max_phash_threshold", 64},
        {"max_prepare_recipe_bytes", 65536},
        {"max_prepare_rows", 5000000},
        {"max_prepare_steps", 64},
        {"max_remediation_actions", 50000},
        {"max_review_match_candidates", 1000000},
        {"max_revision_page_size", 200},
        {"max_training_bundle_bytes", 8590184592},
        {"max_training_bundle_manifest_bytes", 4194304},
        {"max_training_shard_bytes", 1073741824},
        {"max_training_shard_records", 250000},
        {"max_training_shards", 4096},
        {"max_training_source_bytes", 8589934592},
        {"max_training_splits", 16},
        {"min_training_shard_bytes", 1},
        {"min_training_shard_records", 1},
    });
}

// Each name in the list becomes a member set to true, so a feature that is not offered is simply
// absent and not false. The members added after the loop break this pattern with a text, an array
// and an explicit false, so a reader cannot assume that each member is a true flag.
json::Value features() {
    json::Object out;
    for (std::string_view flag : {
             "actionable_evidence",
             "agent_changesets",
             "agent_native_transforms",
             "command_catalog",
             "compact_output",
             "deterministic_data_preparation",
             "deterministic_finding_ids",
             "deterministic_remediation_plans",
             "deterministic_run_planning",
             "evidence_bound_jsonl_patch_draft",
             "filtered_pagination",
             "guarded_jsonl_patch_apply",
             "guarded_jsonl_patch_preview",
             "historical_revision_export",
             "hugging_face_revision_import",
             "immutable_dataset_revisions",
             "jsonl_quality_policy",
             "jsonl_workspace",
             "local_last_good_workflow",
             "native_inventory",
             "native_manifest_backend",
             "native_report_queries",
             "native_review",
             "privacy_safe_jsonl_patch_undo",
             "read_only_queries",
             "record_diff",
             "record_native_inspection",
             "recoverable_jsonl_revisions",
             "repository_managed_agent_ci",
             "revision_history",
             "sealed_subset_views",
             "snapshot_manifests",
             "snapshot_operations_available",
             "training_consumption_receipts",
             "verified_training_export",
             "verified_training_loader",
             "workspace_status",
         })
        out.set(std::string(flag), true);
    // The mode named here must also stand in the changeset_coverage_modes list below, as
    // "all_files_v2" does; the two are separate literals and have to be changed together.
    out.set("changeset_coverage", "all_files_v2");
    out.set("changeset_coverage_modes", text_array({"supported_media_v1", "all_files_v2"}));
    out.set("native_manifest_fallback", false);
    return json::Value(std::move(out));
}

// The default limits of a new transform plan, as its serializer writes them.
json::Value transform_limits() { return json::to_value(transform::TransformLimits{}); }

// Describes argument syntax and rules as data; no argument is parsed here. For training_split, the
// example weights 7, 2 and 1 are relative and add up to 10, so scaled to the stated total of 10000
// they stand for 7000, 2000 and 1000. Weights are integers from 1 up, which leaves no way to write
// a split of zero weight.
json::Value argument_contracts() {
    return object({
        {"training_split", object({{"example", text_array({"train=7", "val=2", "test=1"})},
                                   {"normalized_weight_total", 10000},
                                   {"repeatable", true},
                                   {"syntax", "NAME=WEIGHT"},
                                   {"unit", "relative_integer"},
                                   {"weight_min", 1}})},
        {"training_shard", object({{"byte_limit", "soft_target_with_oversize_single_record_shards"},
                                   {"record_limit", "hard_target_final_shard_may_be_smaller"}})},
        {"changeset_selectors",
         object({{"aliases", text_array({"@active", "@latest"})},
                 {"omission", "resolve the unique active pair or fail closed"},
                 {"pair", "an explicit changeset binds its declaration; two aliases require one staged pair"},
                 {"resolution", "unique compatible candidate or fail closed"},
                 {"stage", "resolve one declaration matching the current HEAD or fail closed"}})},
    });
}

}  // namespace

// The backend text goes into the document as given, without a check against known names. The
// version lists name each accepted version by itself and need not start at 1: transform plans list
// only 2, and workspaces list 2, 3 and 4. A new schema version has to be added to its list here by
// hand, while the tool version, the API version and the transform limits come from their own
// definitions.
json::Value capabilities_document(std::string_view backend) {
    std::string contract_id = agent_contract_id();
    json::Array commands;
    // The strings are moved out of the list, which relies on command_names() handing over a list
    // of its own; a reference to a shared one would be left with emptied names for the next call.
    // The commands keep the order in which that function gives them.
    for (std::string& name : command_names()) commands.emplace_back(std::move(name));
    return object({
        {"agent_api_version", kAgentApiVersion},
        {"agent_contract_id", contract_id},
        {"argument_contracts", argument_contracts()},
        {"artifact_schema_versions", versions({1})},
        {"available", true},
        {"backend", backend},
        {"changeset_schema_versions", versions({1, 2})},
        {"commands", json::Value(std::move(commands))},
        {"dataset_reference_schemes", text_array({"path", "inventory"})},
        {"experimental", true},
        {"features", features()},
        {"hf_import_plan_schema_versions", versions({1})},
        {"hf_import_receipt_schema_versions", versions({1})},
        {"hf_import_repository_types", text_array({"dataset"})},
        {"identity_namespace", "vostrel-v1"},
        {"inspect_source_formats", text_array({"jsonl", "csv", "parquet"})},
        {"inventory_schema_versions", versions({1, 2})},
        {"jsonl_inspection_schema_versions", versions({1})},
        {"jsonl_patch_apply", object({{"metadata_error_policy", "fail_closed_on_read_or_restore_error"},
                                      {"platforms", text_array({"unix"})},
                                      {"xattr_policy", "preserve_when_supported"},
                                      {"xattrs_required", false}})},
        {"jsonl_patch_receipt_schema_versions", versions({1})},
        {"jsonl_patch_schema_versions", versions({1})},
        {"jsonl_quality_policy_schema_versions", versions({1})},
        {"jsonl_record_page_schema_versions", versions({1})},
        {"jsonl_record_state_schema_versions", versions({1})},
        {"jsonl_subset_recipe_schema_versions", versions({1})},
        {"kind", "capabilities"},
        {"limits", limits()},
        {"manifest_schema_versions", versions({1})},
        {"platforms", text_array({"unix"})},
        {"prepare_recipe_schema_versions", versions({1})},
        {"prepare_source_formats", text_array({"csv", "parquet", "jsonl"})},
        {"prepare_source_kinds", text_array({"file", "directory", "hugging_face_import_receipt"})},
        {"record_diff_schema_versions", versions({1})},
        {"remediation_plan_schema_versions", versions({1})},
        {"report_schema_versions", versions({1})},
        {"repository_integration_schema_versions", versions({1})},
        {"revision_schema_versions", versions({1, 2, 3})},
        {"run_layout", "stable_intent_workspace"},
        {"run_plan_schema_versions", versions({1})},
        {"tabular_inspection_schema_versions", versions({1})},
        {"tool", object({{"name", "vostrel"}, {"version", core::kToolVersion}})},
        {"training_bundle_schema_versions", versions({1})},
        {"training_consumer_plan_schema_versions", versions({1})},
        {"training_consumption_claim", "all_verified_split_records_crossed_adapter_boundary_at_least_once"},
        {"training_consumption_plan_schema_versions", versions({1})},
        {"training_consumption_receipt_schema_versions", versions({1})},
        {"transform_limits", transform_limits()},
        {"transform_ordering", object({{"multi_row", "top_level_order_by_must_end_with_id_field"}})},
        {"transform_output_scalar_types", text_array({"boolean", "integer", "unsigned_integer", "double", "string"})},
        {"transform_plan_schema_versions", versions({2})},
        {"transform_provider", object({{"distribution", "optional"},
                                       {"duckdb_version", "1.5.6"},
                                       {"install", "pip install 'vostrel[duckdb]'"},
                                       {"name", "duckdb"},
                                       {"status", "probe_required"}})},
        {"transform_provider_protocol_versions", versions({1})},
        {"transform_receipt_schema_versions", versions({1})},
        {"transform_source_formats", text_array({"csv", "parquet", "jsonl"})},
        {"workspace_schema_versions", versions({2, 3, 4})},
    });
}

}  // namespace vostrel_core::agent
