/*
 * Turns an accepted import plan into a published directory, or confirms that the output already
 * holds that import. The staged tree is read back from disk twice: once to build the receipt from
 * the bytes actually stored, and once after the receipt is written, to catch a change in between.
 * Both comparisons depend on verify_import_tree returning files in plan order. The tree helpers go
 * down one directory at a time through open handles. The staging object owns cleanup until the
 * rename succeeds, so an earlier return leaves nothing at the output path.
 */
#include "hub/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "hub/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::hub {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kStagingPurpose = "vostrel-hf-import";

// The staging stays private while it fills; the published import gets the
// mode a plain mkdir gives, as the directories inside it have.
Status open_to_creation_mask(const fs::DirHandle& dir) {
    // POSIX has no call that just reads the mask, so it is read by setting it to 0 and then
    // putting the old value back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this gives 0777 & ~022 = 0755.
    if (::fchmod(dir.fd(), 0777 & ~mask) != 0) return Error::last_os();
    return {};
}

// Collects the regular files below dir; links and special files fail.
Status collect_tree(const fs::DirHandle& dir, const std::string& prefix, bool with_receipt,
                    std::set<std::string>& found) {
    auto entries = TRY_CTX(dir.list(), "cannot inspect staged Hugging Face import");
    for (const auto& entry : entries) {
        // The names collected here are compared with the plan's paths as text.
        if (!utf8::is_valid(entry.name)) return make_error("staged Hugging Face path must be valid UTF-8");
        // Refused by name whatever its type: even an empty one adds no file to compare.
        if (is_git_directory_name(entry.name)) return make_error("staged Hugging Face import contains a Git directory");
        // Paths are relative to the root and have no leading slash, so that they compare equal to
        // plan paths: "train" under prefix "data" becomes "data/train", while a name at the top
        // stays as it is.
        const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        switch (entry.type) {
            case fs::FileType::directory: {
                fs::DirHandle child =
                    TRY_CTX(dir.open_child_directory(entry.name), "cannot inspect staged Hugging Face import");
                // The recursion adds to the same set, so a directory counts through the files
                // below it.
                TRY(collect_tree(child, relative, with_receipt, found));
                break;
            }
            case fs::FileType::regular:
                // The comparison uses the whole relative path, so just a receipt at the top of the
                // tree is left out; a file of that name in a subdirectory is still collected.
                // Whether the receipt exists is not checked here.
                if (!(with_receipt && relative == kReceiptFileName)) found.insert(relative);
                break;
            case fs::FileType::symlink:
                return make_error("staged Hugging Face import contains a symbolic link");
            case fs::FileType::other:
                return make_error("staged Hugging Face import contains a special file");
        }
    }
    return {};
}

// Opens a file of the tree, refusing a link at every step.
Result<fs::Fd> open_tree_file(const fs::DirHandle& root, std::string_view path) {
    // For "a/b/c.txt" this opens a, then b through a, then reads c.txt through b. The path must
    // have at least one piece, since the last one is used as the file name.
    std::vector<std::string_view> pieces = repository_path_pieces(path);
    std::optional<fs::DirHandle> held;
    const fs::DirHandle* dir = &root;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        // The child is opened through the old handle before the assignment replaces that handle;
        // dir must then point at the new value.
        held = TRY(dir->open_child_directory(pieces[i]));
        dir = &*held;
    }
    // Without the non-blocking flag, opening a FIFO for reading would wait for a writer. With it
    // the open returns, and hash_tree_file can refuse the file by its type.
    return dir->open_read(pieces.back(), fs::OpenFlags{.no_follow = true, .non_blocking = true});
}

// The result of one read through a file: its content id and the number of bytes that were hashed.
struct Hashed {
    std::string content_id;
    std::uint64_t size = 0;
};

Result<Hashed> hash_tree_file(const fs::DirHandle& root, std::string_view path) {
    fs::Fd fd = TRY_CTX(open_tree_file(root, path), "cannot open staged Hugging Face file");
    // The type is taken from the open descriptor, so the file checked is the file hashed, even if
    // its name is pointed elsewhere meanwhile.
    struct stat st = TRY_CTX(fs::fstat(fd), "cannot inspect staged Hugging Face file");
    if (!fs::is_regular(st)) return make_error("staged Hugging Face path must be a regular file");
    blake3::Hasher hasher;
    const fs::CopyHashed read =
        TRY(fs::copy_hashing(fd, nullptr, [&](std::string_view chunk) { hasher.update(chunk); }));
    // The size is the count of bytes read, not st_size, so that size and id describe the same
    // bytes.
    return Hashed{core::format_content_id("file", hasher.finalize()), read.bytes};
}

