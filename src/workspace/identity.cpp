#include "workspace/identity.hpp"

#include <initializer_list>
#include <unordered_set>

#include "platform/binary_form.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/record.hpp"
#include "snapshot/inventory_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/hint_file.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

std::string nul_joined_id(std::initializer_list<std::string_view> parts) {
    blake3::Hasher hasher;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) hasher.update(std::string_view("\0", 1));
        hasher.update(part);
        first = false;
    }
    return core::format_content_id("ds", hasher.finalize());
}

// The proof of HEAD's history: a private binary file under a checksum,
// fingerprints and no more, so that reading it costs little beside the
// fingerprints it asks to compare. Replaces the JSON form of earlier builds.
inline constexpr std::string_view kHistoryProofFile = "history-proof.bin";
inline constexpr std::string_view kLegacyHistoryFile = "validated-history.json";
inline constexpr std::string_view kHistoryProofMagic = "vostrel-history-proof-v1\n";
// Room for the longest history: a few hundred bytes a revision.
inline constexpr std::uint64_t kMaxHistoryProofBytes = 64 * store::kMiB;

// One revision of a proven history and how many of the history's files its
// checks read, its own file first.
struct ProvenRevision {
    std::string revision_id;
    std::uint64_t files = 0;
};

// A history proven under the descriptor with this digest, newest revision
// first and the root last, with every object file its walk read, in the
// order of the revisions. While the files of a revision and of every
// revision below it keep their fingerprints, its history stands as proven.
struct ValidatedHistory {
    std::string descriptor_digest;
    // The clock before the newest of these files were read.
    std::int64_t recorded_ns = 0;
    std::vector<ProvenRevision> chain;
    std::vector<ProvenFile> files;
};

// Layout of the payload: text descriptor digest, u64 clock, u64 revision
// count, per revision its text identity and u64 file count, then u64 file
// count and per file its text kind, text identity and 5 x u64 fingerprint.
std::string encode_history(const ValidatedHistory& history) {
    using namespace binary_form;
    std::string payload;
    payload.reserve(64 + history.chain.size() * 96 + history.files.size() * 128);
    put_text(payload, history.descriptor_digest);
    put_u64(payload, static_cast<std::uint64_t>(history.recorded_ns));
    put_u64(payload, history.chain.size());
    for (const ProvenRevision& revision : history.chain) {
        put_text(payload, revision.revision_id);
        put_u64(payload, revision.files);
    }
    put_u64(payload, history.files.size());
    for (const ProvenFile& file : history.files) {
        put_text(payload, file.kind);
        put_text(payload, file.id);
        put_fingerprint(payload, file.fingerprint());
    }
    return seal(kHistoryProofMagic, payload);
}

std::optional<ValidatedHistory> decode_history(std::string_view bytes) {
    const std::optional<std::string_view> payload = binary_form::open(bytes, kHistoryProofMagic);
    if (!payload) return std::nullopt;
    binary_form::Cursor in(*payload);
    ValidatedHistory history;
    auto digest = in.text();
    auto recorded = in.u64();
    auto revisions = in.u64();
    if (!digest || !recorded || !revisions || *revisions > kMaxHistory) return std::nullopt;
    history.descriptor_digest = std::string(*digest);
    history.recorded_ns = static_cast<std::int64_t>(*recorded);
    history.chain.resize(*revisions);
    for (ProvenRevision& revision : history.chain) {
        auto id = in.text();
        auto files = in.u64();
        if (!id || !files) return std::nullopt;
        revision = {std::string(*id), *files};
    }
    auto files = in.u64();
    if (!files || *files > payload->size()) return std::nullopt;
    history.files.resize(*files);
    for (ProvenFile& file : history.files) {
        auto kind = in.text();
        auto id = in.text();
        auto fingerprint = in.fingerprint();
        if (!kind || !id || !fingerprint) return std::nullopt;
        file.kind = std::string(*kind);
        file.id = std::string(*id);
        file.set(*fingerprint);
    }
    if (!in.done()) return std::nullopt;
    return history;
}

