#include "workspace/hint_file.hpp"

namespace vostrel_core::workspace {
namespace {

std::vector<store::ObjectFile> object_files(std::span<const ProvenFile> files) {
    std::vector<store::ObjectFile> out;
    out.reserve(files.size());
    for (const ProvenFile& file : files) out.push_back({file.kind, file.id});
    return out;
}

}  // namespace

ProvenFile object_read(const store::ObjectKind& kind, std::string_view identity) {
    ProvenFile file;
    file.kind = std::string(kind.directory);
    file.id = std::string(identity);
    return file;
}

void add_record_state_files(std::vector<ProvenFile>& files, const records::JsonlRecordState& state) {
    files.push_back(object_read(store::kRecordStates, state.record_state_id));
    for (const std::string& page : state.page_ids) files.push_back(object_read(store::kRecordPages, page));
}

bool fingerprint_files(const store::WorkspaceStore& store, std::span<ProvenFile> files) {
    const auto now = store.object_fingerprints(object_files(files));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!now[i]) return false;
        files[i].device = now[i]->device;
        files[i].inode = now[i]->inode;
        files[i].size = now[i]->size;
        files[i].mtime_ns = now[i]->mtime_ns;
        files[i].ctime_ns = now[i]->ctime_ns;
    }
    return true;
}

std::vector<bool> unchanged_files(const store::WorkspaceStore& store, std::span<const ProvenFile> files,
                                  std::int64_t recorded_ns) {
    const auto now = store.object_fingerprints(object_files(files));
    std::vector<bool> out(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::FileFingerprint proven = files[i].fingerprint();
        out[i] = now[i] == proven && !proven.racily_clean(recorded_ns);
    }
    return out;
}

}  // namespace vostrel_core::workspace