// Opens the directory at path itself, never through a link.
Result<fs::DirHandle> open_real_directory(const Path& path) {
    fs::OutputSplit split = fs::split_output_path(path);
    if (!split.parent || !split.file_name) return fs::DirHandle::open(path);
    // Opening the last component through its parent is what lets a link in that place be refused;
    // opening the whole path at once would not single it out.
    fs::DirHandle parent = TRY(fs::DirHandle::open(*split.parent));
    return parent.open_child_directory(split.file_name->native());
}

// Creates the directories of a staged file's path below the staging
// directory, through handles only, and returns the innermost one (none for
// a file at the top).
Result<std::optional<fs::DirHandle>> staged_parent(const fs::DirHandle& staging,
                                                   const std::vector<std::string_view>& pieces) {
    std::optional<fs::DirHandle> held;
    const fs::DirHandle* dir = &staging;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        Status made = dir->mkdir(pieces[i], 0777);
        // Files share directories: after "data/a.bin", the file "data/b.bin" finds "data" already
        // made. EEXIST is therefore accepted, and the open below decides whether what is there can
        // be used as a directory.
        if (!made.ok() && made.error().os_errno() != EEXIST)
            return std::move(made).error().context("cannot create staged import directory");
        held = TRY_CTX(dir->open_child_directory(pieces[i]), "cannot create staged import directory");
        dir = &*held;
    }
    return held;
}

// The comparison is by position, so both lists must be in plan order.
bool same_files(const std::vector<HfImportedFile>& a, const std::vector<HfImportedFile>& b) { return a == b; }

Status sync_tree(const fs::DirHandle& dir) {
    auto entries = TRY_CTX(dir.list(), "cannot sync Hugging Face import");
    for (const auto& entry : entries) {
        if (entry.type == fs::FileType::regular) {
            // A descriptor opened for reading is enough for fsync. Links and special files are
            // passed over here because verify_import_tree has already refused them.
            fs::Fd fd = TRY(dir.open_read(entry.name, fs::OpenFlags{.no_follow = true, .non_blocking = true}));
            TRY(fs::fsync(fd));
        } else if (entry.type == fs::FileType::directory) {
            fs::DirHandle child = TRY_CTX(dir.open_child_directory(entry.name), "cannot sync Hugging Face import");
            TRY(sync_tree(child));
        }
    }
    return dir.fsync();
}

}  // namespace

Result<std::vector<HfImportedFile>> verify_import_tree(const fs::DirHandle& root, const HfImportPlan& plan,
                                                       bool with_receipt) {
    std::set<std::string> found;
    TRY(collect_tree(root, "", with_receipt, found));
    std::set<std::string> planned;
    for (const auto& f : plan.files) planned.insert(f.path);
    // Comparing whole sets catches missing and extra files alike, before time is spent hashing.
    if (found != planned) return make_error("staged Hugging Face import file set does not match the plan");

    std::vector<HfImportedFile> out;
    out.reserve(plan.files.size());
    std::uint64_t total = 0;
    for (const HfImportFile& file : plan.files) {
        Hashed hashed = TRY(hash_tree_file(root, file.path));
        if (hashed.size != file.size) return make_error("staged Hugging Face file size does not match the plan");
        // Checked by subtraction before adding, because the sum itself would wrap: with total at
        // UINT64_MAX - 10, a size of 11 is refused and 10 still fits.
        if (hashed.size > UINT64_MAX - total) return make_error("staged Hugging Face byte total overflow");
        total += hashed.size;
        out.push_back(TRY(HfImportedFile::create(file.path, hashed.size, std::move(hashed.content_id))));
    }
    if (total != plan.summary.total_bytes) return make_error("staged Hugging Face byte total does not match the plan");
    return out;
}

Status sync_import_tree(const fs::DirHandle& root) { return sync_tree(root); }