// Each revision's files are its own file and then what its checks read.
bool well_formed(const ValidatedHistory& history) {
    std::uint64_t next = 0;
    for (const ProvenRevision& revision : history.chain) {
        if (revision.files == 0 || revision.files > history.files.size() - next ||
            !history.files[next].names(store::kRevisions, revision.revision_id))
            return false;
        next += revision.files;
    }
    return next == history.files.size();
}

std::optional<ValidatedHistory> load_validated_history(const store::WorkspaceStore& store,
                                                       const WorkspaceConfig& config) {
    auto bytes = load_hint_bytes(store, kHistoryProofFile, kMaxHistoryProofBytes);
    if (!bytes) return std::nullopt;
    std::optional<ValidatedHistory> history = decode_history(*bytes);
    if (!history || history->descriptor_digest != descriptor_digest(config) || history->chain.empty() ||
        !well_formed(*history))
        return std::nullopt;
    return history;
}

// The first position of the chain from which every file is unchanged: the
// history of the revision there still stands. The chain's size when none.
std::size_t proven_from(const store::WorkspaceStore& store, const ValidatedHistory& history) {
    const std::vector<bool> unchanged = unchanged_files(store, history.files, history.recorded_ns);
    std::size_t end = history.files.size();
    for (std::size_t i = history.chain.size(); i-- > 0;) {
        const std::size_t begin = end - history.chain[i].files;
        for (std::size_t f = begin; f < end; ++f)
            if (!unchanged[f]) return i + 1;
        end = begin;
    }
    return 0;
}

Error history_too_long() { return make_error("revision history exceeds " + std::to_string(kMaxHistory) + " entries"); }

}  // namespace

Result<std::string> ImageFolderAdapter::root_dataset_id(const store::WorkspaceStore& store,
                                                        const WorkspaceConfig& config,
                                                        const store::DatasetRevision& root,
                                                        std::vector<ProvenFile>& read) const {
    const std::string& inventory = store::inventory_id(root);
    TRY(snapshot::load_stored_inventory(store, inventory));
    read.push_back(object_read(store::kInventories, inventory));
    return dataset_id(config.adapter, inventory);
}

// An ImageFolder review binds nothing a later command must prove again.
Status ImageFolderAdapter::check_accepted_review(const store::WorkspaceStore&, const WorkspaceConfig&,
                                                 const store::DatasetRevision&, std::vector<ProvenFile>&) const {
    return {};
}

std::string dataset_id(std::string_view adapter, std::string_view baseline) {
    return nul_joined_id({"vostrel-dataset-v1", adapter, baseline});
}

std::string record_dataset_id(std::string_view id_field, std::string_view state) {
    return nul_joined_id({"vostrel-record-dataset-v1", kJsonlAdapter, id_field, state});
}

std::string record_dataset_id_with_policy(std::string_view id_field, std::string_view state, std::string_view policy) {
    return nul_joined_id({"vostrel-record-dataset-v2", kJsonlAdapter, id_field, state, policy});
}

