#include "training/materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/errors.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "training/bundle_files.hpp"
#include "training/record_index.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::training {
namespace {

using core::ConcurrentModificationError;

Error changed(std::string message) { return core::raise(ConcurrentModificationError(std::move(message))); }

// The final component of a path when it is a name ("", "." and ".." are not).
std::optional<std::string> name_component(const Path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

Path directory_part(const Path& path) {
    Path parent = path.parent_path();
    return parent.empty() ? Path(".") : parent;
}

Result<fs::Fd> open_directory_path(const Path& path) { return fs::open_directory(path); }

struct PinnedSource {
    Path directory;
    std::string name;
    DirectoryIdentity directory_identity;
    fs::Fd file;
    fs::FileFingerprint fingerprint;
};

Result<PinnedSource> pin_source(const Path& source_path) {
    auto name = name_component(source_path);
    if (!name) return make_error("training export source must name a file");
    Path directory = TRY_CTX(fs::canonicalize(directory_part(source_path)),
                             "cannot resolve training export source parent");
    fs::Fd dir = TRY_CTX(open_directory_path(directory), "cannot open training export source parent");
    DirectoryIdentity identity = TRY(directory_identity(dir));
    auto file = open_direct_regular_at(dir.get(), *name, kMaxSourceBytes, "training export source");
    if (!file.ok()) return changed("training export source path changed before export");
    auto st = fs::fstat(*file);
    if (!st.ok()) return changed("training export source changed before export");
    return PinnedSource{std::move(directory), std::move(*name), identity, std::move(file).value(),
                        fs::FileFingerprint::of(*st)};
}

// The source, found again by path, is still the file that was pinned.
Status recheck_source(const PinnedSource& pinned) {
    auto dir = open_directory_path(pinned.directory);
    auto identity = dir.ok() ? directory_identity(*dir) : Result<DirectoryIdentity>(std::move(dir).error());
    if (!identity.ok() || *identity != pinned.directory_identity)
        return changed("training export source parent changed while the bundle was being created");
    auto file = open_direct_regular_at(dir->get(), pinned.name, kMaxSourceBytes, "training export source");
    if (!file.ok()) return changed("training export source path changed while the bundle was being created");
    auto st = fs::fstat(*file);
    if (!st.ok() || fs::FileFingerprint::of(*st) != pinned.fingerprint)
        return changed("training export source changed while the bundle was being created");
    return {};
}

Result<std::string> unix_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return make_error("clock before epoch").context("system clock is before Unix epoch");
    return std::to_string(ns);
}

}  // namespace

