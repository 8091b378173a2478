#include "workspace/hint_file.hpp"

#include <algorithm>
#include <system_error>

#include "platform/worker_pool.hpp"

namespace vostrel_core::workspace {
namespace {

// Below this many files a second thread costs more than it saves.
constexpr std::size_t kFilesPerWorker = 512;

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
        files[i].set(*now[i]);
    }
    return true;
}

std::vector<bool> unchanged_files(const store::WorkspaceStore& store, std::span<const ProvenFile> files,
                                  std::int64_t recorded_ns) {
    const std::vector<store::ObjectFile> named = object_files(files);
    std::vector<char> same(files.size(), 0);
    auto compare = [&](std::size_t begin, std::size_t end) {
        const auto now = store.object_fingerprints(std::span(named).subspan(begin, end - begin));
        for (std::size_t i = begin; i < end; ++i) {
            const fs::FileFingerprint proven = files[i].fingerprint();
            same[i] = now[i - begin] == proven && !proven.racily_clean(recorded_ns);
        }
    };
    // A long history's files are compared on every core the process may use;
    // each answer depends on its own file only.
    const std::size_t chunks =
        std::min(worker_pool::core_count(), (files.size() + kFilesPerWorker - 1) / kFilesPerWorker);
    bool done = false;
    if (chunks > 1) {
        const std::size_t step = (files.size() + chunks - 1) / chunks;
        try {
            worker_pool::run_indexed(chunks, chunks, [&](std::size_t c) {
                compare(std::min(files.size(), c * step), std::min(files.size(), (c + 1) * step));
            });
            done = true;
        } catch (const std::system_error&) {
        }
    }
    if (!done) compare(0, files.size());
    return std::vector<bool>(same.begin(), same.end());
}

std::optional<std::string> load_hint_bytes(const store::WorkspaceStore& store, std::string_view name,
                                           std::uint64_t limit) {
    fs::LoadOptions options;
    options.final_link = fs::FinalLink::refuse;
    options.links = fs::LinkCount::single;
    auto bytes = fs::load_bounded(store.directory(), name, limit, options, {});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

Status save_hint_bytes(const store::WorkspaceStore& store, std::string_view name, std::string_view label,
                       std::string_view bytes, fs::Durability durability) {
    fs::WriteOptions options;
    options.mode = fs::FileMode::owner_only;
    options.durability = durability;
    return fs::save_bytes_at(store.directory(), std::string(name), store.root() / name, bytes, options,
                             fs::WriteMessages::for_label(label, options.commit));
}

}  // namespace vostrel_core::workspace
