/*
 * Turns one JSONL file into a workspace: a single inspection gives the record state, which is
 * published with the blob and an optional policy before the shared steps install the root. With a
 * transform receipt, a staged copy replaces the live file as the source, and the verified lineage
 * goes into the root. Since the live file may change meanwhile, a fingerprint and a clock reading
 * taken before it is read are carried to the check ahead of HEAD and to the status index. Once the
 * descriptor is saved, proofs of the written files feed hints that spare later commands work.
 */
#include "core/errors.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/posix.hpp"
#include "records/policy.hpp"
#include "records/quality.hpp"
#include "records/state.hpp"
#include "records/state_store.hpp"
#include "store/changeset_summary.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/dataset_snapshot.hpp"
#include "workspace/errors.hpp"
#include "workspace/identity.hpp"
#include "workspace/init.hpp"
#include "workspace/init_internal.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

// Used both to create the private copy and to adopt it as the blob, so the two calls must agree on
// it.
constexpr std::string_view kBlobCopyName = "dataset.jsonl";

// The state directory, or its nearest existing ancestor while it is new.
Result<Path> staging_parent(const Path& state_dir) {
    // Climbs one level at a time: for /data/a/state with nothing below /data, it tries /data/a and
    // stops at /data. Nothing is created on the way.
    Path candidate = state_dir;
    while (!fs::stat(candidate).ok()) {
        // The parent of "/" is "/" itself, so without this test the loop would not end when no
        // ancestor can be read.
        if (!candidate.has_relative_path()) return make_error("workspace state has no existing parent directory");
        candidate = candidate.parent_path();
    }
    Path parent = TRY_CTX(fs::canonicalize(candidate), "cannot resolve workspace state staging parent");
    auto st = TRY_CTX(fs::stat(parent), "cannot resolve workspace state staging parent");
    // The nearest existing ancestor can also be a plain file, in which no staging directory could
    // be made.
    if (!fs::is_directory(st)) return argument("workspace state staging parent is not a directory");
    return parent;
}

// The staged copy and the lineage of a verified receipt that binds the dataset.
struct ReceiptSource {
    // Owns the staging directory, so the path of the copy is good just as long as this object
    // lives.
    JsonlDatasetSnapshot snapshot;
    store::TransformLineage lineage;
};

// Stages first and verifies afterwards, because the verification takes the copy as well as the
// dataset path. The caller then inspects that same copy, so a later change to the live file cannot
// slip unverified bytes into the record state.
Result<ReceiptSource> stage_receipt_source(const Path& dataset, const Path& parent, const Path& receipt,
                                           const std::string& id_field) {
    JsonlDatasetSnapshot snapshot = TRY(JsonlDatasetSnapshot::create(parent));
    const TransformReceiptChecks& checks = transform_receipt_checks();
    snapshot.copy = TRY_CTX(checks.stage(dataset, snapshot.directory()),
                            "cannot snapshot transform output for workspace initialization");
    store::VerifiedTransformReceipt verified = TRY(checks.verify(receipt, dataset, snapshot.copy, id_field));
    store::TransformLineage lineage = TRY(store::TransformLineage::from_verified_receipt(verified));
    return ReceiptSource{std::move(snapshot), std::move(lineage)};
}

// Refuses the baseline under a full policy with any gated violation; under
// changed_only nothing is gated yet.
Status check_baseline_quality(const Path& source, const std::string& id_field, const std::string& content_id,
                              const records::JsonlQualityPolicy& policy) {
    // A full policy passes no set of changed records, while changed_only passes one that is
    // present but empty. The evaluation runs in both modes, so an error in it refuses the baseline
    // even when its count of violations is not looked at.
    const bool full = policy.mode == records::GateMode::full;
    std::optional<records::RecordIdSet> changed;
    if (!full) changed.emplace();
    records::JsonlQualityEvaluation evaluation =
        TRY(records::evaluate_jsonl_quality(source, id_field, content_id, policy, changed));
    if (full && evaluation.gated_violations > 0)
        return argument("JSONL workspace baseline fails its full quality policy");
    return {};
}

// Identical bytes give an identical record state, so the live file is
// compared by its recordset identity instead of being indexed again.
Status require_unchanged_dataset(const Path& dataset, const std::string& content_id) {
    // Reads the whole live file again. Since content decides, a file that was touched or rewritten
    // with the same bytes still passes.
    fs::Fd file = TRY(store::open_direct_file(dataset, "workspace JSONL dataset", fs::LinkCount::any));
    store::RecordsetDigest digest = TRY(store::stream_recordset(file, nullptr));
    if (digest.identity != content_id)
        return core::raise(
            core::ConcurrentModificationError("workspace JSONL dataset changed while it was being initialized"));
    return {};
}

