// Arms of the export and bundle families: export and export-info.
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "platform/utf8.hpp"
#include "training/bundle_info.hpp"
#include "training/export.hpp"
#include "training/export_config.hpp"

namespace vostrel_core::main::arms {

// Creates training bundles and inspects them. precheck_export builds a config only to learn
// whether the seed, splits and shard limits are accepted and then drops it; run_export passes the
// same raw values on to the exporter. The export reports the decision verify and points to
// export-info, which keeps reporting verify until it is run with verification on and then reports
// ready.
std::optional<RunError> precheck_export(const Export& c) {
    auto config = training::TrainingExportConfig::create(c.seed, c.splits, c.max_shard_records, c.max_shard_bytes);
    if (!config.ok()) return classify(Family::Export, std::move(config).error());
    return std::nullopt;
}

// The detached call dereferences c.revision, so a revision has to be set whenever allow_detached
// is. The other call takes the optional as it stands.
ArmResult run_export(const Export& c, workspace::Session& session) {
    // A detached export names one exact revision and takes no subset view.
    training::TrainingBundleArtifact artifact =
        c.allow_detached
            ? TRY(training::export_training_bundle_with_view_at_detached_revision(
                  session, c.output, *c.revision, c.seed, c.splits, c.max_shard_records, c.max_shard_bytes))
            : TRY(training::export_training_bundle_with_view_at_revision(
                  session, c.output, c.view, c.revision, c.seed, c.splits, c.max_shard_records, c.max_shard_bytes));
    std::vector<NextAction> next = {
        {"export-info", {artifact.manifest, "--verify", "--expect-revision", artifact.source_revision_id}, {}, {}}};
    return envelope("training_bundle_created", "verify", artifact.to_value(), next);
}

ArmResult run_export_info(const ExportInfo& c) {
    training::TrainingBundleInfo info = TRY(training::inspect_training_bundle_with_consumer(
        c.manifest, {c.verify, c.consumer_plan, c.expect_bundle, c.expect_revision, c.require_assurance, c.split}));
    std::vector<NextAction> next;
    // The same manifest is offered again with --verify. Its path passes through a lossy text
    // conversion, so one that is not valid text may come out changed.
    if (!c.verify) next.push_back({"export-info", {fs::path_text_lossy(c.manifest), "--verify"}, {}, {}});
    // A failed inspection has already left through TRY, so ready means that the inspection
    // succeeded with verify set.
    return envelope("training_bundle_info", c.verify ? "ready" : "verify", info.to_value(), next);
}

}  // namespace vostrel_core::main::arms