Result<HfImportReceipt> validate_existing_import(const HfImportPlan& plan, const Path& output) {
    // lstat does not follow a link, so a link to a directory is refused as well.
    struct stat st = TRY(fs::lstat(output));
    if (!fs::is_directory(st)) return make_error("existing Hugging Face import output is not a real directory");
    fs::DirHandle root = TRY(open_real_directory(output));
    const std::string not_regular = "existing Hugging Face import receipt is not a regular file";
    const std::string too_large = "Hugging Face import receipt is too large";
    // Type and size are looked at first, then load_bounded gets the same limit and messages, so a
    // receipt replaced or grown in between is reported in the same words.
    struct stat receipt_st = TRY(fs::lstat(output / kReceiptFileName));
    if (!fs::is_regular(receipt_st)) return make_error(not_regular);
    if (static_cast<std::uint64_t>(receipt_st.st_size) > kMaxImportDocumentBytes) return make_error(too_large);
    std::string bytes =
        TRY(fs::load_bounded(root, kReceiptFileName, kMaxImportDocumentBytes, {.final_link = fs::FinalLink::refuse},
                             {.too_large = too_large, .not_regular = not_regular}));
    if (!utf8::is_valid(bytes)) return make_error("stream did not contain valid UTF-8");
    HfImportReceipt receipt = TRY(HfImportReceipt::from_json(bytes));
    // The output path is compared too, so a finished import that was moved or copied elsewhere
    // does not pass for this plan's output.
    if (receipt.plan_id != plan.plan_id || receipt.repo_id != plan.repo_id ||
        receipt.resolved_commit != plan.resolved_commit || receipt.output != plan.output)
        return make_error("existing Hugging Face import receipt does not match the plan");
    // A matching receipt is not enough: the files are hashed again, so an edit made after
    // publishing is noticed.
    std::vector<HfImportedFile> files = TRY(verify_import_tree(root, plan, true));
    if (!same_files(files, receipt.files))
        return make_error("existing Hugging Face import bytes do not match the receipt");
    return receipt;
}

Result<Path> safe_existing_output_parent(const Path& output) {
    if (!output.is_absolute()) return make_error("Hugging Face import plan output must be absolute");
    fs::OutputSplit split = fs::split_output_path(output);
    if (!split.parent || !split.file_name) return make_error("Hugging Face import output has no parent");
    const Path& parent = *split.parent;
    struct stat st = TRY_CTX(fs::lstat(parent), "Hugging Face import output parent must already exist");
    if (!fs::is_directory(st)) return make_error("Hugging Face import output parent must be a real directory");
    Path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve Hugging Face import output parent");
    // lstat above looks at the last component alone. Resolving the whole path also exposes links
    // higher up: if /data/in leads to /srv/in, a parent written as /data/in/x resolves to
    // /srv/in/x and is refused.
    if (path_components(canonical) != path_components(parent))
        return make_error("Hugging Face import output parent changed after planning");
    return canonical;
}

Result<fs::PrivateTempDir> allocate_import_staging(const Path& output, const Path& canonical_parent) {
    fs::OutputSplit split = fs::split_output_path(output);
    if (!split.file_name) return make_error("Hugging Face import output has no file name");
    // Staging sits in the output's own parent because a rename cannot cross file systems.
    fs::DirHandle parent = TRY_CTX(fs::DirHandle::open(canonical_parent), "cannot create Hugging Face import staging");
    // Staging named after the output, as earlier versions made it.
    fs::sweep_leftovers(parent.fd(),
                        fs::temporary_name_pattern(*split.file_name, ".hf-import.tmp", fs::LeftoverType::directory));
    auto staging = TRY_CTX(fs::PrivateTempDir::create(parent, kStagingPurpose, canonical_parent),
                           "cannot create Hugging Face import staging");
    if (!staging) return make_error("cannot allocate Hugging Face import staging directory");
    return std::move(*staging);
}

Status publish_import_staging(fs::PrivateTempDir& staging, const Path& output) {
    // The mode is widened under the staging name, so the output appears with its final mode; if
    // this fails, nothing has been published.
    TRY_CTX(open_to_creation_mask(staging.dir()), "cannot publish Hugging Face import atomically");
    // The rename itself refuses an existing output. Looking beforehand would leave a gap for
    // another process, so existence is tested after a failure, just to choose the error.
    Status renamed = fs::rename_noreplace(staging.path(), output);
    if (!renamed.ok()) {
        if (fs::path_exists_no_follow(output)) return core::raise(core::OutputExistsError());
        return std::move(renamed).error().context("cannot publish Hugging Face import atomically");
    }
    // The directory is now the output, so the staging object must give up its cleanup.
    staging.disarm();
    fs::OutputSplit split = fs::split_output_path(output);
    if (!split.parent) return make_error("Hugging Face import output has no parent");
    // The new name lasts through a crash once the parent directory is flushed. An error here comes
    // after the output is in place; a later run finds it and validates it as an existing import.
    return fs::fsync_directory(*split.parent);
}

