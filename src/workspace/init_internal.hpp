// Steps both initialisations share; not for other modules.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

// "workspace is already initialized" once "workspace.json" exists.
Status refuse_initialized(const Path& state_dir);
// Creates the state directory and writes its ".gitignore".
Status prepare_state_directory(const Path& state_dir);

struct RootRevisionSteps {
    std::function<Result<store::DatasetRevision>()> build;
    // Runs after the root is published and before HEAD is set; may be empty.
    std::function<Status()> before_head;
    // Whether an existing parentless HEAD records this run's baseline.
    std::function<bool(const store::DatasetRevision&)> matches;
    std::string mismatch;
};

// The refs lock of a state directory without HEAD, opened before init
// publishes anything, so that a lock it cannot use refuses the run with no
// object written; none when an interrupted run already set HEAD.
Result<std::optional<store::RefsLockFile>> open_root_refs_lock(const store::WorkspaceStore& store);

// With the refs lock, publishes a new root and sets HEAD from none; without
// it, reuses the HEAD an interrupted run left when it matches. Returns the
// root's identity.
Result<std::string> install_root_revision(const store::WorkspaceStore& store,
                                          std::optional<store::RefsLockFile> refs_lock, const RootRevisionSteps& steps);

}  // namespace vostrel_core::workspace
