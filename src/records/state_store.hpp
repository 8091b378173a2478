// Record states and their pages in the workspace store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::records {

// A published state: its identity and, when its files could be proven as
// written, their fingerprints (the root's first, then the pages' in order).
struct PublishedRecordState {
    std::string id;
    std::optional<store::WorkspaceStore::WrittenProof> files;
};

// Publishes every page in page order, then the root. Its files are then
// proven as written and the binary form of the state is written with their
// fingerprints, best effort.
Result<PublishedRecordState> publish_proven_record_state(const store::WorkspaceStore& store,
                                                         const JsonlRecordStateBundle& bundle);

// The same, for the state's identity alone.
Result<std::string> publish_record_state(const store::WorkspaceStore& store, const JsonlRecordStateBundle& bundle);

// Loads the root and its pages, each verified against the name it was
// loaded under. The pages come from the binary form when it holds this very
// state and their files are those it was made from; otherwise from the
// pages, and the binary form is written again, best effort.
Result<JsonlRecordStateBundle> load_record_state(const store::WorkspaceStore& store, std::string_view identity);

}  // namespace vostrel_core::records
