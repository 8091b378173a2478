// The three transform commands: plan a transform in a sandbox, apply an
// accepted plan and publish its output with a receipt, and inspect either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "transform/plan.hpp"
#include "transform/receipt.hpp"
#include "transform/records.hpp"
#include "transform/output_verification.hpp"
#include "transform/sandbox.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

struct TransformPlanRequest {
    // The order counts: it numbers the staged copies and fixes the order of sources in the plan,
    // which apply compares by position.
    std::vector<TransformInputSpec> inputs;  // command-line order
    std::string sql;
    std::vector<json::Value> parameters;
    std::string id_field;
    // Must differ from the plan path, and no receipt for it may exist yet.
    std::filesystem::path output;
    std::filesystem::path plan;
    // The interpreter handed to run_transform. The plan records the provider as the run reports
    // it, and apply is given its own interpreter.
    std::filesystem::path provider_python;
};

// Paths are written as their text, invalid UTF-8 replaced.
struct TransformPlanArtifact {
    // The path of the plan file, not its content. plan_transform fills this struct by position, so
    // members must keep their order.
    std::string plan;
    std::string plan_id;
    std::string output;
    // The id of the output the planning run produced. That output is dropped with the run; the
    // file at the output path comes from apply.
    std::string output_content_id;
    std::vector<TransformField> schema;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unique_ids = 0;
    std::string provider_id;

    static constexpr std::string_view kJsonName = "TransformPlanArtifact";
    // Binds each member to its JSON key. A member added above reaches the JSON only when it is
    // listed here too.
    static constexpr auto json_fields() {
        using T = TransformPlanArtifact;
        return json::fields(json::field<&T::plan>("plan"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::output>("output"), json::field<&T::output_content_id>("output_content_id"),
                            json::field<&T::schema>("schema"), json::field<&T::rows>("rows"),
                            json::field<&T::bytes>("bytes"), json::field<&T::unique_ids>("unique_ids"),
                            json::field<&T::provider_id>("provider_id"));
    }
};

// The result of each successful apply, whether it ran the transform or found the output in place;
// the two flags tell which.
struct TransformApplyArtifact {
    std::string plan_id;
    std::string receipt;
    std::string receipt_id;
    std::string output;
    std::string output_content_id;
    std::string id_field;
    // Set when the output was there without a receipt and only the receipt was written.
    bool recovered = false;
    // Set when output and receipt were both there and matched, so nothing was published. Both
    // flags are false after a full run, and apply does not set them together.
    bool already_applied = false;

    static constexpr std::string_view kJsonName = "TransformApplyArtifact";
    static constexpr auto json_fields() {
        using T = TransformApplyArtifact;
        return json::fields(json::field<&T::plan_id>("plan_id"), json::field<&T::receipt>("receipt"),
                            json::field<&T::receipt_id>("receipt_id"), json::field<&T::output>("output"),
                            json::field<&T::output_content_id>("output_content_id"),
                            json::field<&T::id_field>("id_field"), json::field<&T::recovered>("recovered"),
                            json::field<&T::already_applied>("already_applied"));
    }
};

struct TransformInfoArtifact {
    std::string artifact_kind;
    // The plan id for a plan, the receipt id for a receipt; plan_id below names the plan in both
    // cases.
    std::string artifact_id;
    std::string plan_id;
    std::string output;
    std::string output_content_id;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unique_ids = 0;
    bool verified = false;

    static constexpr std::string_view kJsonName = "TransformInfoArtifact";
    static constexpr auto json_fields() {
        using T = TransformInfoArtifact;
        return json::fields(json::field<&T::artifact_kind>("artifact_kind"),
                            json::field<&T::artifact_id>("artifact_id"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::output>("output"), json::field<&T::output_content_id>("output_content_id"),
                            json::field<&T::rows>("rows"), json::field<&T::bytes>("bytes"),
                            json::field<&T::unique_ids>("unique_ids"), json::field<&T::verified>("verified"));
    }
};

// Nothing is written to the output path; success leaves the plan file as the result.
Result<TransformPlanArtifact> plan_transform(const TransformPlanRequest& request);

// The interpreter is needed only when the output must still be produced.
Result<TransformApplyArtifact> apply_transform_with_optional_provider(
    const std::filesystem::path& plan_path, std::string_view accepted_plan_id,
    const std::optional<std::filesystem::path>& provider_python);

Result<TransformInfoArtifact> inspect_transform(const std::filesystem::path& artifact, bool verify);

// The file, read in its canonical form, is exactly the receipt's output.
Status verify_receipt_candidate(const TransformReceipt& receipt, const std::filesystem::path& file);

// Does not compare the two; callers must first have matched the output to the plan.
Result<TransformReceipt> receipt_for_verified(const TransformPlan& plan, const VerifiedTransformOutput& output);

// A new file only; never replaces one.
Status save_receipt(const std::filesystem::path& receipt_path, const TransformReceipt& receipt);

TransformApplyArtifact apply_artifact(const TransformPlan& plan, const std::filesystem::path& receipt_path,
                                      const TransformReceipt& receipt, bool recovered, bool already_applied);

}  // namespace vostrel_core::transform