// Serves both outcomes: the import id and totals come from the receipt, the plan's identity and
// output from the plan.
Result<HfImportApplyArtifact> apply_artifact(const HfImportPlan& plan, const HfImportReceipt& receipt,
                                             std::string_view outcome) {
    std::string receipt_path = plan.output + "/" + std::string(kReceiptFileName);
    if (!utf8::is_valid(plan.output)) return make_error("Hugging Face import output path must be valid UTF-8");
    return HfImportApplyArtifact{receipt.schema_version,
                                 std::string(outcome),
                                 receipt.import_id,
                                 plan.plan_id,
                                 plan.repo_id,
                                 plan.resolved_commit,
                                 receipt.summary.total_files,
                                 receipt.summary.total_bytes,
                                 plan.output,
                                 std::move(receipt_path)};
}

Result<HfImportApplyArtifact> apply_hf_import(const Path& plan_path, std::string_view accepted_plan_id) {
    // A bad endpoint or unreadable token file therefore fails before the plan is read, even when
    // the import is already in place.
    HfHubHttpClient hub = TRY(HfHubHttpClient::from_environment());
    return apply_hf_import(plan_path, accepted_plan_id, hub);
}

Result<HfImportApplyArtifact> apply_hf_import(const Path& plan_path, std::string_view accepted_plan_id,
                                              HfHubDownloadClient& hub) {
    HfImportPlan plan = TRY(load_hf_import_plan(plan_path));
    // The caller names the plan it accepted, so a plan file with another id stops here, before any
    // download or change on disk.
    if (accepted_plan_id != plan.plan_id) return core::raise(HfImportNotAuthorizedError());
    const Path output(plan.output);
    // Anything at the output path takes this branch, even a dangling link, and no request is sent
    // to the Hub.
    if (fs::lstat(output).ok()) {
        auto existing = validate_existing_import(plan, output);
        // Whatever made the validation fail, the caller is told that the output exists; the
        // detailed cause is dropped.
        if (!existing.ok()) return core::raise(core::OutputExistsError());
        return apply_artifact(plan, *existing, "already_applied");
    }

    Path parent = TRY(safe_existing_output_parent(output));
    fs::PrivateTempDir staging = TRY(allocate_import_staging(output, parent));
    for (const HfImportFile& file : plan.files) {
        std::vector<std::string_view> pieces = repository_path_pieces(file.path);
        // dir may refer into held, so held has to live until the download returns.
        std::optional<fs::DirHandle> held = TRY(staged_parent(staging.dir(), pieces));
        const fs::DirHandle& dir = held ? *held : staging.dir();
        Status downloaded = hub.download_dataset_file(plan.repo_id, plan.resolved_commit, file.path, file.size,
                                                      file.oid, dir, pieces.back());
        if (!downloaded.ok()) return hub.sanitized("cannot download Hugging Face dataset file", downloaded.error());
    }
    // The receipt does not exist yet, so one found now would count as an extra file.
    std::vector<HfImportedFile> files = TRY(verify_import_tree(staging.dir(), plan, false));
    HfImportReceipt receipt = TRY(HfImportReceipt::create(plan, std::move(files)));
    std::string bytes = TRY(receipt.to_json());
    TRY(fs::save_bytes_at(staging.dir(), Path(kReceiptFileName), staging.path() / kReceiptFileName, bytes,
                          fs::WriteOptions{.commit = fs::Commit::no_replace},
                          fs::WriteMessages::for_label("Hugging Face import receipt", fs::Commit::no_replace)));
    std::vector<HfImportedFile> again = TRY(verify_import_tree(staging.dir(), plan, true));
    if (!same_files(again, receipt.files))
        return make_error("staged Hugging Face files changed while publishing the receipt");
    // Flushing must come before the rename; otherwise a crash could leave the published name with
    // incomplete contents.
    TRY(sync_import_tree(staging.dir()));
    TRY(publish_import_staging(staging, output));
    return apply_artifact(plan, receipt, "applied");
}

}  // namespace vostrel_core::hub
