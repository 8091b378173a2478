/*
 * Compares the live dataset with HEAD and reports the result as a status artifact.
 * status_workspace checks the thread count, obtains the workspace and hands over to the configured
 * adapter. The image-folder adapter rescans under the baseline's schema and decides cleanliness by
 * content id; count_changed_files then only measures how much differs.
 */
#include "workspace/status.hpp"

#include <set>
#include <unordered_map>
#include <utility>

#include "snapshot/inventory_scan.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {
namespace {

// Counts keys missing from b or holding another value there, then keys found only in b, so
// swapping the arguments gives the same total. With a = {x:1, y:2} and b = {y:3, z:4}, x and y
// give 2 and z makes it 3.
template <class Map>
std::uint64_t count_differing_keys(const Map& a, const Map& b) {
    std::uint64_t count = 0;
    for (const auto& [path, value] : a) {
        auto other = b.find(path);
        if (other == b.end() || other->second != value) ++count;
    }
    for (const auto& [path, value] : b)
        if (!a.contains(path)) ++count;
    return count;
}

}  // namespace

std::uint64_t count_changed_files(const snapshot::DatasetInventory& base, const snapshot::DatasetInventory& live) {
    // Full file lists are compared only when both sides have this coverage; one side alone falls
    // through to media records and unsupported paths.
    if (base.coverage() == "all_files_v2" && live.coverage() == "all_files_v2") {
        using Files = std::unordered_map<std::string_view, std::pair<std::string_view, std::uint64_t>>;
        auto files_of = [](const snapshot::DatasetInventory& inventory) {
            // Keys and hashes are views into the inventory, which must outlive the map; both
            // inventories are held by the caller here.
            Files map;
            for (const auto& file : inventory.files()) map[file.relative_path] = {file.content_hash, file.size};
            return map;
        };
        // Paths are the keys, so a file moved unchanged counts as 2: its old path and its new one.
        return count_differing_keys(files_of(base), files_of(live));
    }
    using Media = std::unordered_map<std::string_view, std::string_view>;
    auto media_of = [](const snapshot::DatasetInventory& inventory) {
        Media map;
        for (const auto& record : inventory.records()) map[record.relative_path] = record.content_hash;
        return map;
    };
    std::uint64_t count = count_differing_keys(media_of(base), media_of(live));
    // Unsupported paths are compared by presence alone. A path that leaves the media records and
    // becomes unsupported counts twice, once in each comparison.
    std::set<std::string_view> base_unsupported(base.unsupported_paths().begin(), base.unsupported_paths().end());
    std::set<std::string_view> live_unsupported(live.unsupported_paths().begin(), live.unsupported_paths().end());
    for (std::string_view path : base_unsupported)
        if (!live_unsupported.contains(path)) ++count;
    for (std::string_view path : live_unsupported)
        if (!base_unsupported.contains(path)) ++count;
    return count;
}

Result<WorkspaceStatusArtifact> ImageFolderAdapter::status(Session& session, const LoadedWorkspace& loaded,
                                                           std::uint64_t threads) const {
    const ImageFolderHead& head = *TRY(session.image_folder_head());
    const std::uint8_t schema = head.baseline.schema_version();
    if (schema != 1 && schema != 2) return make_error("unsupported inventory schema " + std::to_string(schema));
    snapshot::DatasetInventory live =
        TRY(snapshot::scan_inventory_impl(dataset_path(loaded.config), threads, std::nullopt, schema));
    std::string head_id = TRY(head.baseline.content_id());
    std::string live_id = TRY(live.content_id());

    WorkspaceStatusArtifact status;
    status.adapter = loaded.config.adapter;
    // Decided by the ids, not by the count, so a difference the count cannot see still makes the
    // status dirty.
    status.clean = head_id == live_id;
    // The identity covers more than the count (findings, for one): a dirty
    // status never reports 0 changed files.
    status.changed_files = status.clean ? 0 : std::max<std::uint64_t>(1, count_changed_files(head.baseline, live));
    // Both ids are moved into the artifact, so the comparison above must come first.
    status.current_inventory_id = std::move(live_id);
    status.dataset_id = head.dataset_id;
    status.dataset_coverage = head.baseline.coverage();
    status.dataset_path = dataset_path(loaded.config);
    status.decision = status.clean ? "clean" : "review";
    status.head_inventory_id = std::move(head_id);
    status.head_revision_id = head.revision.revision_id;
    status.state_dir = loaded.state_dir_text;
    return status;
}

Result<WorkspaceStatusArtifact> status_workspace(Session& session, std::uint64_t threads) {
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).status(session, loaded, threads);
}

}  // namespace vostrel_core::workspace
