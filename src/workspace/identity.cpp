#include "workspace/identity.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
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
// fingerprints and no more, read in place, so that reading it costs little
// beside the fingerprints it asks to compare. Replaces the JSON form of
// earlier builds.
inline constexpr std::string_view kHistoryProofFile = "history-proof.bin";
inline constexpr std::string_view kLegacyHistoryFile = "validated-history.json";
inline constexpr std::string_view kHistoryProofMagic = "vostrel-history-proof-v2\n";
// Room for the longest history: two or three packed files a revision.
inline constexpr std::uint64_t kMaxHistoryProofBytes = 64 * store::kMiB;

// A history proven under the descriptor with this digest: every object file
// its walk read, newest revision first and the root last, each revision's
// own file first and then what its checks read. While the files of a
// revision and of every revision below it keep their fingerprints, its
// history stands as proven.
//
// Layout of the payload: text descriptor digest, u64 clock before the newest
// of these files were read, then the packed files to the end.
class HistoryProof {
public:
    // Held in place: its files are read where the loaded bytes are.
    static std::unique_ptr<const HistoryProof> load(const store::WorkspaceStore& store, const WorkspaceConfig& config) {
        auto bytes = load_hint_bytes(store, kHistoryProofFile, kMaxHistoryProofBytes);
        if (!bytes) return nullptr;
        std::unique_ptr<HistoryProof> proof(new HistoryProof(std::move(*bytes)));
        const std::optional<std::string_view> payload = binary_form::open(proof->bytes_, kHistoryProofMagic);
        if (!payload) return nullptr;
        binary_form::Cursor in(*payload);
        auto digest = in.text();
        auto recorded = in.u64();
        if (!digest || !recorded || *digest != descriptor_digest(config)) return nullptr;
        proof->recorded_ns_ = static_cast<std::int64_t>(*recorded);
        const std::optional<PackedFiles> files = PackedFiles::of(in.rest());
        // Each revision's files begin with its own.
        if (!files || files->size() == 0 || files->kind(0).directory != store::kRevisions.directory) return nullptr;
        proof->files_ = *files;
        for (std::size_t i = 0; i < files->size(); ++i)
            if (files->kind(i).directory == store::kRevisions.directory) proof->revisions_.push_back(i);
        if (proof->revisions_.size() > kMaxHistory) return nullptr;
        return proof;
    }

    HistoryProof(const HistoryProof&) = delete;
    HistoryProof& operator=(const HistoryProof&) = delete;

    std::int64_t recorded_ns() const { return recorded_ns_; }
    const PackedFiles& files() const { return files_; }
    // The revisions, newest first: the position of each one's own file.
    const std::vector<std::size_t>& revisions() const { return revisions_; }
    bool names(std::size_t revision, std::string_view identity) const {
        return files_.names(revisions_[revision], store::kRevisions, identity);
    }

private:
    explicit HistoryProof(std::string bytes) : bytes_(std::move(bytes)) {}

    const std::string bytes_;
    std::int64_t recorded_ns_ = 0;
    PackedFiles files_;
    std::vector<std::size_t> revisions_;
};

