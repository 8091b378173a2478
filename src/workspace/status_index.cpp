#include "workspace/status_index.hpp"

#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "workspace/hint_file.hpp"

namespace vostrel_core::workspace {

std::string descriptor_digest(const WorkspaceConfig& config) { return blake3::hash_hex(config.to_json()); }

std::optional<StatusIndex> load_status_index(const store::WorkspaceStore& store) {
    auto index = load_hint_file<StatusIndex>(store, kStatusIndexFile, kMaxStatusIndexBytes);
    if (!index || index->schema_version != 1) return std::nullopt;
    return index;
}

std::optional<StatusIndex> status_index_entry(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                              std::string_view head_revision_id, const fs::FileFingerprint& live) {
    std::optional<StatusIndex> index = load_status_index(store);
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
    return before && !before->racily_clean(since_ns) && live_dataset_fingerprint(dataset) == before;
}

void index_clean_live_file(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                           std::string_view head_revision_id, std::string_view record_state_id, std::uint64_t findings,
                           const std::optional<fs::FileFingerprint>& before, std::int64_t since_ns) {
    if (!live_dataset_unchanged(*config.dataset_path, before, since_ns)) return;
    StatusIndex index;
    index.descriptor_digest = descriptor_digest(config);
    index.head_revision_id = std::string(head_revision_id);
    index.record_state_id = std::string(record_state_id);
    index.findings = findings;
    index.device = before->device;
    index.inode = before->inode;
    index.size = before->size;
    index.mtime_ns = before->mtime_ns;
    index.ctime_ns = before->ctime_ns;
    index.recorded_ns = since_ns;
    (void)save_status_index(store, index).ok();
}

std::optional<IndexedHead> indexed_clean_head(const store::WorkspaceStore& store, const WorkspaceConfig& config) {
    auto refs = store.load_refs();
    std::optional<fs::FileFingerprint> live = live_dataset_fingerprint(*config.dataset_path);
    if (!refs || !live) return std::nullopt;
    std::optional<StatusIndex> entry = status_index_entry(store, config, refs->head, *live);
    if (!entry) return std::nullopt;
    auto head = store.load_revision(refs->head);
    if (!head || head->adapter != config.adapter || store::state_id(*head) != entry->record_state_id)
        return std::nullopt;
    return IndexedHead{std::move(head).value(), std::move(*entry)};
}

Status save_status_index(const store::WorkspaceStore& store, const StatusIndex& index) {
    return save_hint_file(store, kStatusIndexFile, "workspace status index", index);
}

}  // namespace vostrel_core::workspace
