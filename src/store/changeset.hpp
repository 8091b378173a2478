// Change declarations and the dataset changesets that answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "store/changeset_summary.hpp"

namespace vostrel_core::store {

// The stored bound of declarations and changesets alike.
inline constexpr std::uint64_t kMaxChangesetObjectBytes = 131072;

// An agent's declared intent to change the dataset, anchored on HEAD and its
// dataset state: an inventory (schema 1) or a JSONL record state (schema 2).
struct ChangeDeclaration {
    std::uint8_t schema_version = 0;
    std::string dataset_id;
    std::string adapter;
    std::string base_revision_id;
    std::optional<std::string> base_inventory_id;  // schema 1
    std::optional<std::string> base_state_id;      // schema 2
    std::string intent;
    std::string external_task_id;
    std::string actor_kind;
    std::string tool_version;
    std::string change_id;

    // A schema-1 declaration on an inventory.
    static Result<ChangeDeclaration> create(std::string dataset_id, std::string adapter, std::string base_revision_id,
                                            std::string base_inventory_id, std::string intent,
                                            std::string external_task_id, std::string actor_kind,
                                            std::string tool_version);
    // A schema-2 declaration on a record state.
    static Result<ChangeDeclaration> create_for_state(std::string dataset_id, std::string adapter,
                                                      std::string base_revision_id, std::string base_state_id,
                                                      std::string intent, std::string external_task_id,
                                                      std::string actor_kind, std::string tool_version);

    // Everything but change_id; the first failure.
    Status validate_fields() const;
    // The identity over every member but change_id; only for validated declarations.
    std::string compute_id() const;
    // The stored form: pretty JSON, at most kMaxChangesetObjectBytes.
    Result<std::string> to_json() const;
    // Reads, validates and checks change_id against the content.
    static Result<ChangeDeclaration> from_json(std::string_view text);
    // The same members and omissions as to_json.
    json::Value to_value() const;

    static constexpr std::string_view kJsonName = "ChangeDeclaration";
    static constexpr auto json_fields() {
        using T = ChangeDeclaration;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::dataset_id>("dataset_id"),
            json::field<&T::adapter>("adapter"), json::field<&T::base_revision_id>("base_revision_id"),
            json::field<&T::base_inventory_id>("base_inventory_id"), json::field<&T::base_state_id>("base_state_id"),
            json::field<&T::intent>("intent"), json::field<&T::external_task_id>("external_task_id"),
            json::field<&T::actor_kind>("actor_kind"), json::field<&T::tool_version>("tool_version"),
            json::field<&T::change_id>("change_id"));
    }
};

// The schema's base state; callers establish the schema first.
const std::string& base_inventory_id(const ChangeDeclaration& declaration);
const std::string& base_state_id(const ChangeDeclaration& declaration);

// The staged comparison of a base and a candidate dataset state under one
// declaration: two inventories (schema 1) or two record states (schema 2).
struct DatasetChangeset {
    std::uint8_t schema_version = 0;
    std::string change_id;
    std::string dataset_id;
    std::string adapter;
    std::string diff_algorithm;
    std::string base_revision_id;
    std::optional<std::string> base_inventory_id;          // schema 1
    std::optional<std::string> candidate_inventory_id;     // schema 1
    std::optional<std::string> base_state_id;              // schema 2
    std::optional<std::string> candidate_state_id;         // schema 2
    std::optional<ChangesetSummary> summary;               // schema 1
    std::optional<RecordChangesetSummary> record_summary;  // schema 2
    std::string coverage;
    std::string changeset_id;

    // A schema-1 changeset; the coverage chooses the diff algorithm.
    static Result<DatasetChangeset> create(std::string change_id, std::string dataset_id, std::string adapter,
                                           std::string base_revision_id, std::string base_inventory_id,
                                           std::string candidate_inventory_id, ChangesetSummary summary,
                                           std::string coverage);
    // A schema-2 changeset of two record states.
    static Result<DatasetChangeset> create_record(std::string change_id, std::string dataset_id,
                                                  std::string base_revision_id, std::string base_state_id,
                                                  std::string candidate_state_id,
                                                  RecordChangesetSummary record_summary);

    Status validate_fields() const;
    std::string compute_id() const;
    Result<std::string> to_json() const;
    static Result<DatasetChangeset> from_json(std::string_view text);
    json::Value to_value() const;

    static constexpr std::string_view kJsonName = "DatasetChangeset";
    static constexpr auto json_fields() {
        using T = DatasetChangeset;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::change_id>("change_id"),
            json::field<&T::dataset_id>("dataset_id"), json::field<&T::adapter>("adapter"),
            json::field<&T::diff_algorithm>("diff_algorithm"), json::field<&T::base_revision_id>("base_revision_id"),
            json::field<&T::base_inventory_id>("base_inventory_id"),
            json::field<&T::candidate_inventory_id>("candidate_inventory_id"),
            json::field<&T::base_state_id>("base_state_id"), json::field<&T::candidate_state_id>("candidate_state_id"),
            json::field<&T::summary>("summary"), json::field<&T::record_summary>("record_summary"),
            json::field<&T::coverage>("coverage"), json::field<&T::changeset_id>("changeset_id"));
    }
};

// The schema's members; callers establish the schema first.
const std::string& base_inventory_id(const DatasetChangeset& changeset);
const std::string& candidate_inventory_id(const DatasetChangeset& changeset);
const ChangesetSummary& summary(const DatasetChangeset& changeset);
const std::string& base_state_id(const DatasetChangeset& changeset);
const std::string& candidate_state_id(const DatasetChangeset& changeset);

}  // namespace vostrel_core::store
