/*
 * Makes an image directory into a workspace and holds the steps that the JSONL initialisation
 * shares. The scan yields an inventory whose content id stands for the baseline; that inventory is
 * published, a root revision naming it becomes HEAD, and a descriptor derived from the same id is
 * saved. Two files steer a rerun: a descriptor refuses it, while a refs file without a descriptor
 * makes it reuse the HEAD already set, provided the baseline is the same. The order is therefore
 * fixed: refs lock, objects, HEAD, descriptor.
 */
#include "workspace/init.hpp"

#include <functional>

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "snapshot/inventory_scan.hpp"
#include "snapshot/inventory_store.hpp"
#include "store/workspace_store.hpp"
#include "workspace/identity.hpp"
#include "workspace/init_internal.hpp"

namespace vostrel_core::workspace {

Status refuse_initialized(const Path& state_dir) {
    if (fs::stat(state_dir / kDescriptorFile).ok())
        return core::raise(core::InvalidArgumentError("workspace is already initialized"));
    return {};
}

// The pattern "*" makes Git ignore everything in the directory, this file included.
// initialize_workspace has already made the directory by this point, so one that exists must not
// be an error.
Status prepare_state_directory(const Path& state_dir) {
    TRY_CTX(fs::mkdir_p(state_dir), "cannot create workspace state directory");
    return fs::save_file_atomically(state_dir / kIgnoreFile, "*\n", "workspace ignore file");
}

// An empty optional is an answer, not a failure: it sends install_root_revision down its reuse
// branch.
Result<std::optional<store::RefsLockFile>> open_root_refs_lock(const store::WorkspaceStore& store) {
    if (fs::stat(store.root() / store::kRefsFile).ok()) return std::optional<store::RefsLockFile>();
    return std::optional<store::RefsLockFile>(TRY(store.open_refs_lock()));
}

// Takes over the lock and hands it on to the HEAD update. build and matches are called without a
// test for being set, so callers must fill in both.
Result<std::string> install_root_revision(const store::WorkspaceStore& store,
                                          std::optional<store::RefsLockFile> refs_lock,
                                          const RootRevisionSteps& steps) {
    if (refs_lock) {
        store::DatasetRevision root = TRY(steps.build());
        // Stored before HEAD moves, so that HEAD does not name a revision that is still to be
        // written. If a step fails from here on, HEAD stays unset and a rerun builds a root again.
        TRY(store.publish_revision(root));
        if (steps.before_head) TRY(steps.before_head());
        TRY(store.compare_and_swap_head(std::move(*refs_lock), std::nullopt, root.revision_id));
        return root.revision_id;
    }
    // An earlier run stopped after setting HEAD: its root is reused only
    // when it records this very baseline.
    store::WorkspaceRefs refs = TRY(store.load_refs());
    store::DatasetRevision head = TRY(store.load_revision(refs.head));
    // A parent means that the history has grown past its root, so this HEAD is no leftover of an
    // initialisation.
    if (head.parent || !steps.matches(head)) return make_error(steps.mismatch);
    return head.revision_id;
}

Result<WorkspaceArtifact> initialize_workspace(const Path& dataset, const Path& state, std::uint64_t threads) {
    TRY(check_threads(threads));
    Path root = TRY_CTX(fs::canonicalize(dataset), "cannot resolve workspace dataset");
    auto root_stat = TRY_CTX(fs::stat(root), "cannot resolve workspace dataset");
    if (!fs::is_directory(root_stat))
        return core::raise(core::InvalidArgumentError("workspace dataset is not a directory"));
    Path state_dir = TRY(safe_state_directory(state, root));
    std::string state_text = TRY(fs::path_text(state_dir, make_error("workspace state directory is not valid UTF-8")));
    TRY(refuse_initialized(state_dir));
    TRY_CTX(fs::mkdir_p(state_dir), "cannot create workspace state directory");

    snapshot::DatasetInventory inventory = TRY(snapshot::scan_inventory_impl(root, threads, std::nullopt, 2));
    std::string inventory_id = TRY(inventory.content_id());
    TRY(prepare_state_directory(state_dir));
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(state_dir));
    std::optional<store::RefsLockFile> refs_lock = TRY(open_root_refs_lock(store));
    TRY(snapshot::publish_inventory(store, inventory));

    RootRevisionSteps steps;
    steps.build = [&]() -> Result<store::DatasetRevision> {
        auto provenance = TRY(store::RevisionProvenance::create("system", std::nullopt, std::string(kToolVersion),
                                                                "Initialize dataset workspace"));
        std::string now = TRY(now_unix_ns());
        return store::DatasetRevision::create(std::nullopt, std::string(kImageFolderAdapter), inventory_id,
                                              inventory_id, std::nullopt, std::move(provenance), std::move(now));
    };
    // Compares the baseline and not the revision id: a dataset edited between the two runs gives
    // another inventory_id and is refused with the mismatch text.
    steps.matches = [&](const store::DatasetRevision& head) {
        return head.adapter == kImageFolderAdapter && head.inventory_id == inventory_id;
    };
    steps.mismatch = "incomplete workspace initialization does not match the current dataset";
    std::string head = TRY(install_root_revision(store, std::move(refs_lock), steps));

    WorkspaceConfig config;
    config.namespace_ = "vostrel";
    config.adapter = std::string(kImageFolderAdapter);
    config.dataset_id = dataset_id(kImageFolderAdapter, inventory_id);
    config.dataset_root = TRY(fs::path_text(root, make_error("workspace dataset root is not valid UTF-8")));
    config.refs = std::string(store::kRefsFile);
    config.schema_version = 2;
    // Until this save succeeds, refuse_initialized still lets a rerun in; afterwards it turns each
    // one away.
    TRY(save_workspace_config(state_dir, config));

    WorkspaceArtifact artifact;
    artifact.baseline_inventory_id = inventory_id;
    artifact.adapter = config.adapter;
    artifact.dataset_coverage = inventory.coverage();
    artifact.dataset_id = config.dataset_id;
    artifact.dataset_root = config.dataset_root;
    artifact.head_revision_id = std::move(head);
    artifact.state_dir = std::move(state_text);
    artifact.workspace_schema_version = config.schema_version;
    return artifact;
}

}  // namespace vostrel_core::workspace