// The first position of the chain from which every file is unchanged: the
// history of the revision there still stands. The chain's size when none.
std::size_t proven_from(const store::WorkspaceStore& store, const HistoryProof& proof) {
    const std::vector<bool> unchanged = unchanged_files(store, proof.files(), proof.recorded_ns());
    const auto changed = std::find(unchanged.rbegin(), unchanged.rend(), false);
    if (changed == unchanged.rend()) return 0;
    const std::size_t last = static_cast<std::size_t>(unchanged.rend() - changed) - 1;
    const std::vector<std::size_t>& revisions = proof.revisions();
    // The revision holding the last changed file, and the one below it.
    return static_cast<std::size_t>(std::upper_bound(revisions.begin(), revisions.end(), last) - revisions.begin());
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

// A walked history: every object file this walk read, each revision's own
// file first, then the files of the proof it stopped at, with the
// fingerprints they were proven with.
struct WalkedHistory {
    std::vector<ProvenFile> files;
    PackedFiles kept;
    std::size_t revisions = 0;  // walked, not kept
};

// Walks from revision to its root checking every revision on the way, or to
// the revision at `proven` of `known`, whose history still stands.
Result<WalkedHistory> walk_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision, const HistoryProof* known,
                                   std::size_t proven) {
    const DatasetAdapter& adapter = adapter_for(config);
    std::unordered_set<std::string> seen;
    WalkedHistory walked;
    std::uint64_t depth = 0;  // revisions checked before `current`
    // The proven history takes over at its newest revision, whose file is
    // then not read again.
    auto proven_here = [&](std::string_view id) {
        return known && proven < known->revisions().size() && known->names(proven, id);
    };
    auto take_over = [&]() -> Result<WalkedHistory> {
        // The full walk would fail once it loaded the parent at depth kMaxHistory.
        if (depth + (known->revisions().size() - proven) > kMaxHistory) return history_too_long();
        walked.kept = known->files().from(known->revisions()[proven]);
        return std::move(walked);
    };
    if (proven_here(revision.revision_id)) return take_over();
    store::DatasetRevision current = revision;
    while (true) {
        walked.files.push_back(object_read(store::kRevisions, current.revision_id));
        ++walked.revisions;
        if (current.adapter != config.adapter) return make_error("revision adapter does not match workspace adapter");
        if (current.accepted_report_id) TRY(adapter.check_accepted_review(store, config, current, walked.files));
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        if (!current.parent) {
            std::string computed = TRY(adapter.root_dataset_id(store, config, current, walked.files));
            if (computed != config.dataset_id) return make_error("dataset_id does not match the root revision");
            return walked;
        }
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
void save_history_proof(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                        std::span<const ProvenFile> files, const PackedFiles& kept, std::int64_t recorded_ns) {
    std::string payload;
    payload.reserve(128 + (files.size() + kept.size()) * PackedFiles::kFileBytes);
    binary_form::put_text(payload, descriptor_digest(config));
    binary_form::put_u64(payload, static_cast<std::uint64_t>(recorded_ns));
    for (const ProvenFile& file : files)
        if (!pack_file(payload, file)) return;
    payload.append(kept.bytes());
    if (save_hint_bytes(store, kHistoryProofFile, "workspace history proof",
                        binary_form::seal(kHistoryProofMagic, payload), fs::Durability::unsynced)
            .ok())
        (void)store.directory().unlink(kLegacyHistoryFile).ok();
}

// The files this walk read are fingerprinted now; since_ns is the clock
// before they were read.
void save_validated_history(const store::WorkspaceStore& store, const WorkspaceConfig& config, WalkedHistory walked,
                            std::int64_t since_ns) {
    if (!fingerprint_files(store, walked.files)) return;
    save_history_proof(store, config, walked.files, walked.kept, since_ns);
}

}  // namespace

Status validate_workspace_identity(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision) {
    TRY(walk_history(store, config, revision, nullptr, 0));
    return {};
}

Status validate_workspace_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const store::DatasetRevision& revision, std::int64_t since_ns) {
    const std::unique_ptr<const HistoryProof> known = HistoryProof::load(store, config);
    const std::size_t proven = known ? proven_from(store, *known) : 0;
    if (known && proven == 0 && known->names(0, revision.revision_id)) return {};
    WalkedHistory walked = TRY(walk_history(store, config, revision, known.get(), proven));
    save_validated_history(store, config, std::move(walked), since_ns);
    return {};
}

void record_written_root(const store::WorkspaceStore& store, const WorkspaceConfig& config, std::string_view root_id,
                         std::vector<ProvenFile> files, std::int64_t recorded_ns) {
    if (files.empty() || !files.front().names(store::kRevisions, root_id)) return;
    // All of them proven already.
    save_history_proof(store, config, files, PackedFiles(), recorded_ns);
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
