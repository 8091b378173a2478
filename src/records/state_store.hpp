// Record states and their pages in the workspace store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::records {

// A state published, not yet proven: its identity and the bytes of its
// files, the root's first and then the pages' in order.
struct PublishedRecordState {
    std::string id;
    std::vector<std::string> files;
};

// Publishes every page in page order, then the root.
Result<PublishedRecordState> publish_record_state_files(const store::WorkspaceStore& store,
                                                        const JsonlRecordStateBundle& bundle);

// Proves the files of a state this command published as written (the
// later, the shorter the wait for the file system's clock) and then writes
// the binary form of the state with their fingerprints, best effort. The
// proof, of the root's file first, then the pages'; nullopt when it fails.
std::optional<store::WorkspaceStore::WrittenProof> prove_record_state(const store::WorkspaceStore& store,
                                                                      const JsonlRecordStateBundle& bundle,
                                                                      const PublishedRecordState& published);

// Both at once; returns the state's identity.
Result<std::string> publish_record_state(const store::WorkspaceStore& store, const JsonlRecordStateBundle& bundle);

// Loads the root and its pages, each verified against the name it was
// loaded under. The pages come from the binary form when it holds this very
// state and their files are those it was made from; otherwise from the
// pages, and the binary form is written again, best effort.
Result<JsonlRecordStateBundle> load_record_state(const store::WorkspaceStore& store, std::string_view identity);

}  // namespace vostrel_core::records
