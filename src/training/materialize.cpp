/*
 * Builds a training bundle in a private staging directory and publishes it with one rename that
 * refuses to replace an existing entry. The source is opened once and fingerprinted, copied into
 * staging, and then indexed, ordered and written out as shards and a manifest from that copy. The
 * source and the output parent are looked up again by path shortly before the rename, so a swap or
 * edit noticed there stops publication. The order matters: contents are flushed before the rename,
 * and the parent directory after it.
 */
#include "training/materialize.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/errors.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"
#include "platform/fs/temp_dir.hpp"
#include "platform/utf8.hpp"
#include "training/bundle_files.hpp"
#include "training/errors.hpp"
#include "training/record_index.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::training {
namespace {

// The final component of a path when it is a name ("", "." and ".." are not).
std::optional<std::string> name_component(const Path& path) {
    std::string name = path.filename().native();
    // A trailing slash leaves filename() empty, so "out/" is refused while "out" is accepted.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// A bare name such as "data.jsonl" has an empty parent path, which cannot be opened, so it becomes
// ".".
Path directory_part(const Path& path) {
    Path parent = path.parent_path();
    return parent.empty() ? Path(".") : parent;
}

constexpr std::string_view kStagingPurpose = "vostrel-export";

// What identifies an open directory across a rename: its device and inode.
Result<fs::FileFingerprint> pinned_directory(const fs::DirHandle& dir) {
    struct stat st = TRY_CTX(dir.stat_self(), "cannot inspect pinned directory");
    return fs::FileFingerprint::of(st);
}

// Holds the source open together with what is needed to find it again by path. The directory is
// later compared by identity alone and the file by its whole fingerprint, because other entries
// may come and go in the directory while the file itself must not change.
struct PinnedSource {
    Path directory;
    std::string name;
    fs::FileFingerprint directory_identity;
    fs::Fd file;
    fs::FileFingerprint fingerprint;
};

Result<PinnedSource> pin_source(const Path& source_path) {
    auto name = name_component(source_path);
    if (!name) return make_error("training export source must name a file");
    // Resolved once here, so the later recheck starts from the same resolved path even if a
    // symlink in the caller's path has been redirected.
    Path directory =
        TRY_CTX(fs::canonicalize(directory_part(source_path)), "cannot resolve training export source parent");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(directory), "cannot open training export source parent");
    fs::FileFingerprint identity = TRY(pinned_directory(dir));
    // Opened by name relative to the held directory, so the file and the identity recorded above
    // belong together whatever the path names by now.
    auto file = open_bounded_direct_file(dir, *name, kMaxSourceBytes, "training export source");
    if (!file.ok()) return changed("training export source path changed before export");
    auto fingerprint = fs::FileFingerprint::of(*file);
    if (!fingerprint.ok()) return changed("training export source changed before export");
    return PinnedSource{std::move(directory), std::move(*name), identity, std::move(file).value(), *fingerprint};
}

// The output parent's canonical path still names the directory held.
Status check_output_parent(const Path& directory, const fs::FileFingerprint& held) {
    fs::DirHandle named =
        TRY_CTX(fs::DirHandle::open(directory), "training export output parent changed before publication");
    // Asks for the same directory, not an equal fingerprint, since creating staging inside it
    // already alters its metadata.
    if (!TRY(pinned_directory(named)).same_file(held))
        return make_error("training export output parent changed before publication");
    return {};
}

// The source, found again by path, is still the file that was pinned.
Status recheck_source(const PinnedSource& pinned) {
    auto dir = fs::DirHandle::open(pinned.directory);
    // An open failure is carried over as the identity's error, so one test covers both cases and
    // *dir is used below only once the directory has opened.
    auto identity = dir.ok() ? pinned_directory(*dir) : Result<fs::FileFingerprint>(std::move(dir).error());
    if (!identity.ok() || !identity->same_file(pinned.directory_identity))
        return changed("training export source parent changed while the bundle was being created");
    auto file = open_bounded_direct_file(*dir, pinned.name, kMaxSourceBytes, "training export source");
    if (!file.ok()) return changed("training export source path changed while the bundle was being created");
    auto fingerprint = fs::FileFingerprint::of(*file);
    // same_file would accept a file edited in place, so the full fingerprints are compared here.
    if (!fingerprint.ok() || *fingerprint != pinned.fingerprint)
        return changed("training export source changed while the bundle was being created");
    return {};
}

// Writes the manifest into the private bundle, exclusively, and flushes it.
Status write_manifest(const fs::DirHandle& bundle, std::string_view bytes) {
    fs::Fd fd = TRY(bundle.create_new(kManifestFileName, 0600));
    TRY(fs::write_all(fd, bytes));
    TRY(fs::fsync(fd));
    // The status of close is returned, so a write error that surfaces only there still fails the
    // export.
    return fd.close();
}

}  // namespace

