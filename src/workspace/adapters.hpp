// The two dataset adapters. Each member is defined beside the entry point
// it serves (status.cpp, staging.cpp, seal.cpp, ...), so that one file holds
// one operation for both kinds; not for other modules.
#pragma once

#include <optional>
#include <string>

#include "workspace/dataset_adapter.hpp"

namespace vostrel_core::workspace {

// The staged change a seal must have been reviewed for.
struct SealBinding {
    // Both ids travel in one optional, so a seal is bound to a change and its changeset together
    // or to neither.
    std::string change_id;
    std::string changeset_id;
};

// Adds no data members of its own: calls get their state through the session, store, config and
// loaded workspace passed in. Every override is const, so results go back by return value or
// through the caller's objects.
class ImageFolderAdapter final : public DatasetAdapter {
public:
    // Takes no session, just the state directory and the configuration, and has no result beyond
    // success or an error.
    Status check_dataset(const Path& state_dir, const WorkspaceConfig& config) const override;
    // Shares its artifact type with changeset_status, so callers can handle both answers alike.
    Result<WorkspaceStatusArtifact> status(Session& session, const LoadedWorkspace& loaded,
                                           std::uint64_t threads) const override;
    // The threshold comes with each call and goes to the two check members alone; status and plan
    // have no such parameter.
    Result<WorkspaceCheckArtifact> check(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                         std::uint64_t phash_threshold) const override;
    // Unlike changeset_plan, it receives no thread count.
    Result<WorkspacePlanArtifact> plan(Session& session, const LoadedWorkspace& loaded) const override;
    // An absent accept_report is distinct from an empty string, so code must test the optional
    // before using the text.
    Result<WorkspaceSealArtifact> seal(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                       const std::string& message,
                                       const std::optional<std::string>& accept_report) const override;
    // Three outcomes: an error, success without a change, and success with a pair. Callers have to
    // test the Result first and the optional next.
    Result<std::optional<SelectorPair>> implicit_change(Session& session, const LoadedWorkspace& loaded) const override;
    // Intent, task and actor are adjacent strings, in that order; swapped arguments would compile
    // without complaint.
    Result<store::ChangeDeclaration> declare(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                             const std::string& intent, const std::string& task,
                                             const std::string& actor) const override;
    // Takes a plain change id and returns the changeset, where the changeset_ members below take a
    // SelectorPair.
    Result<store::DatasetChangeset> stage(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                          const std::string& change_id) const override;
    // The changeset_ members mirror the calls above for one chosen change, which the caller
    // selects through the pair.
    Result<WorkspaceStatusArtifact> changeset_status(Session& session, const LoadedWorkspace& loaded,
                                                     std::uint64_t threads, const SelectorPair& change) const override;
    Result<WorkspaceCheckArtifact> changeset_check(Session& session, const LoadedWorkspace& loaded,
                                                   std::uint64_t threads, std::uint64_t phash_threshold,
                                                   const SelectorPair& change) const override;
    Result<WorkspacePlanArtifact> changeset_plan(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                                 const SelectorPair& change) const override;
    Result<WorkspaceSealArtifact> changeset_seal(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                                 const std::string& message,
                                                 const std::optional<std::string>& accept_report,
                                                 const SelectorPair& change) const override;
    // Has no thread count, unlike changeset_seal, and adds an optional source receipt, passed as a
    // path.
    Result<WorkspaceSealArtifact> changeset_seal_detached(Session& session, const LoadedWorkspace& loaded,
                                                          const std::string& message,
                                                          const std::optional<std::string>& accept_report,
                                                          const SelectorPair& change,
                                                          const std::optional<Path>& source_receipt) const override;
    // The read list is a mutable reference owned by the caller. check_accepted_review takes the
    // same type, so one list can be handed through both calls.
    Result<std::string> root_dataset_id(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                        const store::DatasetRevision& root,
                                        std::vector<ProvenFile>& read) const override;
    Status check_accepted_review(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                 const store::DatasetRevision& revision, std::vector<ProvenFile>& read) const override;
    // Has neither a config nor a read list: its inputs are the store and the revision alone.
    Status check_revision_state(const store::WorkspaceStore& store,
                                const store::DatasetRevision& revision) const override;
    // Takes no read list, so the signature gives the caller no account of which files were looked
    // at.
    Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                    const store::DatasetRevision& revision) const override;
    // Names the revision by id, not by a loaded revision object as the checks above do; the output
    // path is the caller's choice.
    Result<MaterializeArtifact> materialize(Session& session, const LoadedWorkspace& loaded,
                                            const std::string& revision_id, const Path& output) const override;

private:
    // The seal of the reviewed live directory, with the task identity and the
    // staged change's binding when a staged change is sealed; the artifact's
    // change members stay absent.
    static Result<WorkspaceSealArtifact> seal_live(Session& session, const LoadedWorkspace& loaded,
                                                   std::uint64_t threads, const std::string& message,
                                                   const std::optional<std::string>& accept_report,
                                                   const std::optional<std::string>& task_id,
                                                   const std::optional<SealBinding>& binding);
};