Result<TrainingBundleArtifact> materialize_training_bundle(const Path& source_path, const Path& output_path,
                                                           const TrainingSourceBinding& source,
                                                           const std::optional<JsonlSubsetViewBinding>& view,
                                                           const TrainingExportConfig& config,
                                                           const BundleSource& how) {
    TRY(source.validate());
    TRY(config.validate());
    PinnedSource pinned = TRY(pin_source(source_path));

    auto output_name = name_component(output_path);
    if (!output_name) return make_error("training export output must name a new directory");
    const Path output_directory = TRY_CTX(fs::canonicalize(directory_part(output_path)),
                                          "cannot resolve training export output parent");
    const Path output = output_directory / *output_name;
    fs::Fd output_parent = TRY_CTX(open_directory_path(output_directory), "cannot open training export output parent");
    const DirectoryIdentity output_identity = TRY(directory_identity(output_parent));
    struct stat existing {};
    if (::fstatat(output_parent.get(), output_name->c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return core::raise(core::InvalidArgumentError("training export output already exists"));
    if (errno != ENOENT) return Error::last_os().context("cannot inspect training export output");
    const Path source_file = pinned.directory / pinned.name;
    if (fs::overlaps(source_file, output))
        return core::raise(core::InvalidArgumentError("training export output overlaps its source"));

    fs::sweep_leftovers(output_parent.get(), fs::LeftoverPattern(fs::LeftoverType::directory)
                            .text(".vostrel-export-").pid().text("-").any().text("-").digits());
    const std::string staging_name = ".vostrel-export-" + std::to_string(::getpid()) + "-" +
                                     utf8::lossy(*output_name) + "-" + TRY(unix_nanoseconds());
    TRY_CTX(create_private_directory_at(output_parent.get(), staging_name),
            "cannot create private training export directory");
    fs::Fd staging = TRY_CTX(open_direct_directory_at(output_parent.get(), staging_name),
                             "cannot open private training export directory");
    TRY(validate_private_directory_owner(staging));
    const DirectoryIdentity staging_identity = TRY(directory_identity(staging));
    TRY_CTX(create_private_directory_at(staging.get(), "bundle"),
            "cannot create private training bundle staging directory");
    fs::Fd bundle = TRY_CTX(open_direct_directory_at(staging.get(), "bundle"),
                            "cannot open private training bundle staging directory");
    TRY(validate_private_directory_owner(bundle));
    int parent_copy = ::fcntl(output_parent.get(), F_DUPFD_CLOEXEC, 0);
    if (parent_copy < 0) return Error::last_os();
    OwnedTempDirectory guard(fs::Fd(parent_copy), staging_name, staging_identity);

    // Everything below is derived from the private copy; its content id
    // proves it is the sealed content, and the fingerprints around the copy
    // that no write landed while it was read.
    SourceSnapshot snapshot = TRY(copy_source_snapshot(pinned.file, staging.get()));
    auto after = fs::fstat(pinned.file);
    if (!after.ok() || fs::FileFingerprint::of(*after) != pinned.fingerprint)
        return changed("training export source changed while it was being snapshotted");
    if (snapshot.records_id != source.dataset_content_id) {
        if (how.differs)
            if (std::optional<Error> differs = how.differs()) return std::move(*differs);
        return changed("training export source changed while it was being snapshotted");
    }

    const JsonlSubsetRecipe* recipe = view ? &view->recipe : how.recipe ? &*how.recipe : nullptr;
    TrainingIndex index = TRY(index_training_records(snapshot.file, source, recipe, config));
    if (view && *index.view != *view)
        return changed("subset view changed while the training bundle was created");
    if (!view && index.view && index.view->selected_records == 0)
        return core::raise(core::EmptyViewError("subset view selects no records; no training bundle was created"));
    const std::optional<JsonlSubsetViewBinding>& bound = view ? view : index.view;
    std::vector<IndexedTrainingRecord>& records = index.records;
    order_training_records(records);
    std::vector<TrainingShard> shards = TRY(write_training_shards(snapshot.file, bundle.get(), records, config));
    records = {};
    TrainingBundleManifest manifest = TRY(TrainingBundleManifest::create(source, bound, config, std::move(shards)));
    const std::string manifest_bytes = TRY(manifest.to_json());
    TRY(write_private_file_at(bundle.get(), manifest_bytes));
    if (::unlinkat(staging.get(), std::string(kSnapshotName).c_str(), 0) != 0)
        return Error::last_os().context("cannot remove private training source snapshot");

    TRY(recheck_source(pinned));
    TRY(sync_directory_handle(bundle.get()));
    fs::Fd output_again = TRY_CTX(open_directory_path(output_directory),
                                  "training export output parent changed before publication");
    if (TRY(directory_identity(output_again)) != output_identity)
        return make_error("training export output parent changed before publication");

    const std::string output_text = utf8::lossy(output.native());
    if (Status published = publish_noreplace(staging.get(), output_parent.get(), *output_name); !published)
        return atomic_training_publish_error(output_text, std::move(published).error());
    guard.disarm();
    if (auto left = open_direct_directory_at(output_parent.get(), staging_name); left.ok())
        if (auto identity = directory_identity(*left); identity.ok() && *identity == staging_identity)
            ::unlinkat(output_parent.get(), staging_name.c_str(), AT_REMOVEDIR);
    // The new name must survive a power loss once it is reported.
    TRY_CTX(detail::sync_published_parent(output_parent.get()), "cannot sync training export output parent");

    return TrainingBundleArtifact{manifest.bundle_id,
                                  utf8::lossy((output / kManifestFileName).native()),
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
