// The export command body: picks the exact sealed bytes to export (the
// clean live dataset at HEAD or the stored content of a named revision),
// binds them to their identities and materializes the bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "store/workspace_store.hpp"
#include "training/materialize.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/history.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::training {

struct ExportRequest {
    Path output;
    std::optional<Path> recipe_file;
    std::optional<std::string> revision;
    bool detached = false;
    std::string seed;
    std::vector<std::string> splits;
    std::uint64_t max_shard_records = 0;
    std::uint64_t max_shard_bytes = 0;
};

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_revision(
    workspace::Session& session, const Path& output, const std::optional<Path>& recipe_file,
    const std::optional<std::string>& revision, std::string seed, const std::vector<std::string>& splits,
    std::uint64_t max_shard_records, std::uint64_t max_shard_bytes);

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_detached_revision(
    workspace::Session& session, const Path& output, const std::string& revision, std::string seed,
    const std::vector<std::string>& splits, std::uint64_t max_shard_records, std::uint64_t max_shard_bytes);

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_revision_internal(workspace::Session& session,
                                                                                     ExportRequest request);

// A keyed JSONL revision whose parent is the current HEAD, with its record state.
Result<workspace::ReachableRecordRevision> resolve_detached_record_revision(const store::WorkspaceStore& store,
                                                                            const workspace::WorkspaceConfig& config,
                                                                            const std::string& revision_id);

}  // namespace vostrel_core::training
