// Arms of the snapshot and inventory commands.
#include <cerrno>

#include "snapshot/inventory.hpp"
#include "snapshot/inventory_scan.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "main/arms/arms.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/manifest_diff.hpp"
#include "platform/json/record.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::main::arms {

// Creates snapshots and inventories, reads snapshot manifests and compares two of them. The
// creating arms run the library call first and then canonicalize the output path, so the envelope
// names the resolved location. The diff arm differs from the rest in returning its page as bare
// JSON without an envelope. The arms share no state in memory; a manifest passes from one command
// to the next by its path.
ArmResult run_snapshot(const Snapshot& command) {
    snapshot::SnapshotManifest manifest = TRY(snapshot::create_snapshot(command.root, command.output, command.threads));
    // Resolving comes after creation, so that the output is there to be resolved. A failure at
    // this point is reported as SNAPSHOT_ERROR even though create_snapshot itself succeeded.
    auto resolved = fs::canonicalize(command.output);
    if (!resolved.ok()) return run_error("SNAPSHOT_ERROR", Error::os(resolved.error().os_errno()));
    return snapshot_envelope("snapshot_created", manifest.schema_version(), manifest.snapshot_id(),
                             manifest.summary().to_value(), resolved->native());
}

ArmResult run_snapshot_info(const SnapshotInfo& command) {
    snapshot::SnapshotManifest manifest = TRY(snapshot::load_manifest(command.manifest));
    return snapshot_info_envelope("snapshot_info", manifest.schema_version(), manifest.snapshot_id(),
                                  manifest.summary().to_value());
}

ArmResult run_snapshot_diff(const SnapshotDiff& command) {
    // The page is tested before either manifest is loaded, so a bad request fails without reading
    // them. Testing limit < 1 before the cast means that a positive number is compared with
    // kMaxPageLimit; 1 and kMaxPageLimit itself are both accepted.
    if (command.offset < 0 || command.limit < 1 || static_cast<std::uint64_t>(command.limit) > snapshot::kMaxPageLimit)
        return run_error("INVALID_ARGUMENT", make_error("offset must be non-negative and limit must be between 1 and " +
                                                        std::to_string(snapshot::kMaxPageLimit)));
    snapshot::SnapshotManifest before = TRY(snapshot::load_manifest(command.before));
    snapshot::SnapshotManifest after = TRY(snapshot::load_manifest(command.after));
    // The full diff is computed on each call and only then cut to one page, so walking through the
    // pages repeats the whole comparison.
    snapshot::ManifestDiff diff = snapshot::diff_manifests(before, after);
    auto page = snapshot::manifest_diff_page(diff, command.offset, static_cast<std::uint64_t>(command.limit));
    if (!page.ok()) return run_error("MANIFEST_DIFF_ERROR", std::move(page).error());
    // Members in the page's declared order, which its shape prints.
    return json::to_value(*page);
}

ArmResult run_inventory(const Inventory& command) {
    snapshot::DatasetInventory inventory =
        TRY(snapshot::create_inventory(command.root, command.output, command.threads));
    auto resolved = fs::canonicalize(command.output);
    // Only the OS error number is carried over into the reported error; the rest of the
    // canonicalization error is dropped.
    if (!resolved.ok()) return run_error("INVENTORY_ERROR", Error::os(resolved.error().os_errno()));
    return inventory_envelope("inventory_created", inventory.schema_version(), inventory.summary().to_value(),
                              resolved->native());
}

}  // namespace vostrel_core::main::arms
