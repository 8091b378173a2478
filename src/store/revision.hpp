// Dataset revisions, their provenance and transform lineage, and the
// validators every record reader applies to its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/record.hpp"
#include "store/transform_records.hpp"

namespace vostrel_core::store {

// Upper byte bound of validated free-text fields.
inline constexpr std::size_t kMaxStringBytes = 4096;

// Stops the process on a broken internal invariant.
[[noreturn]] void invariant(const char* text);

// Accepts exactly prefix, "_" and 64 digits of 0-9a-f; the label names the
// field in the message.
Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label);

// Accepts 1 to 4096 bytes; only the byte length counts.
Status validate_string(std::string_view value, std::string_view label);

// Who made a revision and why.
struct RevisionProvenance {
    std::string actor_kind;
    std::optional<std::string> task_id;  // written as null when absent
    std::string tool_version;
    std::string message;

    static Result<RevisionProvenance> create(std::string actor_kind, std::optional<std::string> task_id,
                                             std::string tool_version, std::string message);
    Status validate() const;

    static constexpr std::string_view kJsonName = "RevisionProvenance";
    static constexpr auto json_fields() {
        using T = RevisionProvenance;
        return json::fields(json::field<&T::actor_kind>("actor_kind"),
                            json::field<&T::task_id>("task_id", json::Absent::null),
                            json::field<&T::tool_version>("tool_version"), json::field<&T::message>("message"));
    }
};

// The verified SQL transform whose output a keyed JSONL revision seals.
struct TransformLineage {
    std::string plan_id;
    std::string receipt_id;
    store::TransformProviderIdentity provider;
    std::string provider_id;
    std::vector<std::string> source_aliases;
    std::vector<std::string> source_content_ids;
    std::string sql_content_id;
    std::string parameter_content_id;
    std::string output_content_id;
    std::string receipt_path;
    bool verified = false;

    // Copies the receipt's members; the receipt is not verified again.
    static Result<TransformLineage> from_verified_receipt(const store::VerifiedTransformReceipt& verified);
    Status validate() const;

    bool operator==(const TransformLineage&) const = default;

    static constexpr std::string_view kJsonName = "TransformLineage";
    static constexpr auto json_fields() {
        using T = TransformLineage;
        return json::fields(json::field<&T::plan_id>("plan_id"), json::field<&T::receipt_id>("receipt_id"),
                            json::field<&T::provider>("provider"), json::field<&T::provider_id>("provider_id"),
                            json::field<&T::source_aliases>("source_aliases"),
                            json::field<&T::source_content_ids>("source_content_ids"),
                            json::field<&T::sql_content_id>("sql_content_id"),
                            json::field<&T::parameter_content_id>("parameter_content_id"),
                            json::field<&T::output_content_id>("output_content_id"),
                            json::field<&T::receipt_path>("receipt_path"), json::field<&T::verified>("verified"));
    }
};

inline constexpr std::uint64_t kMaxRevisionBytes = 1024 * 1024;

// The adapters a revision or a changeset names.
inline constexpr std::string_view kImageFolderAdapter = "imagefolder";
inline constexpr std::string_view kJsonlAdapter = "jsonl";

// One sealed state of a workspace's dataset. Built complete by create,
// create_record_with_lineage or from_json, and never changed afterwards.
struct DatasetRevision {
    std::uint8_t schema_version = 0;
    std::optional<std::string> parent;
    std::string adapter;
    std::optional<std::string> inventory_id;  // schema 1
    std::optional<std::string> state_id;      // schemas 2 and 3
    std::string dataset_content_id;
    std::optional<std::string> accepted_report_id;
    RevisionProvenance provenance;
    std::optional<TransformLineage> transform_lineage;  // schema 3
    std::string created_at_unix_ns;
    std::string revision_id;

    // A schema-1 (ImageFolder) revision.
    static Result<DatasetRevision> create(std::optional<std::string> parent, std::string adapter,
                                          std::string inventory_id, std::string dataset_content_id,
                                          std::optional<std::string> accepted_report_id, RevisionProvenance provenance,
                                          std::string created_at_unix_ns);
    // A schema-3 (keyed JSONL) revision.
    static Result<DatasetRevision> create_record_with_lineage(std::optional<std::string> parent, std::string state_id,
                                                              std::string dataset_content_id,
                                                              std::optional<std::string> accepted_report_id,
                                                              RevisionProvenance provenance,
                                                              std::optional<TransformLineage> transform_lineage,
                                                              std::string created_at_unix_ns);

    Status validate_fields() const;
    // The identity over the schema's payload; only for validated revisions.
    std::string compute_id() const;
    // The stored form: pretty JSON, at most 1 MiB.
    Result<std::string> to_json() const;
    // Reads, validates and checks revision_id against the content.
    static Result<DatasetRevision> from_json(std::string_view text);
    // The same members and omissions as to_json.
    json::Value to_value() const;

    static constexpr std::string_view kJsonName = "DatasetRevision";
    static constexpr auto json_fields() {
        using T = DatasetRevision;
        using json::Absent;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::parent>("parent", Absent::null),
            json::field<&T::adapter>("adapter"), json::field<&T::inventory_id>("inventory_id"),
            json::field<&T::state_id>("state_id"), json::field<&T::dataset_content_id>("dataset_content_id"),
            json::field<&T::accepted_report_id>("accepted_report_id", Absent::null),
            json::field<&T::provenance>("provenance"), json::field<&T::transform_lineage>("transform_lineage"),
            json::field<&T::created_at_unix_ns>("created_at_unix_ns"), json::field<&T::revision_id>("revision_id"));
    }
};

// The sealed dataset state: state_id, or inventory_id for an ImageFolder revision.
const std::string& state_id(const DatasetRevision& revision);
// The inventory of an ImageFolder revision; callers check the adapter first.
const std::string& inventory_id(const DatasetRevision& revision);

}  // namespace vostrel_core::store