// A bound view must be reproduced exactly by the index, while how.recipe derives a view from the
// copy. With neither, no record is filtered out.
Result<TrainingBundleArtifact> materialize_training_bundle(const Path& source_path, const Path& output_path,
                                                           const TrainingSourceBinding& source,
                                                           const std::optional<JsonlSubsetViewBinding>& view,
                                                           const TrainingExportConfig& config,
                                                           const BundleSource& how) {
    // Both are validated before the filesystem is touched; choosing splits later relies on the
    // validated weights.
    TRY(source.validate());
    TRY(config.validate());
    PinnedSource pinned = TRY(pin_source(source_path));

    auto output_name = name_component(output_path);
    if (!output_name) return make_error("training export output must name a new directory");
    const Path output_directory =
        TRY_CTX(fs::canonicalize(directory_part(output_path)), "cannot resolve training export output parent");
    // Serves the overlap test and the reported paths; the rename itself goes through the
    // output_parent handle and the bare name.
    const Path output = output_directory / *output_name;
    // The parent is held as the caller named it, so that a handle's path
    // (/proc/self/fd/N) stays that directory whatever is renamed meanwhile;
    // its canonical path must name the same directory, now and at publication.
    fs::DirHandle output_parent =
        TRY_CTX(fs::DirHandle::open(directory_part(output_path)), "cannot open training export output parent");
    const fs::FileFingerprint output_identity = TRY(pinned_directory(output_parent));
    TRY(check_output_parent(output_directory, output_identity));
    // lstat does not follow links, so a dangling symlink at the output name counts as existing.
    // Only ENOENT lets the export go on. This test merely saves work; the rename below enforces
    // the rule.
    auto existing = output_parent.lstat_entry(*output_name);
    if (existing.ok()) return core::raise(core::InvalidArgumentError("training export output already exists"));
    if (existing.error().os_errno() != ENOENT)
        return std::move(existing).error().context("cannot inspect training export output");
    const Path source_file = pinned.directory / pinned.name;
    if (fs::overlaps(source_file, output))
        return core::raise(core::InvalidArgumentError("training export output overlaps its source"));

    // Staging named after the output and the clock, as earlier versions made it.
    fs::sweep_leftovers(output_parent.fd(), fs::LeftoverPattern(fs::LeftoverType::directory)
                                                .text(".vostrel-export-")
                                                .pid()
                                                .text("-")
                                                .any()
                                                .text("-")
                                                .digits());
    // Created inside the output parent because a rename cannot cross filesystems.
    auto created = TRY_CTX(fs::PrivateTempDir::create(output_parent, kStagingPurpose),
                           "cannot create private training export directory");
    if (!created) return make_error("cannot allocate private training export directory");
    fs::PrivateTempDir staging = std::move(*created);
    TRY(validate_private_directory_owner(staging.dir()));
    // The bundle gets a directory of its own, apart from the snapshot beside it, so that it can be
    // renamed out as a unit.
    TRY_CTX(staging.dir().mkdir("bundle", 0700), "cannot create private training bundle staging directory");
    fs::DirHandle bundle =
        TRY_CTX(staging.dir().open_child_directory("bundle"), "cannot open private training bundle staging directory");
    TRY(validate_private_directory_owner(bundle));

    // Everything below is derived from the private copy; its content id
    // proves it is the sealed content, and the fingerprints around the copy
    // that no write landed while it was read.
    SourceSnapshot snapshot = TRY(copy_source_snapshot(pinned.file, staging.dir()));
    auto after = fs::FileFingerprint::of(pinned.file);
    if (!after.ok() || *after != pinned.fingerprint)
        return changed("training export source changed while it was being snapshotted");
    // The id is computed from the copied bytes, so it also catches a source that already differed
    // before it was pinned, which matching fingerprints cannot show.
    if (snapshot.records_id != source.dataset_content_id) {
        if (how.differs)
            if (std::optional<Error> differs = how.differs()) return std::move(*differs);
        return changed("training export source changed while it was being snapshotted");
    }

    // A bound view's recipe wins over how.recipe; with neither, the pointer is null and no view is
    // built.
    const JsonlSubsetRecipe* recipe = view ? &view->recipe : how.recipe ? &*how.recipe : nullptr;
    TrainingIndex index = TRY(index_training_records(snapshot.file, source, recipe, config));
    // index.view is set whenever view is, because the view then supplied the recipe.
    if (view && *index.view != *view) return changed("subset view changed while the training bundle was created");
    if (!view && index.view && index.view->selected_records == 0)
        return core::raise(core::EmptyViewError("subset view selects no records; no training bundle was created"));
    // Refers into either view or index, so index must stay alive until the artifact has been
    // built.
    const std::optional<JsonlSubsetViewBinding>& bound = view ? view : index.view;
    std::vector<IndexedTrainingRecord>& records = index.records;
    // write_training_shards walks the records as one run per split, so they must be sorted first.
    order_training_records(records);
    std::vector<TrainingShard> shards = TRY(write_training_shards(snapshot.file, bundle, records, config));
    records = {};
    // The manifest is created from the finished shard list, shard ids included, so it can only
    // follow the writing.
    TrainingBundleManifest manifest = TRY(TrainingBundleManifest::create(source, bound, config, std::move(shards)));
    const std::string manifest_bytes = TRY(manifest.to_json());
    TRY(write_manifest(bundle, manifest_bytes));
    // Once this is gone and the bundle has been renamed away, nothing of the export is left in
    // staging.
    TRY_CTX(staging.dir().unlink(kSnapshotName), "cannot remove private training source snapshot");

    TRY(recheck_source(pinned));
    // Shard and manifest contents are already synced. This makes the bundle's own entries, the
    // split directories and the manifest, durable before the directory gets its public name.
    TRY(bundle.fsync());
    TRY(check_output_parent(output_directory, output_identity));

    const std::string output_text = fs::path_text_lossy(output);
    // If something took the output name since the lstat above, this fails and leaves that entry in
    // place.
    if (Status published = fs::rename_noreplace_between(staging.dir().fd(), "bundle", output_parent.fd(), *output_name);
        !published)
        return atomic_training_publish_error(output_text, std::move(published).error());
    staging.remove();  // empty now
    // The new name must survive a power loss once it is reported.
    TRY_CTX(detail::sync_published_parent(output_parent), "cannot sync training export output parent");

    return TrainingBundleArtifact{manifest.bundle_id,
                                  fs::path_text_lossy((output / kManifestFileName)),
                                  source.revision_id,
                                  source.state_id,
                                  source.assurance,
                                  bound ? std::optional(bound->recipe_id) : std::nullopt,
                                  bound ? std::optional(bound->view_id) : std::nullopt,
                                  manifest.records,
                                  manifest.bytes,
                                  manifest.splits};
}

}  // namespace vostrel_core::training
