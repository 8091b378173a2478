// Preparation plans and receipts: their records, the plan identity, the
// identity of a prepared JSONL file, and bounded reading and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::prepare {

// 256 KiB (256 * 1024). save_plan applies it to the encoded plan, and load_document to plans and
// receipts alike; a plan of exactly 262144 bytes still passes save_plan.
inline constexpr std::uint64_t kPlanByteLimit = 262144;
// Added after the full output name, extension included: rows.jsonl has its receipt at
// rows.jsonl.vostrel.json.
inline constexpr std::string_view kReceiptSuffix = ".vostrel.json";

// The stored outcome of planning, with the paths, identities and counts it stands for. load_plan
// accepts it only when plan_id equals the recomputed plan_identity, so editing a path, id or count
// in the stored file makes it refuse the plan.
struct PreparePlan {
    // The underscore avoids the C++ keyword; the JSON member is "namespace" and load_document
    // demands the value "vostrel".
    std::string namespace_;
    std::string kind;
    // Zero is not an accepted version, so load_document refuses a record whose version was not set
    // to 1.
    std::uint8_t schema_version = 0;
    // Must be computed after the members hashed by plan_identity are final.
    std::string plan_id;
    std::string source_path;
    std::string source_content_id;
    std::string recipe_path;
    std::string recipe_id;
    std::string id_field;
    std::string output_path;
    std::string output_content_id;
    // ExecutionCore puts each row it finishes into one of the next three counts: 10 source rows
    // may become 7 output, 2 filtered and 1 duplicate.
    std::uint64_t source_rows = 0;
    std::uint64_t output_rows = 0;
    std::uint64_t filtered_rows = 0;
    // Rows dropped by a step as duplicates. A repeated id among the surviving rows is an error and
    // is not counted here.
    std::uint64_t duplicate_rows = 0;

    static constexpr std::string_view kJsonName = "PreparePlan";
    // Maps members to their JSON names for the stored document. plan_identity keeps its own list
    // of names, so a new member is not bound to the plan id until it is added there as well.
    static constexpr auto json_fields() {
        using T = PreparePlan;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
            json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
            json::field<&T::source_path>("source_path"), json::field<&T::source_content_id>("source_content_id"),
            json::field<&T::recipe_path>("recipe_path"), json::field<&T::recipe_id>("recipe_id"),
            json::field<&T::id_field>("id_field"), json::field<&T::output_path>("output_path"),
            json::field<&T::output_content_id>("output_content_id"), json::field<&T::source_rows>("source_rows"),
            json::field<&T::output_rows>("output_rows"), json::field<&T::filtered_rows>("filtered_rows"),
            json::field<&T::duplicate_rows>("duplicate_rows"));
    }
};

// Ties a prepared output to the plan behind it. It leaves out the paths and the other row counts;
// plan_id covers those indirectly, as they are hashed into it. save_receipt fills it by position,
// so the member order matters.
struct PrepareReceipt {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string plan_id;
    std::string source_content_id;
    std::string recipe_id;
    std::string id_field;
    std::string output_content_id;
    std::uint64_t output_rows = 0;

    static constexpr std::string_view kJsonName = "PrepareReceipt";
    static constexpr auto json_fields() {
        using T = PrepareReceipt;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::source_content_id>("source_content_id"),
                            json::field<&T::recipe_id>("recipe_id"), json::field<&T::id_field>("id_field"),
                            json::field<&T::output_content_id>("output_content_id"),
                            json::field<&T::output_rows>("output_rows"));
    }
    // The six members that bind it to a plan are the plan's.
    bool binds(const PreparePlan& plan) const;
};

// The result handed back by plan_prepare. It has no namespace or kind, and its schema_version
// starts at 1, where the stored records start at 0 and need theirs set.
struct PreparePlanArtifact {
    std::uint8_t schema_version = 1;
    std::string plan_id;
    std::string source_content_id;
    std::string recipe_id;
    std::string id_field;
    std::string output_content_id;
    std::uint64_t source_rows = 0;
    std::uint64_t output_rows = 0;
    std::uint64_t filtered_rows = 0;
    std::uint64_t duplicate_rows = 0;
    std::string plan;
    std::string output;

    static constexpr std::string_view kJsonName = "PreparePlanArtifact";
    static constexpr auto json_fields() {
        using T = PreparePlanArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
            json::field<&T::source_content_id>("source_content_id"), json::field<&T::recipe_id>("recipe_id"),
            json::field<&T::id_field>("id_field"), json::field<&T::output_content_id>("output_content_id"),
            json::field<&T::source_rows>("source_rows"), json::field<&T::output_rows>("output_rows"),
            json::field<&T::filtered_rows>("filtered_rows"), json::field<&T::duplicate_rows>("duplicate_rows"),
            json::field<&T::plan>("plan"), json::field<&T::output>("output"));
    }
};

// The result handed back by apply_prepare. Of the row counts it carries output_rows alone, as the
// receipt does.
struct PrepareApplyArtifact {
    std::uint8_t schema_version = 1;
    std::string outcome;  // "applied", "already_applied" or "recovered"
    std::string plan_id;
    std::string source_content_id;
    std::string recipe_id;
    std::string id_field;
    std::string output_content_id;
    std::uint64_t output_rows = 0;
    std::string output;
    std::string receipt;

    static constexpr std::string_view kJsonName = "PrepareApplyArtifact";
    static constexpr auto json_fields() {
        using T = PrepareApplyArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::outcome>("outcome"),
            json::field<&T::plan_id>("plan_id"), json::field<&T::source_content_id>("source_content_id"),
            json::field<&T::recipe_id>("recipe_id"), json::field<&T::id_field>("id_field"),
            json::field<&T::output_content_id>("output_content_id"), json::field<&T::output_rows>("output_rows"),
            json::field<&T::output>("output"), json::field<&T::receipt>("receipt"));
    }
};

// "prep_" identity over the twelve bound members of the plan.
std::string plan_identity(const PreparePlan& plan);

// "prepared_" identity of a prepared file's bytes.
Result<std::string> hash_prepared_output(const fs::Path& path);

// The whole file, refused past limit bytes ("<label> exceeds <limit> bytes").
Result<std::string> read_bounded(const fs::Path& path, std::uint64_t limit, std::string_view label);

// The pretty plan, refused past the plan bound, published without replacing.
Status save_plan(const PreparePlan& plan, const fs::Path& path);
// The verified plan at a canonical path of a regular file.
Result<PreparePlan> load_plan(const fs::Path& path);

// The receipt of the plan, published without replacing.
Status save_receipt(const PreparePlan& plan, const fs::Path& path);
// Checks form, kind and version; whether the receipt belongs to a given plan is for
// PrepareReceipt::binds to decide.
Result<PrepareReceipt> load_receipt(const fs::Path& path);

// The output path's text followed by ".vostrel.json".
fs::Path receipt_path(const fs::Path& output);

}  // namespace vostrel_core::prepare
