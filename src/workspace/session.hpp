// One command's view of a workspace, and the only way to open one: the
// state directory's store (with the command's lock, when it took one), the
// descriptor, the pinned quality policy and HEAD, validated once. Each is
// loaded on first use and then kept, so a failure surfaces where the command
// always met it and nothing is read twice.
#pragma once

#include <optional>

#include "platform/error.hpp"
#include "records/policy.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {

// What a session sweeps from the state directory once the descriptor has
// proved it a workspace: under a shared lock only what exclusive commands
// leave, since other readers may be writing (their process ids perhaps from
// another PID namespace); under the exclusive lock whatever an ended owner
// left.
enum class LeftoverSweep { none, exclusive_leftovers, all_leftovers };

class Session {
public:
    // Reads nothing yet.
    explicit Session(Path state) : state_(std::move(state)) {}
    // Keeps the store the lock was taken on, and the lock, until dropped.
    // With the sweep, what dead writers left in the state directory is
    // removed once the descriptor has proved it a workspace.
    Session(Path state, store::WorkspaceStore store, store::WorkspaceLock lock,
            LeftoverSweep sweep = LeftoverSweep::none)
        : state_(std::move(state)), lock_(std::move(lock)), store_(std::move(store)), sweep_(sweep) {}
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) = delete;

    // The state directory as the command named it.
    const Path& state() const { return state_; }

    // The descriptor read and validated, the pinned policy loaded; with the
    // dataset check, also that check (made once).
    Result<const LoadedWorkspace*> workspace(DatasetCheck check);

    // The store of the canonical state directory; the descriptor is loaded first.
    Result<const store::WorkspaceStore*> store();

    // The pinned quality policy, or none.
    Result<const records::JsonlQualityPolicy*> pinned_policy();

    // HEAD with its history validated against the descriptor.
    Result<const store::DatasetRevision*> head();

    // HEAD with the baseline it names, for the workspace's own adapter;
    // asking for the other adapter's fails as it always did.
    Result<const ImageFolderHead*> image_folder_head();
    Result<const RecordHead*> record_head();
    // The record head handed over: no copy of a state that may be large. A
    // later record_head() loads it again.
    Result<RecordHead> take_record_head();

private:
    Path state_;
    // The lock goes last: the store's marks are cleared while it is held.
    std::optional<store::WorkspaceLock> lock_;
    std::optional<store::WorkspaceStore> store_;
    LeftoverSweep sweep_ = LeftoverSweep::none;
    std::optional<LoadedWorkspace> loaded_;
    std::optional<records::JsonlQualityPolicy> policy_;
    bool dataset_checked_ = false;
    std::optional<store::DatasetRevision> head_;
    std::optional<ImageFolderHead> image_folder_head_;
    std::optional<RecordHead> record_head_;
};

}  // namespace vostrel_core::workspace
