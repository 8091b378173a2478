/*
 * Runs the plan, apply and inspect commands for transforms. Planning executes the transform in a
 * sandbox and writes down the sources, provider and output it saw, not the output itself. Applying
 * takes that plan with its accepted id, runs the transform again, and publishes the output only if
 * sources, provider and result all equal the plan; the receipt follows the output. That order lets
 * a later apply tell from the files on disk whether to run, recover a missing receipt or report
 * work already done. Inspecting reads either artifact and can check a receipt against its
 * published file.
 */
#include "transform/workflow.hpp"

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/reader.hpp"
#include "platform/process/termination.hpp"
#include "platform/utf8.hpp"
#include "transform/artifact_file.hpp"
#include "prepare/prepare_source.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {
namespace {

using Path = std::filesystem::path;

Error drift(std::string message) { return core::raise(TransformDriftError(std::move(message))); }
Error output_exists() { return core::raise(core::OutputExistsError()); }

Path parent_or_dot(const Path& path) {
    // A bare name such as out.jsonl has an empty parent, which stands for the current directory.
    Path parent = path.parent_path();
    return parent.empty() ? Path(".") : parent;
}

// An existing output verified in place must be the plan's output, and be
// so byte for byte: its own size and raw hash equal the canonical ones, so
// a reformatted file is never certified by a receipt describing other bytes.
Result<VerifiedTransformOutput> verify_existing_output(const TransformPlan& plan, const Path& output) {
    VerifiedTransformOutput verified = TRY(verify_transform_candidate_mode(
        output, output, plan.id_field, plan.expected.schema, plan.limits, CandidateMode::verify_in_place));
    // From here a mismatch, a failed lstat and a failed hash all end in the same output-exists
    // error, whereas a failed verification above returns its own.
    if (!(expected_output(verified) == plan.expected)) return output_exists();
    auto st = fs::lstat(output);
    if (!st.ok() || static_cast<std::uint64_t>(st->st_size) != verified.bytes) return output_exists();
    auto raw = prepare::hash_file(output, core::kPreparedJsonlV1);
    if (!raw.ok() || *raw != verified.output_content_id) return output_exists();
    return verified;
}

}  // namespace

Result<TransformPlanArtifact> plan_transform(const TransformPlanRequest& request) {
    // A stop request waits for the provider to end and the sandbox to go.
    process::TerminationHold hold;
    const TransformLimits limits;
    const Path plan_path = TRY(resolve_new_path(request.plan, "transform plan"));
    const Path output_path = TRY(resolve_new_path(request.output, "transform output"));
    if (plan_path == output_path) return invalid("transform plan and output paths must be different");
    const Path receipt_path = transform_receipt_path(output_path);
    // Apply refuses to start when a receipt exists without its output, so a plan made next to a
    // leftover receipt could not be applied.
    if (plan_path == receipt_path || fs::path_exists_no_follow(receipt_path))
        return invalid("transform plan path cannot occupy the output receipt path");

    TransformPlanArtifact artifact;
    std::string plan_bytes;
    {
        Sandbox sandbox = TRY(Sandbox::create(plan_path.parent_path()));
        TransformRun run = TRY(run_transform(request.inputs, request.sql, request.parameters, request.id_field,
                                             request.provider_python, limits, std::move(sandbox)));
        TransformExpectedOutput expected = expected_output(run.output);
        std::vector<TransformSource> sources;
        for (const StagedTransformSource& staged : run.sources) sources.push_back(staged.source);
        // The plan needs the exact path, since apply rebuilds the output path from this text;
        // invalid UTF-8 is an error here, while the artifact below accepts a lossy form.
        std::string output_text = TRY(fs::path_text(output_path, invalid("transform output path is not valid UTF-8")));
        TransformPlan plan =
            TRY(TransformPlan::create(std::move(sources), request.sql, request.parameters, request.id_field,
                                      std::move(output_text), run.provider, limits, expected));
        artifact = TransformPlanArtifact{fs::path_text_lossy(plan_path),
                                         plan.plan_id,
                                         fs::path_text_lossy(output_path),
                                         expected.output_content_id,
                                         expected.schema,
                                         expected.rows,
                                         expected.bytes,
                                         expected.unique_ids,
                                         plan.provider_id};
        // Kept outside the block, because the plan object goes away with the run.
        plan_bytes = plan.to_json();
    }  // the run and its sandbox are dropped before the plan is written
    // A stop that arrived during the run takes effect here, before the plan file is written.
    TRY(process::check_termination());
    TRY(fs::save_file_atomically(plan_path, plan_bytes, "transform plan",
                                 {fs::Commit::no_replace, fs::FileMode::standard}));
    return artifact;
}

