/*
 * Reads a training bundle manifest and reports what it describes, after verifying the bundle's
 * files if asked. Option combinations are refused before any file is opened; then the manifest is
 * read and parsed, the bundle is verified, and only then are the caller's pins compared and the
 * consumer plan built. The directory handle, the raw bytes and the parsed manifest travel
 * together, so verification works on the directory and bytes that this read obtained. The first
 * failure ends the inspection, and no partial result is returned.
 */
#include "training/bundle_info.hpp"

#include "core/errors.hpp"
#include "platform/fs/bounded.hpp"
#include "training/bundle_files.hpp"
#include "training/bundle_verify.hpp"
#include "training/errors.hpp"

namespace vostrel_core::training {
namespace {

constexpr std::string_view kManifestLabel = "training bundle manifest";

// One read of a manifest, with the open directory it came from and the exact bytes that were
// parsed, since verification needs all three.
struct ReadManifest {
    fs::DirHandle directory;
    std::string file_name;
    std::string bytes;
    TrainingBundleManifest manifest;
};

Result<ReadManifest> read_manifest(const std::filesystem::path& manifest_path) {
    const std::string name = manifest_path.filename().native();
    // A path ending in a slash has an empty file name, and the dot names are directories, so none
    // of them can name a manifest.
    if (name.empty() || name == "." || name == "..") return make_error("training bundle manifest must name a file");
    std::filesystem::path parent = manifest_path.parent_path();
    // A bare file name has an empty parent path, which stands for the current directory.
    if (parent.empty()) parent = ".";
    const std::filesystem::path directory =
        TRY_CTX(fs::canonicalize(parent), "cannot resolve training bundle directory");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(directory), "cannot open training bundle directory");
    fs::Fd file = TRY(open_bounded_direct_file(dir, name, kMaxManifestBytes, kManifestLabel));
    struct stat st = TRY_CTX(fs::fstat(file), "cannot inspect " + std::string(kManifestLabel));
    fs::LoadMessages messages;
    messages.too_large = std::string(kManifestLabel) + " exceeds its byte limit";
    messages.not_regular = std::string(kManifestLabel) + " exceeds its byte limit or is not regular";
    // The byte limit is applied again here, because the check at opening covers only the size the
    // file had then.
    std::string bytes = TRY(fs::read_regular(file, st, kMaxManifestBytes, fs::LinkCount::any, messages));
    TrainingBundleManifest manifest = TRY(parse_training_bundle_manifest(bytes));
    return ReadManifest{std::move(dir), name, std::move(bytes), std::move(manifest)};
}

}  // namespace

Result<TrainingConsumerPlan> build_consumer_plan(const TrainingBundleManifest& manifest,
                                                 const std::optional<std::string>& split) {
    // An unknown split is an argument error, so a misspelt name cannot yield an empty plan that
    // looks valid.
    if (split && !manifest.splits.contains(*split)) return argument("training bundle split was not found");
    TrainingConsumerPlan plan;
    plan.integrity_scope = std::string(kIntegrityScope);
    plan.bundle_id = manifest.bundle_id;
    plan.format = manifest.config.format;
    plan.record_encoding = manifest.config.record_encoding;
    plan.source = manifest.source;
    for (const auto& [name, summary] : manifest.splits) {
        if (split && name != *split) continue;
        TrainingConsumerSplit entry{name, summary.records, summary.bytes, {}};
        // Shards keep their manifest order within each split. The whole shard list is scanned once
        // per included split.
        for (const TrainingShard& shard : manifest.shards)
            if (shard.split == name)
                entry.shards.push_back(
                    {shard.path, shard.split, shard.index, shard.records, shard.bytes, shard.shard_id});
        // The totals cover only the included splits: with 90 records in one split and 10 in
        // another, asking for the second gives 10. A sum that overflows fails the plan.
        if (!add_checked(plan.records, summary.records)) return make_error("training consumer record count overflow");
        if (!add_checked(plan.bytes, summary.bytes)) return make_error("training consumer byte count overflow");
        plan.splits.push_back(std::move(entry));
    }
    return plan;
}

Result<TrainingBundleInfo> inspect_training_bundle_with_consumer(const std::filesystem::path& manifest_path,
                                                                 const BundleInspection& options) {
    // Pins and plans are only meaningful for a bundle whose files were checked against its
    // manifest, so asking for one without verification is refused before anything is read.
    if (!options.verify && (options.consumer_plan || options.expect_bundle || options.expect_revision ||
                            options.require_assurance || options.split))
        return argument("training consumer plans and identity pins require --verify");
    if (options.split && !options.consumer_plan) return argument("--split requires --consumer-plan");

    ReadManifest read = TRY(read_manifest(manifest_path));
    const TrainingBundleManifest& manifest = read.manifest;
    if (options.verify) {
        // The fixed name is required only when verifying; a plain inspection accepts a manifest
        // under another name.
        if (read.file_name != kManifestFileName)
            return make_error("verified training bundle manifest must be named vostrel.bundle.json");
        TRY(verify_bundle_files(read.directory, manifest, read.bytes));
    }
    if (options.expect_bundle && *options.expect_bundle != manifest.bundle_id)
        return argument("training bundle does not match the expected bundle ID");
    if (options.expect_revision && *options.expect_revision != manifest.source.revision_id)
        return argument("training bundle does not match the expected source revision");
    // Requiring quality_policy demands exactly that assurance, while requiring structural adds no
    // check here, so a quality_policy bundle meets it too. Any other value is an argument error,
    // reported only after verification has run.
    if (options.require_assurance) {
        if (*options.require_assurance == kAssuranceQualityPolicy) {
            if (manifest.source.assurance != kAssuranceQualityPolicy)
                return argument("training bundle does not meet the required assurance");
        } else if (*options.require_assurance != kAssuranceStructural) {
            return argument("required training assurance must be structural or quality_policy");
        }
    }
    // The plan is built before the result is filled in, so an unknown split or an overflow fails
    // the whole call.
    std::optional<TrainingConsumerPlan> plan;
    if (options.consumer_plan) plan = TRY(build_consumer_plan(manifest, options.split));

    TrainingBundleInfo info;
    info.bundle_id = manifest.bundle_id;
    info.schema_version = manifest.schema_version;
    info.source_revision_id = manifest.source.revision_id;
    info.source_state_id = manifest.source.state_id;
    info.assurance = manifest.source.assurance;
    // Without a view in the manifest, the recipe and view identities keep their initial values.
    if (manifest.view) {
        info.recipe_id = manifest.view->recipe_id;
        info.view_id = manifest.view->view_id;
    }
    // These totals describe the whole bundle even when one split was requested; the narrowed
    // totals are in the consumer plan.
    info.records = manifest.records;
    info.bytes = manifest.bytes;
    info.splits = manifest.splits;
    // A failed verification has already returned, so true here means that the check ran and
    // passed.
    info.verified = options.verify;
    info.consumer_plan = std::move(plan);
    return info;
}

}  // namespace vostrel_core::training
