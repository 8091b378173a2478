/*
 * Keeps a saved shortcut for a clean JSONL workspace: if the live file's fingerprint, HEAD and the
 * descriptor still match the entry, the record state is known without reading the dataset.
 * indexed_clean_head consults the entry and checks HEAD's own files, while index_clean_live_file
 * writes a new entry after a full proof. Clock readings are taken before the fingerprints and
 * bytes they vouch for, and that order must be kept. A missing or unusable entry is no error; it
 * yields nullopt.
 */
#include "workspace/status_index.hpp"

#include <algorithm>

#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"

namespace vostrel_core::workspace {
namespace {

// HEAD's record state file first, then nothing but page files.
bool well_formed_baseline(const StatusIndex& index) {
    // The empty test must come first: it guards front() and also keeps begin() + 1 below within
    // range.
    if (index.baseline.empty() || !index.baseline.front().names(store::kRecordStates, index.record_state_id))
        return false;
    return std::all_of(index.baseline.begin() + 1, index.baseline.end(),
                       [](const ProvenFile& file) { return file.kind == store::kRecordPages.directory; });
}

}  // namespace

std::string descriptor_digest(const WorkspaceConfig& config) { return blake3::hash_hex(config.to_json()); }

std::optional<StatusIndex> load_status_index(const store::WorkspaceStore& store) {
    auto index = load_hint_file<StatusIndex>(store, kStatusIndexFile, kMaxStatusIndexBytes);
    // An entry with another schema version or a misshapen baseline is treated as if there were
    // none, so the caller does the full work.
    if (!index || index->schema_version != 3 || !well_formed_baseline(*index)) return std::nullopt;
    return index;
}

std::optional<StatusIndex> status_index_entry(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                              std::string_view head_revision_id, const fs::FileFingerprint& live) {
    std::optional<StatusIndex> index = load_status_index(store);
    // One mismatch is enough to drop the entry. The descriptor digest comes last, so it is
    // computed only when the cheaper comparisons have passed.
    if (!index || index->head_revision_id != head_revision_id || index->fingerprint() != live ||
        live.racily_clean(index->recorded_ns) || index->descriptor_digest != descriptor_digest(config))
        return std::nullopt;
    return index;
}

std::optional<fs::FileFingerprint> live_dataset_fingerprint(const Path& dataset) {
    auto st = fs::stat(dataset);
    if (!st) return std::nullopt;
    return fs::FileFingerprint::of(*st);
}

bool live_dataset_unchanged(const Path& dataset, const std::optional<fs::FileFingerprint>& before,
                            std::int64_t since_ns) {
    // If the file can no longer be fingerprinted, the fresh value is nullopt, which differs from a
    // set before, and the answer is false.
    return before && !before->racily_clean(since_ns) && live_dataset_fingerprint(dataset) == before;
}

void index_clean_live_file(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                           std::string_view head_revision_id, const records::JsonlRecordState& head_state,
                           const std::optional<fs::FileFingerprint>& before, std::int64_t since_ns,
                           const std::optional<store::WorkspaceStore::WrittenProof>& written) {
    // Past this line before is known to hold a value, which the dereferences below rely on.
    if (!live_dataset_unchanged(*config.dataset_path, before, since_ns)) return;
    StatusIndex index;
    index.descriptor_digest = descriptor_digest(config);
    index.head_revision_id = std::string(head_revision_id);
    index.record_state_id = head_state.record_state_id;
    index.findings = head_state.findings;
    index.device = before->device;
    index.inode = before->inode;
    index.size = before->size;
    index.mtime_ns = before->mtime_ns;
    index.ctime_ns = before->ctime_ns;
    // The time from before the read, not the time of saving: a later clock could hide a write that
    // happened in between.
    index.recorded_ns = since_ns;
    add_record_state_files(index.baseline, head_state);
    // Fingerprints are matched by position, so written must list its files in the order
    // add_record_state_files uses. Only the sizes are compared; with 3 files against 4, the files
    // are fingerprinted afresh instead.
    if (written && written->files.size() == index.baseline.size()) {
        for (std::size_t i = 0; i < index.baseline.size(); ++i) index.baseline[i].set(written->files[i]);
        index.baseline_recorded_ns = written->recorded_ns;
    } else {
        if (!fingerprint_files(store, index.baseline)) return;
        index.baseline_recorded_ns = since_ns;
    }
    (void)save_status_index(store, index).ok();
}

Result<std::optional<IndexedHead>> indexed_clean_head(Session& session) {
    const WorkspaceConfig& config = TRY(session.workspace(DatasetCheck::off))->config;
    const store::WorkspaceStore& store = *TRY(session.store());
    // Read before the fingerprint, because this value becomes the recorded time if the entry is
    // written again below.
    const std::int64_t since_ns = fs::realtime_ns();
    const std::optional<fs::FileFingerprint> live = live_dataset_fingerprint(*config.dataset_path);
    if (!live) return std::optional<IndexedHead>();
    const store::DatasetRevision& head = *TRY(session.head());
    std::optional<StatusIndex> entry = status_index_entry(store, config, head.revision_id, *live);
    // The revision id already matched; the state id must agree as well before the entry may speak
    // for HEAD.
    if (!entry || store::state_id(head) != entry->record_state_id) return std::optional<IndexedHead>();
    const std::vector<bool> unchanged = unchanged_files(store, entry->baseline, entry->baseline_recorded_ns);
    // One changed baseline file is enough to load the whole record state; a failure to load it is
    // returned as an error, not as nullopt.
    if (std::find(unchanged.begin(), unchanged.end(), false) != unchanged.end()) {
        // HEAD's state is proven by loading it; the live file still holds it.
        const RecordHead& loaded = *TRY(session.record_head());
        index_clean_live_file(store, config, head.revision_id, loaded.baseline.state(), live, since_ns);
    }
    // Returns the entry as it was read, even when a fresh one has just been saved.
    return std::optional<IndexedHead>(IndexedHead{head, std::move(*entry)});
}

Status save_status_index(const store::WorkspaceStore& store, const StatusIndex& index) {
    return save_hint_file(store, kStatusIndexFile, "workspace status index", index);
}

}  // namespace vostrel_core::workspace
