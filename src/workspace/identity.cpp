#include "workspace/identity.hpp"

#include <initializer_list>
#include <unordered_set>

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

inline constexpr std::string_view kValidatedHistoryFile = "validated-history.json";
inline constexpr std::uint64_t kMaxValidatedHistoryBytes = 4096;

// A revision whose whole chain was proven under the descriptor with this
// digest; revisions are immutable objects, so the proof stands until the
// descriptor changes.
struct ValidatedHistory {
    std::uint8_t schema_version = 1;
    std::string descriptor_digest;
    std::string revision_id;
    // Revisions on its chain, itself and the root included.
    std::uint64_t revisions = 0;

    static constexpr std::string_view kJsonName = "ValidatedHistory";
    static constexpr auto json_fields() {
        using T = ValidatedHistory;
        return json::fields(json::field<&T::schema_version>("schema_version"),
                            json::field<&T::descriptor_digest>("descriptor_digest"),
                            json::field<&T::revision_id>("revision_id"), json::field<&T::revisions>("revisions"));
    }
};

std::optional<ValidatedHistory> load_validated_history(const store::WorkspaceStore& store,
                                                       const WorkspaceConfig& config) {
    auto history = load_hint_file<ValidatedHistory>(store, kValidatedHistoryFile, kMaxValidatedHistoryBytes);
    if (!history || history->schema_version != 1 || history->descriptor_digest != descriptor_digest(config) ||
        history->revisions == 0 || history->revisions > kMaxHistory)
        return std::nullopt;
    return std::move(history).value();
}

// Only a hint: a state directory that refuses it still gets its answers.
// The revisions it names are synced already, and its sync would wait for
// whatever else the disk still has to write (an edit of the dataset just
// saved), so it is left to the kernel.
void save_validated_history(const store::WorkspaceStore& store, const ValidatedHistory& history) {
    (void)save_hint_file(store, kValidatedHistoryFile, "workspace validated history", history, fs::Durability::unsynced)
        .ok();
}

Error history_too_long() { return make_error("revision history exceeds " + std::to_string(kMaxHistory) + " entries"); }

}  // namespace

Result<std::string> ImageFolderAdapter::root_dataset_id(const store::WorkspaceStore& store,
                                                        const WorkspaceConfig& config,
                                                        const store::DatasetRevision& root) const {
    const std::string& inventory = store::inventory_id(root);
    TRY(snapshot::load_stored_inventory(store, inventory));
    return dataset_id(config.adapter, inventory);
}

// An ImageFolder review binds nothing a later command must prove again.
Status ImageFolderAdapter::check_accepted_review(const store::WorkspaceStore&, const WorkspaceConfig&,
                                                 const store::DatasetRevision&) const {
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

// Walks from revision to its root checking every revision on the way, or
// to `known`, whose chain was already proven. Returns the chain's length.
Result<std::uint64_t> walk_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision, const ValidatedHistory* known) {
    const DatasetAdapter& adapter = adapter_for(config);
    std::unordered_set<std::string> seen;
    std::uint64_t walked = 0;  // revisions checked before `current`
    store::DatasetRevision current = revision;
    while (true) {
        if (known && current.revision_id == known->revision_id) {
            // The full walk would fail once it loaded the parent at depth kMaxHistory.
            if (walked + known->revisions > kMaxHistory) return history_too_long();
            return walked + known->revisions;
        }
        if (current.adapter != config.adapter) return make_error("revision adapter does not match workspace adapter");
        if (current.accepted_report_id) TRY(adapter.check_accepted_review(store, config, current));
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        if (!current.parent) {
            std::string computed = TRY(adapter.root_dataset_id(store, config, current));
            if (computed != config.dataset_id) return make_error("dataset_id does not match the root revision");
            return walked + 1;
        }
        current = TRY(store.load_revision(*current.parent));
        if (++walked == kMaxHistory) return history_too_long();
    }
}

}  // namespace

Status validate_workspace_identity(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                   const store::DatasetRevision& revision) {
    TRY(walk_history(store, config, revision, nullptr));
    return {};
}

Status validate_workspace_history(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const store::DatasetRevision& revision) {
    std::optional<ValidatedHistory> known = load_validated_history(store, config);
    if (known && known->revision_id == revision.revision_id) return {};
    const std::uint64_t revisions = TRY(walk_history(store, config, revision, known ? &*known : nullptr));
    save_validated_history(store, ValidatedHistory{1, descriptor_digest(config), revision.revision_id, revisions});
    return {};
}

Result<store::DatasetRevision> load_validated_head(const store::WorkspaceStore& store, const WorkspaceConfig& config) {
    store::WorkspaceRefs refs = TRY(store.load_refs());
    store::DatasetRevision head = TRY(store.load_revision(refs.head));
    TRY(validate_workspace_history(store, config, head));
    return head;
}

}  // namespace vostrel_core::workspace