// The root's history as the first proof would record it, from what this
// command wrote and proved as written: no later command walks it again.
void record_root_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                         const store::DatasetRevision& root, const records::JsonlRecordState& state,
                         const store::WorkspaceStore::WrittenProof& proven) {
    // The history is a hint, so a step that fails here returns quietly and the finished
    // initialisation still succeeds. The cost is that a later proof has to walk.
    auto bytes = root.to_json();
    if (!bytes) return;
    const store::ObjectFile file{store::kRevisions.directory, root.revision_id};
    const std::string_view written[] = {*bytes};
    const auto proof = store.prove_written(std::span(&file, 1), written);
    // One clock, the later, vouches for both: only when each file was settled at its own.
    if (!proof || !proof->complete() || !proven.complete()) return;
    std::vector<ProvenFile> files{object_read(store::kRevisions, root.revision_id)};
    add_record_state_files(files, state);
    // Files and proofs are paired by position, so their numbers must agree before indexing. With
    // three state files there are four entries: files[0] is the root with its own proof, and
    // files[1] to files[3] take proven.files[0] to proven.files[2].
    if (files.size() != 1 + proven.files.size()) return;
    files[0].set(proof->files[0]);
    for (std::size_t i = 1; i < files.size(); ++i) files[i].set(proven.files[i - 1]);
    record_written_root(store, config, root.revision_id, std::move(files),
                        std::max(proof->recorded_ns, proven.recorded_ns));
}

}  // namespace

