// Staging: the live dataset captured as an immutable candidate and recorded
// as a changeset that answers a change declaration. HEAD never moves.
#pragma once

#include <cstdint>
#include <string>

#include <string_view>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "store/changeset.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// Publishes the live candidate, then the changeset, and returns it; the
// same content staged again gives the same changeset.
Result<store::DatasetChangeset> stage_changeset(Session& session, std::uint64_t threads, const std::string& change_id);

// The record-level summary of a JSONL change; all zero, without a diff,
// when the candidate has structural findings. "record changeset cannot be
// empty" when nothing differs, not even bytes.
Result<store::RecordChangesetSummary> record_changeset_summary(const records::JsonlRecordStateBundle& base,
                                                               const records::JsonlRecordStateBundle& candidate);

// The tracked file must still be a direct regular file (its own status,
// never a link's target); otherwise ConcurrentModificationError.
Status ensure_jsonl_dataset_is_direct_file(const Path& path);

// The record state of the live JSONL dataset (record cap 250000), with the
// direct-file guard before and after the inspection; the second form also
// enforces the inspection's source byte limit.
Result<records::BuiltJsonlRecordState> scan_live_record_state(const WorkspaceConfig& config);
Result<records::BuiltJsonlRecordState> scan_live_record_state_with_byte_limit(const WorkspaceConfig& config);

// Succeeds when the live file holds the staged candidate's bytes; otherwise
// UnstagedChangesError naming the action ("check", "plan", "seal", ...), or
// the refusal of indexing the changed file. The same bytes give the same
// record state, so a file that still holds them is hashed, not indexed.
// With `copy`, the bytes read are written there too, and `copied` tells
// whether the copy holds exactly them.
Status ensure_live_record_candidate(const WorkspaceConfig& config, const records::JsonlRecordState& candidate,
                                    std::string_view action, const fs::Fd* copy = nullptr, bool* copied = nullptr);

}  // namespace vostrel_core::workspace
