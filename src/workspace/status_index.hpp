// The status index of a keyed JSONL workspace: the stat fingerprint of the
// live dataset beside the record state its bytes were proven to have, and
// the fingerprints of HEAD's record state and page files as they were when
// that state was loaded. `status` and `changeset-begin` answer from it while
// none of these changed (HEAD's history is proven as for every command);
// every command that seals or exports still proves the content by hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/json/record.hpp"
#include "records/state.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/hint_file.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

inline constexpr std::string_view kStatusIndexFile = "status-index.json";
// Room for the fingerprints of the pages of the largest record state.
inline constexpr std::uint64_t kMaxStatusIndexBytes = 64 * store::kKiB;

struct StatusIndex {
    std::uint8_t schema_version = 3;
    // BLAKE3 of the descriptor as written: any edit of it invalidates the index.
    std::string descriptor_digest;
    std::string head_revision_id;
    std::string record_state_id;
    std::uint64_t findings = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    // The clock before the live file's fingerprinted bytes were read.
    std::int64_t recorded_ns = 0;
    // HEAD's record state file, then its page files, and the clock before
    // their bytes were proven.
    std::vector<ProvenFile> baseline;
    std::int64_t baseline_recorded_ns = 0;

    fs::FileFingerprint fingerprint() const { return {device, inode, size, mtime_ns, ctime_ns}; }

    static constexpr std::string_view kJsonName = "StatusIndex";
    static constexpr auto json_fields() {
        using T = StatusIndex;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::descriptor_digest>("descriptor_digest"),
            json::field<&T::head_revision_id>("head_revision_id"), json::field<&T::record_state_id>("record_state_id"),
            json::field<&T::findings>("findings"), json::field<&T::device>("device"), json::field<&T::inode>("inode"),
            json::field<&T::size>("size"), json::field<&T::mtime_ns>("mtime_ns"), json::field<&T::ctime_ns>("ctime_ns"),
            json::field<&T::recorded_ns>("recorded_ns"), json::field<&T::baseline>("baseline"),
            json::field<&T::baseline_recorded_ns>("baseline_recorded_ns"));
    }
};

std::string descriptor_digest(const WorkspaceConfig& config);

// The index as saved; nullopt when there is none or it cannot be read, for
// it is only a hint.
std::optional<StatusIndex> load_status_index(const store::WorkspaceStore& store);

// The index entry for HEAD whose live file has the fingerprint: the record
// state it was proven to have, unless the file is racily clean or anything
// in the key differs.
std::optional<StatusIndex> status_index_entry(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                              std::string_view head_revision_id, const fs::FileFingerprint& live);

// The fingerprint of the live JSONL dataset now; nullopt when it cannot be
// taken (the command's own checks report why).
std::optional<fs::FileFingerprint> live_dataset_fingerprint(const Path& dataset);

// True when the live file still has the fingerprint taken before its bytes
// were read (the clock then was since_ns) and that fingerprint is not racily
// clean: the bytes read are the bytes there now.
bool live_dataset_unchanged(const Path& dataset, const std::optional<fs::FileFingerprint>& before,
                            std::int64_t since_ns);

// Indexes HEAD's record state, loaded and proven after since_ns (or, with
// `written`, the proof of its files as this command wrote them), for a live
// file proven after since_ns to hold it, when the file kept its fingerprint
// meanwhile. Only a hint: a state directory that refuses it still gets its
// answers, more slowly.
void index_clean_live_file(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                           std::string_view head_revision_id, const records::JsonlRecordState& head_state,
                           const std::optional<fs::FileFingerprint>& before, std::int64_t since_ns,
                           const std::optional<store::WorkspaceStore::WrittenProof>& written = std::nullopt);

// HEAD, proven as the session proves it, with the record state the live
// file, unchanged by its fingerprint, was proven to hold; nullopt when the
// index does not answer (the caller then does the full work). HEAD's record
// state is loaded, and indexed again, unless its files are unchanged since
// the index was written. The errors are those the full work meets first.
struct IndexedHead {
    store::DatasetRevision revision;
    StatusIndex entry;
};
Result<std::optional<IndexedHead>> indexed_clean_head(Session& session);

// Replaces the index atomically; the caller may ignore a failure (a
// read-only state directory keeps answering, only more slowly).
Status save_status_index(const store::WorkspaceStore& store, const StatusIndex& index);

}  // namespace vostrel_core::workspace
