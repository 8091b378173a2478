// Dataset identities of a workspace, the proof that a revision belongs to
// it, and HEAD with the baseline it names.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "snapshot/inventory.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/hint_file.hpp"

namespace vostrel_core::workspace {

inline constexpr std::uint64_t kMaxHistory = 100000;

// "ds_" + BLAKE3 over NUL-joined texts (no length prefixes, no final NUL).
std::string dataset_id(std::string_view adapter, std::string_view baseline);
std::string record_dataset_id(std::string_view id_field, std::string_view state);
std::string record_dataset_id_with_policy(std::string_view id_field, std::string_view state, std::string_view policy);

// Walks from revision to its root checking every revision on the way, then
// recomputes the descriptor's dataset_id from the root. Writes nothing.
Status validate_workspace_identity(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision);

// The same proof and the same outcome, stopping at the newest revision whose
// history an earlier command proved for this very descriptor while every
// object file that proof read keeps its fingerprint ("history-proof.bin",
// only a hint), and recording what this proof read when it holds. since_ns
// is the clock before revision's own file was read.
Status validate_workspace_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const store::DatasetRevision& revision, std::int64_t since_ns);

// Records the history of the root this command has just written and proven
// as written at recorded_ns: its own file first, then what its checks read,
// in their order. The next proof then stands without a walk. Only a hint.
void record_written_root(const store::WorkspaceStore& store, const WorkspaceConfig& config, std::string_view root_id,
                         std::vector<ProvenFile> files, std::int64_t recorded_ns);

// The validated HEAD revision of the store.
Result<store::DatasetRevision> load_validated_head(const store::WorkspaceStore& store, const WorkspaceConfig& config);

// HEAD's revision and the baseline it names: the stored inventory for
// ImageFolder, the record state for keyed JSONL.
template <class Baseline>
struct DatasetHead {
    std::string dataset_id;
    store::DatasetRevision revision;
    Baseline baseline;
};

using ImageFolderHead = DatasetHead<snapshot::DatasetInventory>;
using RecordHead = DatasetHead<records::JsonlRecordStateBundle>;

}  // namespace vostrel_core::workspace