Result<WorkspaceArtifact> initialize_jsonl_workspace_with_receipt(const Path& dataset, const Path& state,
                                                                  const std::string& id_field,
                                                                  const std::optional<Path>& policy_path,
                                                                  const std::optional<Path>& receipt) {
    Path file = TRY_CTX(fs::canonicalize(dataset), "cannot resolve workspace JSONL dataset");
    auto file_stat = TRY_CTX(fs::stat(file), "cannot resolve workspace JSONL dataset");
    if (!fs::is_regular(file_stat)) return argument("JSONL workspace dataset is not a file");
    Path state_dir = TRY(safe_state_directory(state, file));
    // Found while the state directory may still be missing, so that private copies can be made
    // before anything is created there.
    Path parent = TRY(staging_parent(state_dir));

    // Lives until the entry returns, so the private copy is removed on every path.
    std::optional<ReceiptSource> staged;
    if (receipt) staged.emplace(TRY(stage_receipt_source(file, parent, *receipt, id_field)));
    // A reference, not a copy: it points into staged or at file, and staged must not be reset
    // while source is in use.
    const Path& source = staged ? staged->snapshot.copy : file;
    std::optional<store::TransformLineage> lineage;
    if (staged) lineage = staged->lineage;

    std::string state_text = TRY(fs::path_text(state_dir, make_error("workspace state directory is not valid UTF-8")));
    TRY(refuse_initialized(state_dir));
    // Taken before the live file is read: while it keeps this fingerprint,
    // the state built from it stands without hashing the file again.
    const std::int64_t since_ns = fs::realtime_ns();
    // With a receipt the state is built from the staged copy, so a fingerprint of the live file
    // would vouch for bytes that were not the ones inspected; none is taken.
    const std::optional<fs::FileFingerprint> before = staged ? std::nullopt : live_dataset_fingerprint(file);
    // The bytes inspected are written as they are read to a private copy
    // beside the state directory, which becomes the stored blob without a
    // second read. Without one the blob is copied from the source.
    std::optional<JsonlDatasetSnapshot> blob_copy;
    std::optional<fs::Fd> blob_file;
    // Failure to make the directory or the file is no error: both optionals stay empty and the
    // blob is published from the source later. Inside this block file is the new handle and hides
    // the dataset path of the same name.
    if (auto created = JsonlDatasetSnapshot::create(parent); created.ok())
        if (auto file = created->dir.dir().create_new(kBlobCopyName, 0600); file.ok()) {
            blob_copy.emplace(std::move(created).value());
            blob_file.emplace(std::move(file).value());
        }
    records::InspectLimits limits{records::kRecordCap, records::SourceByteLimit::none};
    // Borrows the handle held in blob_file, which must stay in place until the inspection is done.
    limits.copy_to = blob_file ? &*blob_file : nullptr;
    const records::JsonlInspection inspection = TRY(records::inspect_jsonl_with_limits(source, id_field, limits));
    records::BuiltJsonlRecordState built = TRY(records::build_jsonl_record_state_from_inspection(inspection, id_field));
    // Refused before prepare_state_directory runs, so a baseline with findings creates no state
    // directory.
    if (built.state().findings > 0) return argument("JSONL workspace baseline must pass inspection without findings");
    const std::string content_id = built.state().dataset_content_id;
    std::optional<records::JsonlQualityPolicy> policy;
    if (policy_path) {
        policy = TRY(records::JsonlQualityPolicy::from_path(*policy_path));
        TRY(check_baseline_quality(source, id_field, content_id, *policy));
    }

    TRY(prepare_state_directory(state_dir));
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(state_dir));
    std::optional<store::RefsLockFile> refs_lock = TRY(open_root_refs_lock(store));
    const records::PublishedRecordState published = TRY(records::publish_record_state_files(store, built.view()));
    const std::string& state_id = published.id;
    std::optional<std::string> policy_id;
    if (policy) policy_id = TRY(records::publish_jsonl_quality_policy(store, *policy));
    // inspection.copied is tested first, so the private copy is touched only if the inspection
    // reports it as written. An answer of false from the adoption falls back to publishing from
    // source, whereas an error ends the run.
    const bool adopted =
        inspection.copied && TRY(store.adopt_jsonl_blob(blob_copy->dir.dir(), kBlobCopyName, *blob_file, content_id));
    if (!adopted) TRY(store.publish_jsonl_blob(source, content_id));

    RootRevisionSteps steps;
    // Filled by build alone. When an interrupted run's HEAD is reused it stays empty, and no root
    // history is recorded below.
    std::optional<store::DatasetRevision> written_root;
    steps.build = [&]() -> Result<store::DatasetRevision> {
        auto provenance = TRY(store::RevisionProvenance::create("system", std::nullopt, std::string(kToolVersion),
                                                                "Initialize JSONL dataset workspace"));
        std::string now = TRY(now_unix_ns());
        written_root = TRY(store::DatasetRevision::create_record_with_lineage(
            std::nullopt, state_id, content_id, std::nullopt, std::move(provenance), lineage, std::move(now)));
        return *written_root;
    };
    // The last look at the live file before HEAD is set: the fingerprint comparison is tried
    // first, and the file is hashed in full only when that cannot confirm it. A real change stops
    // the run with HEAD unset.
    steps.before_head = [&]() -> Status {
        if (live_dataset_unchanged(file, before, since_ns)) return {};
        return require_unchanged_dataset(file, content_id);
    };
    // Lineage is part of the baseline: a rerun without a receipt does not match a root that
    // records one, nor the reverse. The quality policy is not compared, since build puts none into
    // the root; it goes into the descriptor.
    steps.matches = [&](const store::DatasetRevision& head) {
        return head.adapter == kJsonlAdapter && head.state_id == state_id && head.dataset_content_id == content_id &&
               head.transform_lineage == lineage;
    };
    steps.mismatch = "incomplete JSONL workspace initialization does not match the current dataset";
    std::string head = TRY(install_root_revision(store, std::move(refs_lock), steps));

    WorkspaceConfig config;
    config.namespace_ = "vostrel";
    config.adapter = std::string(kJsonlAdapter);
    // JsonlRecordAdapter::root_dataset_id recomputes this from the root, so both places must
    // choose between the two formulas in the same way.
    config.dataset_id = policy_id ? record_dataset_id_with_policy(id_field, state_id, *policy_id)
                                  : record_dataset_id(id_field, state_id);
    config.dataset_path = TRY(fs::path_text(file, make_error("workspace dataset path is not valid UTF-8")));
    config.adapter_config = JsonlAdapterConfig{id_field, policy_id};
    config.refs = std::string(store::kRefsFile);
    // The schema follows the policy: 4 when one is pinned, 3 when policy_id is empty.
    config.schema_version = policy_id ? 4 : 3;
    TRY(config.validate());
    TRY(save_workspace_config(state_dir, config));
    // Proven last, when the file system's clock has most likely passed them.
    const auto proven = records::prove_record_state(store, built.view(), published);
    index_clean_live_file(store, config, head, built.state(), before, since_ns, proven);
    // With a policy, root_dataset_id also reads the policy object, which record_root_history does
    // not list, so its record would be short of one file. It is therefore skipped, as it is for a
    // reused root or when the proof is missing.
    if (written_root && !policy_id && proven) record_root_history(store, config, *written_root, built.state(), *proven);

    WorkspaceArtifact artifact;
    artifact.baseline_state_id = state_id;
    artifact.adapter = config.adapter;
    artifact.dataset_coverage = std::string(store::kRecordsCoverage);
    artifact.dataset_id = config.dataset_id;
    artifact.dataset_path = config.dataset_path;
    artifact.head_revision_id = std::move(head);
    artifact.state_dir = std::move(state_text);
    artifact.workspace_schema_version = config.schema_version;
    artifact.quality_policy_id = std::move(policy_id);
    return artifact;
}

}  // namespace vostrel_core::workspace