// Offers the same overrides as the image adapter with identical signatures, so a changed virtual
// signature in DatasetAdapter must be followed in both classes. It declares no counterpart to
// seal_live, and that helper is private to the other class.
class JsonlRecordAdapter final : public DatasetAdapter {
public:
    Status check_dataset(const Path& state_dir, const WorkspaceConfig& config) const override;
    Result<WorkspaceStatusArtifact> status(Session& session, const LoadedWorkspace& loaded,
                                           std::uint64_t threads) const override;
    // The threshold belongs to the shared virtual signature; dropping it here would break the
    // override even if this kind had no use for it.
    Result<WorkspaceCheckArtifact> check(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                         std::uint64_t phash_threshold) const override;
    Result<WorkspacePlanArtifact> plan(Session& session, const LoadedWorkspace& loaded) const override;
    // The message is required while the report is optional; nullopt and an empty report string are
    // different inputs.
    Result<WorkspaceSealArtifact> seal(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                       const std::string& message,
                                       const std::optional<std::string>& accept_report) const override;
    // As with images, an empty optional is a valid answer and must not be read as a failure.
    Result<std::optional<SelectorPair>> implicit_change(Session& session, const LoadedWorkspace& loaded) const override;
    Result<store::ChangeDeclaration> declare(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                             const std::string& intent, const std::string& task,
                                             const std::string& actor) const override;
    Result<store::DatasetChangeset> stage(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                          const std::string& change_id) const override;
    Result<WorkspaceStatusArtifact> changeset_status(Session& session, const LoadedWorkspace& loaded,
                                                     std::uint64_t threads, const SelectorPair& change) const override;
    Result<WorkspaceCheckArtifact> changeset_check(Session& session, const LoadedWorkspace& loaded,
                                                   std::uint64_t threads, std::uint64_t phash_threshold,
                                                   const SelectorPair& change) const override;
    Result<WorkspacePlanArtifact> changeset_plan(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                                 const SelectorPair& change) const override;
    Result<WorkspaceSealArtifact> changeset_seal(Session& session, const LoadedWorkspace& loaded, std::uint64_t threads,
                                                 const std::string& message,
                                                 const std::optional<std::string>& accept_report,
                                                 const SelectorPair& change) const override;
    // The two optionals are independent in the signature, so an implementation must cope with
    // either being absent alone.
    Result<WorkspaceSealArtifact> changeset_seal_detached(Session& session, const LoadedWorkspace& loaded,
                                                          const std::string& message,
                                                          const std::optional<std::string>& accept_report,
                                                          const SelectorPair& change,
                                                          const std::optional<Path>& source_receipt) const override;
    // Returns the id as a string by value, so it does not depend on the lifetime of the root
    // revision passed in.
    Result<std::string> root_dataset_id(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                        const store::DatasetRevision& root,
                                        std::vector<ProvenFile>& read) const override;
    Status check_accepted_review(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                 const store::DatasetRevision& revision, std::vector<ProvenFile>& read) const override;
    Status check_revision_state(const store::WorkspaceStore& store,
                                const store::DatasetRevision& revision) const override;
    Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                    const store::DatasetRevision& revision) const override;
    Result<MaterializeArtifact> materialize(Session& session, const LoadedWorkspace& loaded,
                                            const std::string& revision_id, const Path& output) const override;
};

}  // namespace vostrel_core::workspace