Result<TransformApplyArtifact> apply_transform_with_optional_provider(const Path& plan_path,
                                                                      std::string_view accepted_plan_id,
                                                                      const std::optional<Path>& provider_python) {
    process::TerminationHold hold;
    const TransformPlan plan = TRY(TransformPlan::from_path(plan_path));
    if (accepted_plan_id != plan.plan_id) return core::raise(TransformNotAuthorizedError());
    const Path output(plan.output_path);
    const Path receipt_path = transform_receipt_path(output);
    // The two flags choose the path: output alone is recovery, both is already applied, receipt
    // alone is refused, and neither means the transform must run.
    const bool has_output = fs::path_exists_no_follow(output);
    const bool has_receipt = fs::path_exists_no_follow(receipt_path);

    if (has_output) {
        // No sandbox is made here; a killed apply's one goes all the same.
        sweep_stale_sandboxes(parent_or_dot(output));
        VerifiedTransformOutput verified = TRY(verify_existing_output(plan, output));
        TransformReceipt built = TRY(receipt_for_verified(plan, verified));
        if (!has_receipt) {
            TRY(save_receipt(receipt_path, built));
            return apply_artifact(plan, receipt_path, built, true, false);
        }
        TransformReceipt stored = TRY(TransformReceipt::from_path(receipt_path));
        // The stored receipt must carry the id that this plan and this output produce; a receipt
        // from another plan is refused.
        if (stored.receipt_id != built.receipt_id) return output_exists();
        return apply_artifact(plan, receipt_path, stored, false, true);
    }
    if (has_receipt) return output_exists();
    if (!provider_python) return core::raise(TransformProviderUnavailableError());

    std::vector<TransformInputSpec> inputs;
    // Staging recorded absolute paths during planning, so these resolve the same from any working
    // directory.
    for (const TransformSource& source : plan.sources)
        inputs.push_back(TRY(TransformInputSpec::make(source.alias, Path(source.path), source.format)));
    Sandbox sandbox = TRY(Sandbox::create(parent_or_dot(output)));
    TransformRun run = TRY(run_transform(inputs, plan.sql, plan.parameters, plan.id_field, *provider_python,
                                         plan.limits, std::move(sandbox), &plan.expected));
    // Equal sizes are settled first, so indexing plan.sources stays in range. The comparison is by
    // position: the same sources in another order count as changed.
    bool same_sources = run.sources.size() == plan.sources.size();
    for (std::size_t i = 0; same_sources && i < run.sources.size(); ++i)
        same_sources = run.sources[i].source == plan.sources[i];
    if (!same_sources) return drift("transform sources changed after planning");
    if (!(run.provider == plan.provider)) return drift("transform provider changed after planning");
    if (!(expected_output(run.output) == plan.expected))
        return drift("transform output drifted from the accepted plan");
    // Built before anything is published, so a failure here leaves no output behind.
    TransformReceipt receipt = TRY(receipt_for_verified(plan, run.output));
    // The last point at which a pending stop can end the command with nothing published.
    TRY(process::check_termination());
    TRY(run.output.publish_new(output));
    // The new directory entry is flushed before the receipt is written, so that a receipt on disk
    // is not left describing an output lost in a crash.
    TRY(fs::fsync_directory(parent_or_dot(output)));
    // If this fails, the output stays. The next apply finds it without a receipt, verifies it and
    // returns with recovered set.
    TRY_CTX(save_receipt(receipt_path, receipt),
            "transform output is published but receipt publication failed; rerun transform-apply with the same "
            "accepted plan to recover");
    return apply_artifact(plan, receipt_path, receipt, false, false);
}