namespace {

// A walked history: the chain from the revision walked and every object file
// read on the way, each revision's own file first. The first `read` files
// were read by this walk; the rest come from the proof it stopped at, with
// the fingerprints they were proven with.
struct WalkedHistory {
    std::vector<ProvenRevision> chain;
    std::vector<ProvenFile> files;
    std::size_t read = 0;
};

// Walks from revision to its root checking every revision on the way, or to
// the revision at `proven` of `known`, whose history still stands.
Result<WalkedHistory> walk_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision, const ValidatedHistory* known,
                                   std::size_t proven) {
    const DatasetAdapter& adapter = adapter_for(config);
    std::unordered_set<std::string> seen;
    WalkedHistory walked;
    std::uint64_t depth = 0;  // revisions checked before `current`
    // The proven history takes over at its newest revision, whose file is
    // then not read again.
    auto proven_here = [&](std::string_view id) {
        return known && proven < known->chain.size() && id == known->chain[proven].revision_id;
    };
    auto take_over = [&]() -> Result<WalkedHistory> {
        // The full walk would fail once it loaded the parent at depth kMaxHistory.
        if (depth + (known->chain.size() - proven) > kMaxHistory) return history_too_long();
        walked.read = walked.files.size();
        std::size_t first = 0;
        for (std::size_t i = 0; i < proven; ++i) first += known->chain[i].files;
        walked.chain.insert(walked.chain.end(), known->chain.begin() + proven, known->chain.end());
        walked.files.insert(walked.files.end(), known->files.begin() + first, known->files.end());
        return std::move(walked);
    };
    if (proven_here(revision.revision_id)) return take_over();
    store::DatasetRevision current = revision;
    while (true) {
        const std::size_t first = walked.files.size();
        walked.files.push_back(object_read(store::kRevisions, current.revision_id));
        if (current.adapter != config.adapter) return make_error("revision adapter does not match workspace adapter");
        if (current.accepted_report_id) TRY(adapter.check_accepted_review(store, config, current, walked.files));
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        if (!current.parent) {
            std::string computed = TRY(adapter.root_dataset_id(store, config, current, walked.files));
            if (computed != config.dataset_id) return make_error("dataset_id does not match the root revision");
            walked.chain.push_back({current.revision_id, walked.files.size() - first});
            walked.read = walked.files.size();
            return walked;
        }
        walked.chain.push_back({current.revision_id, walked.files.size() - first});
        if (proven_here(*current.parent)) {
            ++depth;
            return take_over();
        }
        current = TRY(store.load_revision(*current.parent));
        if (++depth == kMaxHistory) return history_too_long();
    }
}

// Only a hint: a state directory that refuses it still gets its answers.
// The files it names are synced already, and its sync would wait for
// whatever else the disk still has to write (an edit of the dataset just
// saved), so it is left to the kernel.
void save_validated_history(const store::WorkspaceStore& store, const WorkspaceConfig& config, WalkedHistory walked,
                            std::int64_t since_ns) {
    if (!fingerprint_files(store, std::span(walked.files.data(), walked.read))) return;
    ValidatedHistory history{descriptor_digest(config), since_ns, std::move(walked.chain), std::move(walked.files)};
    if (save_hint_bytes(store, kHistoryProofFile, "workspace history proof", encode_history(history),
                        fs::Durability::unsynced)
            .ok())
        (void)store.directory().unlink(kLegacyHistoryFile).ok();
}

}  // namespace

Status validate_workspace_identity(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision) {
    TRY(walk_history(store, config, revision, nullptr, 0));
    return {};
}

Status validate_workspace_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const store::DatasetRevision& revision, std::int64_t since_ns) {
    std::optional<ValidatedHistory> known = load_validated_history(store, config);
    const std::size_t proven = known ? proven_from(store, *known) : 0;
    if (known && proven == 0 && known->chain.front().revision_id == revision.revision_id) return {};
    WalkedHistory walked = TRY(walk_history(store, config, revision, known ? &*known : nullptr, proven));
    save_validated_history(store, config, std::move(walked), since_ns);
    return {};
}

void record_written_root(const store::WorkspaceStore& store, const WorkspaceConfig& config, std::string_view root_id,
                         std::vector<ProvenFile> files, std::int64_t recorded_ns) {
    if (files.empty() || !files.front().names(store::kRevisions, root_id)) return;
    WalkedHistory walked;
    walked.chain.push_back({std::string(root_id), files.size()});
    walked.files = std::move(files);
    walked.read = 0;  // all of them proven already
    save_validated_history(store, config, std::move(walked), recorded_ns);
}

Result<store::DatasetRevision> load_validated_head(const store::WorkspaceStore& store, const WorkspaceConfig& config) {
    // Before HEAD's own file is read: what the proof reads after it is what it vouches for.
    const std::int64_t since_ns = fs::realtime_ns();
    store::WorkspaceRefs refs = TRY(store.load_refs());
    store::DatasetRevision head = TRY(store.load_revision(refs.head));
    TRY(validate_workspace_history(store, config, head, since_ns));
    return head;
}

}  // namespace vostrel_core::workspace
