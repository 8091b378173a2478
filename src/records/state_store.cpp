#include "records/state_store.hpp"

#include <algorithm>
#include <optional>

#include "platform/worker_pool.hpp"
#include "records/state_cache.hpp"

namespace vostrel_core::records {
namespace {

// The fingerprints of the state's page files, in page order; nullopt when
// one is missing or no regular file.
std::optional<std::vector<fs::FileFingerprint>> page_fingerprints(const store::WorkspaceStore& store,
                                                                  const JsonlRecordState& state) {
    std::vector<fs::FileFingerprint> out;
    out.reserve(state.page_ids.size());
    for (const auto& page_id : state.page_ids) {
        auto fingerprint = store.object_fingerprint(store::kRecordPages, page_id);
        if (!fingerprint) return std::nullopt;
        out.push_back(*fingerprint);
    }
    return out;
}

// Best effort: the binary form is a hint, and a store it cannot be written
// to still works from the pages. The page files' fingerprints were taken
// after the clock recorded_ns, itself taken before their bytes were proven.
void save_binary_form(const store::WorkspaceStore& store, const JsonlRecordStateBundle& bundle,
                      std::span<const fs::FileFingerprint> files, std::int64_t recorded_ns) {
    if (bundle.pages().empty()) return;
    auto bytes = encode_state_cache(bundle, files, recorded_ns);
    if (bytes) (void)store.save_cache_file(store::kRecordStateCache, bundle.state().record_state_id, *bytes);
}

// The pages from the binary form, when it holds exactly this state and the
// page files are the ones it was made from.
std::optional<JsonlRecordStateBundle> load_binary_form(const store::WorkspaceStore& store,
                                                       const JsonlRecordState& state) {
    if (state.page_ids.empty()) return std::nullopt;
    auto files = page_fingerprints(store, state);
    if (!files) return std::nullopt;
    auto bytes = store.load_cache_file(store::kRecordStateCache, state.record_state_id);
    if (!bytes) return std::nullopt;
    auto pages = decode_state_cache(*bytes, state, *files);
    if (!pages) return std::nullopt;
    auto bundle = JsonlRecordStateBundle::create(state, std::move(*pages));
    if (!bundle) return std::nullopt;
    return std::move(bundle).value();
}

}  // namespace

Result<PublishedRecordState> publish_record_state_files(const store::WorkspaceStore& store,
                                                        const JsonlRecordStateBundle& bundle) {
    // Pages are written and synced side by side, each holding its whole text
    // while it is written (a state has a few pages); the state follows them all.
    const std::size_t page_writers = std::min<std::size_t>(worker_pool::core_count(), 8);
    const auto& pages = bundle.pages();
    const JsonlRecordState& state = bundle.state();
    std::vector<std::string> texts = TRY(worker_pool::try_parallel_map<std::string>(
        page_writers, pages.size(),
        [&](std::size_t i) -> Result<std::string> {
            std::string bytes = TRY(pages[i].to_json());
            TRY(store.publish_object(store::kRecordPages, pages[i].page_id, bytes));
            return bytes;
        },
        "cannot start record page writers"));
    texts.insert(texts.begin(), TRY(state.to_json()));
    TRY(store.publish_object(store::kRecordStates, state.record_state_id, texts.front()));
    return PublishedRecordState{state.record_state_id, std::move(texts)};
}

std::optional<store::WorkspaceStore::WrittenProof> prove_record_state(const store::WorkspaceStore& store,
                                                                      const JsonlRecordStateBundle& bundle,
                                                                      const PublishedRecordState& published) {
    // Proven by what was written, not by whatever the files hold by the time
    // the fingerprints are taken.
    const JsonlRecordState& state = bundle.state();
    std::vector<store::ObjectFile> files{{store::kRecordStates.directory, state.record_state_id}};
    for (const auto& page_id : state.page_ids) files.push_back({store::kRecordPages.directory, page_id});
    const std::vector<std::string_view> bytes(published.files.begin(), published.files.end());
    auto proof = store.prove_written(files, bytes);
    if (proof) save_binary_form(store, bundle, std::span(proof->files).subspan(1), proof->recorded_ns);
    return proof;
}

Result<std::string> publish_record_state(const store::WorkspaceStore& store, const JsonlRecordStateBundle& bundle) {
    PublishedRecordState published = TRY(publish_record_state_files(store, bundle));
    (void)prove_record_state(store, bundle, published);
    return published.id;
}

Result<JsonlRecordStateBundle> load_record_state(const store::WorkspaceStore& store, std::string_view identity) {
    JsonlRecordState state = TRY(store.load_object<JsonlRecordState>(
        store::kRecordStates, identity, [](std::string_view text) { return JsonlRecordState::from_json(text); },
        [](const JsonlRecordState& s) -> std::string_view { return s.record_state_id; },
        "record state identity does not match its filename"));
    if (auto bundle = load_binary_form(store, state)) return std::move(*bundle);
    // Before the pages are read: their fingerprints, taken after, vouch for them from then on.
    const std::int64_t since_ns = fs::realtime_ns();
    std::vector<JsonlRecordPage> pages;
    for (const auto& page_id : state.page_ids)
        pages.push_back(TRY(store.load_object<JsonlRecordPage>(
            store::kRecordPages, page_id, [](std::string_view text) { return JsonlRecordPage::from_json(text); },
            [](const JsonlRecordPage& p) -> std::string_view { return p.page_id; },
            "record page identity does not match its filename")));
    JsonlRecordStateBundle bundle = TRY(JsonlRecordStateBundle::create(std::move(state), std::move(pages)));
    if (auto files = page_fingerprints(store, bundle.state())) save_binary_form(store, bundle, *files, since_ns);
    return bundle;
}

}  // namespace vostrel_core::records