Result<TransformInfoArtifact> inspect_transform(const Path& artifact, bool verify) {
    // These bytes serve only to pick the kind; from_path is then given the path again and builds
    // the typed artifact.
    const std::string bytes = TRY(
        read_artifact_file(artifact, "cannot read transform artifact", "transform artifact exceeds its size limit"));
    auto value = json::parse(bytes);
    if (!value.ok()) return invalid("transform artifact is invalid");
    const json::Value* kind = value->find("kind");
    const bool is_text = kind != nullptr && kind->is_string();
    if (is_text && kind->as_string() == "transform_plan") {
        const TransformPlan plan = TRY(TransformPlan::from_path(artifact));
        const TransformExpectedOutput& e = plan.expected;
        // A plan is its own artifact, so its id fills both the artifact id and the plan id.
        return TransformInfoArtifact{"transform_plan", plan.plan_id,        plan.plan_id,
                                     plan.output_path, e.output_content_id, e.rows,
                                     e.bytes,          e.unique_ids,        verify};
    }
    if (is_text && kind->as_string() == "transform_receipt") {
        const TransformReceipt receipt = TRY(TransformReceipt::from_path(artifact));
        // A mismatch returns from here as an error, so a receipt result with verify set has passed
        // the check.
        if (verify) TRY(verify_receipt_candidate(receipt, Path(receipt.output_path)));
        return TransformInfoArtifact{"transform_receipt", receipt.receipt_id,        receipt.plan_id,
                                     receipt.output_path, receipt.output_content_id, receipt.rows,
                                     receipt.bytes,       receipt.unique_ids,        verify};
    }
    return invalid("unsupported transform artifact kind");
}

Status verify_receipt_candidate(const TransformReceipt& receipt, const Path& file) {
    // The receipt supplies the id field and schema to read the file with; the default limits
    // apply, as no plan is at hand.
    VerifiedTransformOutput verified = TRY(verify_transform_candidate_mode(
        file, file, receipt.id_field, receipt.schema, TransformLimits{}, CandidateMode::verify_in_place));
    if (verified.output_content_id != receipt.output_content_id || verified.rows != receipt.rows ||
        verified.bytes != receipt.bytes || verified.unique_ids != receipt.unique_ids)
        return drift("published transform output no longer matches its receipt");
    return {};
}

// Only the plan and the measured output go in, nothing about the run. Apply depends on this when
// it compares a rebuilt receipt's id with the stored one.
Result<TransformReceipt> receipt_for_verified(const TransformPlan& plan, const VerifiedTransformOutput& output) {
    return TransformReceipt::create(
        plan, TransformExecutionEvidence{plan.output_path, output.output_content_id, output.schema, output.rows,
                                         output.bytes, output.unique_ids});
}

// Apply tested for a receipt much earlier; with no_replace, one that appeared since then causes a
// failure and is not overwritten.
Status save_receipt(const Path& receipt_path, const TransformReceipt& receipt) {
    return fs::save_file_atomically(receipt_path, receipt.to_json(), "transform receipt",
                                    {fs::Commit::no_replace, fs::FileMode::standard});
}

TransformApplyArtifact apply_artifact(const TransformPlan& plan, const Path& receipt_path,
                                      const TransformReceipt& receipt, bool recovered, bool already_applied) {
    return TransformApplyArtifact{plan.plan_id,
                                  fs::path_text_lossy(receipt_path),
                                  receipt.receipt_id,
                                  plan.output_path,
                                  receipt.output_content_id,
                                  plan.id_field,
                                  recovered,
                                  already_applied};
}

}  // namespace vostrel_core::transform
