// The work a workspace command does that depends on the kind of dataset it
// holds: an ImageFolder directory or a keyed JSONL file. An entry point
// checks its arguments, loads the session's descriptor and hands the rest to
// the adapter of that descriptor; it never asks which kind it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "store/changeset.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/check.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/hint_file.hpp"
#include "workspace/history.hpp"
#include "workspace/seal.hpp"
#include "workspace/selector.hpp"
#include "workspace/session.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::workspace {

class DatasetAdapter {
public:
    virtual ~DatasetAdapter() = default;

    // The tracked dataset is still there with the right kind.
    virtual Status check_dataset(const Path& state_dir, const WorkspaceConfig& config) const = 0;

    // The live dataset against HEAD, no staged change named.
    virtual Result<WorkspaceStatusArtifact> status(Session& session, const LoadedWorkspace& loaded,
                                                   std::uint64_t threads) const = 0;
    virtual Result<WorkspaceCheckArtifact> check(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                                 std::uint64_t phash_threshold) const = 0;
    virtual Result<WorkspacePlanArtifact> plan(Session& session, const LoadedWorkspace& loaded) const = 0;
    // After the thread count and the message are checked.
    virtual Result<WorkspaceSealArtifact> seal(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                               const std::string& message,
                                               const std::optional<std::string>& accept_report) const = 0;

    // The staged change a command acts on when it names none.
    virtual Result<std::optional<SelectorPair>> implicit_change(Session& session,
                                                                const LoadedWorkspace& loaded) const = 0;

    // A change declared on a clean HEAD, and staged.
    virtual Result<store::ChangeDeclaration> declare(Session& session, const LoadedWorkspace& loaded,
                                                     std::uint64_t threads, const std::string& intent,
                                                     const std::string& task, const std::string& actor) const = 0;
    virtual Result<store::DatasetChangeset> stage(Session& session, const LoadedWorkspace& loaded,
                                                  std::uint64_t threads, const std::string& change_id) const = 0;

    // Status, check, review plan and seal of a staged change.
    virtual Result<WorkspaceStatusArtifact> changeset_status(Session& session, const LoadedWorkspace& loaded,
                                                             std::uint64_t threads,
                                                             const SelectorPair& change) const = 0;
    virtual Result<WorkspaceCheckArtifact> changeset_check(Session& session, const LoadedWorkspace& loaded,
                                                           std::uint64_t threads, std::uint64_t phash_threshold,
                                                           const SelectorPair& change) const = 0;
    virtual Result<WorkspacePlanArtifact> changeset_plan(Session& session, const LoadedWorkspace& loaded,
                                                         std::uint64_t threads, const SelectorPair& change) const = 0;
    virtual Result<WorkspaceSealArtifact> changeset_seal(Session& session, const LoadedWorkspace& loaded,
                                                         std::uint64_t threads, const std::string& message,
                                                         const std::optional<std::string>& accept_report,
                                                         const SelectorPair& change) const = 0;
    // Records the sealed revision without moving HEAD.
    virtual Result<WorkspaceSealArtifact> changeset_seal_detached(Session& session, const LoadedWorkspace& loaded,
                                                                  const std::string& message,
                                                                  const std::optional<std::string>& accept_report,
                                                                  const SelectorPair& change,
                                                                  const std::optional<Path>& source_receipt) const = 0;

    // The dataset identity recomputed from a root revision. Both checks of a
    // history add the object files they read to `read`.
    virtual Result<std::string> root_dataset_id(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                                const store::DatasetRevision& root,
                                                std::vector<ProvenFile>& read) const = 0;
    // The review a revision accepted still binds it; called only when it names one.
    virtual Status check_accepted_review(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                         const store::DatasetRevision& revision,
                                         std::vector<ProvenFile>& read) const = 0;
    // The stored baseline a revision names loads, only to prove it is present and intact.
    virtual Status check_revision_state(const store::WorkspaceStore& store,
                                        const store::DatasetRevision& revision) const = 0;
    // The stored content of a revision sealed elsewhere, before it may become HEAD.
    virtual Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                            const store::DatasetRevision& revision) const = 0;
    // The exact bytes of a reachable revision written to a new file.
    virtual Result<MaterializeArtifact> materialize(Session& session, const LoadedWorkspace& loaded,
                                                    const std::string& revision_id, const Path& output) const = 0;
};

// The adapter of a validated descriptor.
const DatasetAdapter& adapter_for(const WorkspaceConfig& config);

}  // namespace vostrel_core::workspace
