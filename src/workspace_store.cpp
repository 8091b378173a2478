/*
 * Keeps a workspace's revision and inventory objects, its JSONL blobs and its HEAD pointer under
 * one root directory. Objects and blobs are named by their identity, which is validated before it
 * becomes part of a path and checked again against the content on loading. HEAD moves through a
 * compare-and-swap that first loads the target revision, so a revision has to be published before
 * HEAD can name it. The workspace lock is for the caller to take: the publishing and loading
 * methods do not take it, and only the HEAD swap locks a file of its own.
 */
#include "workspace_store.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "identity.hpp"
#include "inventory.hpp"
#include "io.hpp"
#include "lib.hpp"
#include "platform/utf8.hpp"
#include "revision.hpp"

namespace vostrel_core::workspace_store {

namespace {

// Returns an owned string, so the message outlives the views it was built from. An empty head puts
// the label first: "", "X" and " exceeds 10 bytes" give "X exceeds 10 bytes".
std::string fill(std::string_view head, std::string_view value, std::string_view tail) {
    std::string out(head);
    out += value;
    out += tail;
    return out;
}

// The empty string counts as not numeric, so a name with nothing between two dots fails the test.
// Only ASCII digits pass, whatever the locale.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Opens a file to read without following a final link and without blocking,
// so that a FIFO or device put in place of the file cannot stall us.
Result<posix::Fd> open_no_follow(const Path& path) {
    return posix::open_read(path, posix::OpenFlags{.no_follow = true, .non_blocking = true});
}

constexpr std::string_view kJsonlBlobLabel = "JSONL revision blob";
constexpr std::string_view kDatasetContentIdLabel = "dataset content ID";

}  // namespace

// The lock already held here is given up before the other one is taken over. Without the
// self-check, a self-move would release the very lock it is meant to keep.
WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

void WorkspaceLock::release() {
    // With flock, an explicit unlock frees the lock even while a duplicate of the descriptor is
    // open elsewhere; closing alone would leave it held. Both results are dropped because the
    // destructor has no way to report them.
    if (!file_.valid()) return;
    (void)posix::unlock(file_);
    (void)file_.close();
}

// The root must already exist; it is not created here. Links in the path are resolved once, and
// later paths are built from the resolved root.
Result<WorkspaceStore> WorkspaceStore::open(const Path& path) {
    Path root = TRY_CTX(posix::canonicalize(path), "cannot resolve workspace store");
    auto st = posix::stat(root);
    if (!st.ok() || !posix::is_directory(*st)) return make_error("workspace store is not a directory");
    return WorkspaceStore(std::move(root));
}

// Takes the lock at once or fails with WorkspaceBusyError, unlike compare_and_swap_head, which
// waits for its lock. Shared holders may coexist, while an exclusive one excludes all others. The
// lock lasts as long as the returned object.
Result<WorkspaceLock> WorkspaceStore::lock_workspace(const Path& root, bool exclusive) {
    const Path lock_path = root / kWorkspaceLockFile;
    posix::Fd file = TRY_CTX(posix::open_read_write(lock_path, posix::OpenFlags{.no_follow = true, .non_blocking = true},
                                                    /*create=*/true, 0600),
                             "cannot open workspace transaction lock");
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is locked below.
    struct stat st = TRY_CTX(posix::fstat(file), "cannot inspect workspace transaction lock");
    if (!posix::is_regular(st)) return make_error("workspace transaction lock must be a direct regular file");
    if (st.st_nlink != 1) return make_error("workspace transaction lock must not be hard linked");
    // The mode given at creation affects only a new file; this also resets one that was there
    // before. It has to follow the link count check, because a mode belongs to the inode and would
    // change under its other names too.
    TRY_CTX(posix::fchmod(file, 0600), "cannot secure workspace transaction lock");
    auto outcome = TRY_CTX(posix::flock(file, exclusive ? posix::LockMode::exclusive : posix::LockMode::shared,
                                        posix::LockWait::no_wait),
                           "cannot lock workspace transaction");
    if (outcome == posix::LockOutcome::would_block) return raise(WorkspaceBusyError{});
    return WorkspaceLock(std::move(file));
}

// The identity is validated before it is joined to the root, so the last path component is built
// only from a well-formed ID of the expected kind.
Result<Path> WorkspaceStore::object_path(std::string_view kind_directory, std::string_view identity,
                                         std::string_view prefix) const {
    TRY(revision::validate_content_id(identity, prefix, kObjectIdLabel));
    return root_ / kObjectsDirectory / kind_directory / (std::string(identity) + ".json");
}

// Strict by design of its checks: apart from leftover temporary files, one entry that is not a
// well-named regular file fails the whole listing instead of being skipped.
Result<std::vector<std::string>> WorkspaceStore::list_object_ids(std::string_view kind_directory,
                                                                 std::string_view prefix) const {
    const std::string kind(kind_directory);
    std::vector<std::string> ids;
    auto opened = posix::DirReader::open(root_ / kObjectsDirectory / kind_directory);
    if (!opened.ok()) {
        // A missing directory counts as a kind with no objects and gives an empty list; other
        // failures to open it are errors.
        if (opened.error().os_errno() == ENOENT) return ids;
        return std::move(opened).error().context("cannot list workspace " + kind + " objects");
    }
    posix::DirReader dir = std::move(opened).value();
    constexpr std::string_view kSuffix = ".json";
    for (;;) {
        auto entry = TRY_CTX(dir.next(), "cannot inspect workspace " + kind + " object");
        if (!entry) break;
        posix::FileType type = TRY_CTX(dir.type_of(*entry), "cannot inspect workspace " + kind + " object type");
        // The type is tested before temporary names are skipped, so a link or directory named like
        // a temporary file still fails the listing.
        if (type != posix::FileType::regular)
            return make_error("workspace " + kind + " objects must be direct regular files");
        const std::string& name = entry->name;
        if (!utf8::is_valid(name)) return make_error("workspace " + kind + " object name is not valid UTF-8");
        // A crash between creating and renaming leaves the writer's temporary
        // file behind; it is not an object and must not block the store.
        if (is_atomic_writer_temporary_name(name)) continue;
        if (name.size() < kSuffix.size() || !name.ends_with(kSuffix))
            return make_error("workspace " + kind + " object name is invalid");
        std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
        TRY(revision::validate_content_id(id, prefix, kObjectIdLabel));
        ids.emplace_back(id);
        // Tested after the insertion, so exactly kMaxObjectsPerKind objects pass and one more
        // fails. Skipped temporary files do not count.
        if (ids.size() > kMaxObjectsPerKind)
            return make_error("workspace " + kind + " object count exceeds " + std::to_string(kMaxObjectsPerKind));
    }
    // Directories return entries in no particular order; sorting makes the result repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Reads the fields from the right, because the object name may itself contain dots. In
// ".a.json.123.0.tmp" the middle is "a.json.123.0"; "0" and then "123" come off as digits, leaving
// "a.json", so it matches. ".123.0.tmp" has no name field and does not, nor does "..123.0.tmp",
// where the last dot is found at index 0.
bool is_atomic_writer_temporary_name(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    if (name.size() < 1 + kTail.size() || name.front() != '.' || !name.ends_with(kTail)) return false;
    std::string_view middle = name.substr(1, name.size() - 1 - kTail.size());  // <name>.<pid>.<attempt>
    std::size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    middle = middle.substr(0, dot);
    dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    return dot > 0;
}

// Publishing the same bytes again succeeds without rewriting the file, while other bytes under the
// same path are an error. A stat that fails for whatever reason, not just absence, leads to the
// save, which then reports its own error.
Status publish_immutable(const Path& path, std::string_view bytes, std::string_view label) {
    if (!posix::stat(path).ok()) return io::save_file_atomically_with_mode(path, bytes, label, false, false);
    const std::string read_error = fill("cannot read existing ", label, "");
    // Reading one byte past the new content is enough to tell a difference,
    // and keeps a huge or endless file from filling memory.
    posix::Fd file = TRY_CTX(posix::open_read(path, posix::OpenFlags{.non_blocking = true}), read_error);
    std::string existing = TRY_CTX(posix::read_bounded(file, bytes.size(), bytes.size()), read_error);
    // If the new content has 10 bytes and the file has 12, 11 are read, so a longer file fails
    // this comparison just as changed bytes do.
    if (existing != bytes) return make_error(fill("existing ", label, " has different content"));
    return {};
}

// A file of exactly maximum bytes is accepted. Links and special files are refused from the path
// first, which gives them a clearer message than a failed open would.
Result<std::string> load_bounded_bytes(const Path& path, std::uint64_t maximum, std::string_view label) {
    struct stat path_st = TRY_CTX(posix::lstat(path), fill("cannot inspect ", label, " path"));
    if (!posix::is_regular(path_st)) return make_error(fill("", label, " must be a direct regular file"));
    // The checks below are made on the descriptor, so a path swapped after
    // the lstat cannot lead the read elsewhere.
    posix::Fd file = TRY_CTX(open_no_follow(path), fill("cannot open ", label, ""));
    struct stat st = TRY_CTX(posix::fstat(file), fill("cannot inspect ", label, ""));
    if (!posix::is_regular(st)) return make_error(fill("", label, " must be a regular file"));
    const std::string too_large = fill("", label, " exceeds " + std::to_string(maximum) + " bytes");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > maximum) return make_error(too_large);
    std::string bytes = TRY_CTX(posix::read_bounded(file, maximum, size), fill("cannot read ", label, ""));
    // The file may have grown since fstat, so the size is judged again from what was actually
    // read.
    if (bytes.size() > maximum) return make_error(too_large);
    return bytes;
}

Result<std::string> load_bounded_text(const Path& path, std::uint64_t maximum, std::string_view label) {
    std::string bytes = TRY(load_bounded_bytes(path, maximum, label));
    if (!utf8::is_valid(bytes)) return make_error(fill("", label, " is not valid UTF-8"));
    return bytes;
}

// Returns the descriptor that was checked, so the caller reads the file the checks were made on.
// Stored blobs also require a single link, since a second name would be another way to change
// their content.
Result<posix::Fd> open_direct_file(const Path& path, std::string_view label, bool require_single_link) {
    posix::Fd file = TRY_CTX(open_no_follow(path), fill("cannot open ", label, ""));
    struct stat st = TRY_CTX(posix::fstat(file), fill("cannot inspect ", label, ""));
    if (!posix::is_direct_regular(st, require_single_link))
        return make_error(fill("", label, " must be a direct, unlinked regular file"));
    return file;
}

// ---------------------------------------------------------------- HEAD and revisions

namespace {

// Debug form of an optional identity: None or Some("...").
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + utf8::quote(*value) + ")" : "None";
}

// A file read completely, following links: its metadata, then at most
// maximum bytes from the descriptor; errors carry the caller's messages.
struct ReadMessages {
    // Callers fill this by position, so the order of the fields matters: swapping two would
    // compile and attach the wrong message.
    std::string inspect, too_large, read;
};

Result<std::string> read_whole_text(const Path& path, std::uint64_t maximum, const ReadMessages& m) {
    struct stat st = TRY_CTX(posix::stat(path), m.inspect);
    // Refuses an oversized file before it is opened.
    if (static_cast<std::uint64_t>(st.st_size) > maximum) return make_error(m.too_large);
    posix::Fd file = TRY_CTX(posix::open_read(path, posix::OpenFlags{.non_blocking = true}), m.read);
    std::string text = TRY_CTX(posix::read_bounded(file, maximum, static_cast<std::uint64_t>(st.st_size)), m.read);
    if (text.size() > maximum) return make_error(m.too_large);  // grew after the metadata was read
    if (!utf8::is_valid(text)) return make_error("stream did not contain valid UTF-8").context(m.read);
    return text;
}

// ".refs.lock", held like the workspace lock: no link followed, a private
// regular file with a single link.
Result<posix::Fd> open_refs_lock(const Path& root) {
    constexpr std::string_view kOpenError = "cannot open workspace refs lock";
    // This opens and checks the file but does not lock it; compare_and_swap_head does that.
    posix::Fd file = TRY_CTX(posix::open_read_write(root / kRefsLockFile,
                                                    posix::OpenFlags{.no_follow = true, .non_blocking = true},
                                                    /*create=*/true, 0600),
                             std::string(kOpenError));
    struct stat st = TRY_CTX(posix::fstat(file), std::string(kOpenError));
    if (!posix::is_direct_regular(st, true))
        return make_error("workspace refs lock must be a direct, unlinked regular file")
            .context(std::string(kOpenError));
    return file;
}

}  // namespace

Result<WorkspaceRefs> WorkspaceRefs::create(std::string head) {
    TRY(revision::validate_content_id(head, identity::kRevisionPrefix, "HEAD"));
    // Schema 1 is the one version from_json accepts, so both must change together.
    return WorkspaceRefs{1, std::move(head)};
}

// The size is checked before parsing and the schema before HEAD, so a file of another schema is
// reported as such and not as a bad HEAD.
Result<WorkspaceRefs> WorkspaceRefs::from_json(std::string_view text) {
    if (text.size() > kMaxRefsBytes)
        return make_error("workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes");
    WorkspaceRefs refs = TRY_CTX(json::decode<WorkspaceRefs>(text), "invalid workspace refs JSON");
    if (refs.schema_version != 1)
        return make_error("unsupported refs schema " + std::to_string(refs.schema_version));
    TRY(revision::validate_content_id(refs.head, identity::kRevisionPrefix, "HEAD"));
    return refs;
}

std::string WorkspaceRefs::to_json() const { return json::encode_pretty(*this); }

// A missing refs file is an error here. A caller that accepts a workspace without HEAD has to test
// for the file first, as compare_and_swap_head does.
Result<WorkspaceRefs> WorkspaceStore::load_refs() const {
    std::string text = TRY(read_whole_text(root_ / kRefsFile, kMaxRefsBytes,
                                           {"cannot inspect workspace refs",
                                            "workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes",
                                            "cannot read workspace refs"}));
    return WorkspaceRefs::from_json(text);
}

Status WorkspaceStore::compare_and_swap_head(const std::optional<std::string>& expected,
                                             std::string_view new_head) const {
    TRY(revision::validate_content_id(new_head, identity::kRevisionPrefix, "new HEAD"));
    // Loading the revision keeps HEAD from being set to a missing or damaged object. It is done
    // before locking, so the lock is not held during that work.
    TRY_CTX(load_revision(new_head), "new HEAD does not name a valid revision");
    if (expected) TRY(revision::validate_content_id(*expected, identity::kRevisionPrefix, "expected HEAD"));

    // Closing the descriptor, on every path, releases the lock.
    posix::Fd lock = TRY(open_refs_lock(root_));
    // The lock is on a separate file because saving replaces the refs file: a lock on the old
    // inode would not exclude a process that opens the new one.
    TRY_CTX(posix::flock(lock, posix::LockMode::exclusive, posix::LockWait::block), "cannot lock workspace refs");

    const Path refs_path = root_ / kRefsFile;
    std::optional<std::string> current;
    // If the file exists but cannot be loaded, the error is returned; a damaged refs file is not
    // taken for an absent HEAD.
    if (posix::stat(refs_path).ok()) current = TRY(load_refs()).head;
    // An empty expected value equals only an empty current one, so passing none means "HEAD must
    // not exist yet". On a mismatch the refs file is left as it was.
    if (expected != current)
        return raise(ConcurrentModificationError("workspace HEAD changed; expected " + debug_optional(expected) +
                                                 ", found " + debug_optional(current)));

    WorkspaceRefs refs = TRY(WorkspaceRefs::create(std::string(new_head)));
    TRY(io::save_file_atomically(refs_path, refs.to_json(), "workspace refs"));
    // The new file and its directory entry are durable: the swap has
    // happened, and a failing close cannot undo it.
    (void)lock.close();
    return {};
}

// An existing revision must match byte for byte, unlike an inventory, where other bytes with the
// same identity are accepted.
Status WorkspaceStore::publish_revision(const revision::DatasetRevision& revision) const {
    Path path = TRY(object_path(kRevisions, revision.revision_id));
    std::string bytes = TRY(revision.to_json());
    return publish_immutable(path, bytes, kRevisions.label);
}

Result<revision::DatasetRevision> WorkspaceStore::load_revision(std::string_view identity) const {
    Path path = TRY(object_path(kRevisions, identity));
    // The bound is dereferenced without a test, so kRevisions must define one.
    std::string text = TRY(read_whole_text(path, *kRevisions.load_bound,
                                           {"cannot inspect workspace revision object", "revision object is too large",
                                            "cannot read workspace revision object"}));
    revision::DatasetRevision revision = TRY(revision::DatasetRevision::from_json(text));
    // Catches a valid revision stored under another revision's name.
    if (revision.revision_id != identity) return make_error("revision object identity does not match its filename");
    return revision;
}

// ---------------------------------------------------------------- inventories

Result<std::string> WorkspaceStore::publish_inventory(const inventory::DatasetInventory& inventory) const {
    std::string identity = TRY(inventory.content_id());
    Path path = TRY(object_path(kInventories, identity));
    // An inventory already present is not serialized again; it goes straight to the identity check
    // at the end.
    if (!posix::stat(path).ok()) {
        std::string bytes = TRY(inventory.to_json());
        Status published = publish_immutable(path, bytes, kInventories.label);
        // Another writer may have put its own bytes there meanwhile.
        if (published.ok() || !posix::stat(path).ok()) {
            TRY(std::move(published));
            return identity;
        }
    }
    // Same identity, possibly other bytes (another root, touched files): the
    // first object stands if it really is this identity.
    auto existing = inventory::load_inventory(path);
    // An existing file that cannot be loaded or identified ends in the same error as one with
    // another identity; the underlying cause is not passed on.
    if (existing.ok()) {
        auto existing_id = existing->content_id();
        if (existing_id.ok() && *existing_id == identity) return identity;
    }
    return make_error(fill("existing ", kInventories.label, " has different content"));
}

Result<inventory::DatasetInventory> WorkspaceStore::load_inventory(std::string_view identity) const {
    Path path = TRY(object_path(kInventories, identity));
    inventory::DatasetInventory inventory =
        TRY_CTX(inventory::load_inventory(path), "cannot load workspace inventory object");
    // Recomputed from the loaded data, so an object edited in place is refused even though its
    // name is well formed.
    std::string recomputed = TRY(inventory.content_id());
    if (recomputed != identity) return make_error("inventory object identity does not match its filename");
    return inventory;
}

// ---------------------------------------------------------------- JSONL blobs

Result<RecordsetDigest> stream_recordset(const posix::Fd& source, const posix::Fd* writer) {
    // Hashing and copying share one pass, so the digest describes the very bytes handed to the
    // writer. With a null writer the source is only hashed. Memory use stays at one chunk, however
    // large the file is.
    identity::ContentIdHasher hasher(identity::kJsonlRecordsetTagV1);
    auto buffer = std::make_unique<char[]>(kRecordsetChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t n = TRY(posix::read_some(source, buffer.get(), kRecordsetChunkBytes));
        if (n == 0) break;
        std::string_view chunk(buffer.get(), n);
        hasher.update(chunk);
        if (writer != nullptr) TRY(posix::write_all(*writer, chunk));
        // Tested before adding, since the sum would wrap silently. With total at UINT64_MAX - 3, a
        // chunk of 3 bytes still fits and one of 4 is refused.
        if (total > UINT64_MAX - n) return make_error("JSONL revision byte count overflow");
        total += n;
    }
    return RecordsetDigest{hasher.content_id(identity::kJsonlRecordsetPrefix), total};
}

Result<std::uint64_t> verify_recordset_file(const Path& path, std::string_view identity) {
    auto file = open_direct_file(path, kJsonlBlobLabel, true);
    // Each failure to open, a missing file included, is reported as corrupt content. Callers that
    // must tell absence apart test for it beforehand.
    if (!file.ok()) return raise(RevisionContentCorruptError{});
    RecordsetDigest digest = TRY(stream_recordset(*file, nullptr));
    if (digest.identity != identity) return raise(RevisionContentCorruptError{});
    return digest.bytes;
}

namespace {

// Steps of a copy after the temporary file exists; the caller removes the
// temporary name when this fails.
Result<std::uint64_t> fill_and_link(const posix::Fd& source, io::TemporaryFile& temp, const Path& destination,
                                    const Path& parent, std::string_view identity, bool check_byte_count,
                                    std::uint64_t expected_bytes, std::string_view label) {
    RecordsetDigest digest = TRY(stream_recordset(source, &temp.fd));
    // Checked before the destination name exists, so a source that is wrong or changed during the
    // copy is never published.
    if (digest.identity != identity || (check_byte_count && digest.bytes != expected_bytes))
        return raise(RevisionContentCorruptError{});
    // The data is flushed before it gets its final name, so a crash cannot leave that name on
    // content that was not yet written out.
    TRY(posix::fsync(temp.fd));
    TRY(temp.fd.close());
    // A hard link fails when the destination exists, where a plain rename would replace it. This
    // is what makes the copy no-clobber even if the name appeared after the caller's check.
    Status linked = posix::hard_link(temp.path, destination);
    if (!linked.ok()) {
        if (linked.error().os_errno() == EEXIST) return raise(OutputExistsError{});
        return std::move(linked).error().context(fill("cannot publish ", label, ""));
    }
    // Brings the link count back to one, which verify_recordset_file requires of a blob.
    TRY(posix::unlink(temp.path));
    // The temporary file lives in the same directory, so one sync covers both the new name and the
    // removed one.
    TRY(posix::fsync_directory(parent));
    return digest.bytes;
}

}  // namespace

// Repeating a finished copy succeeds with "already_present". source_is_stored_blob decides two
// things: whether the source must have a single link, and whether a source that cannot be opened
// counts as corrupt content or keeps its own error.
Result<CopyOutcome> copy_recordset_no_clobber(const Path& source, const Path& destination,
                                              std::string_view identity, bool check_byte_count,
                                              std::uint64_t expected_bytes, std::string_view label,
                                              bool source_is_stored_blob) {
    TRY(revision::validate_content_id(identity, identity::kJsonlRecordsetPrefix, kDatasetContentIdLabel));

    // stat follows links and fails on a dangling one, although the name is taken; the second test
    // catches that case.
    if (posix::stat(destination).ok() || posix::path_exists_no_follow(destination)) {
        auto verified = verify_recordset_file(destination, identity);
        // Whatever holds the name is left untouched unless its content has the wanted identity. A
        // matching identity with another byte count means the expected count is wrong for this
        // content, hence the different error.
        if (!verified.ok()) return raise(OutputExistsError{});
        if (check_byte_count && *verified != expected_bytes) return raise(RevisionContentCorruptError{});
        return CopyOutcome{"already_present", *verified};
    }

    io::OutputSplit split = io::split_output_path(destination);
    if (!split.parent) return make_error("materialized output has no parent");
    const Path& parent = *split.parent;
    TRY_CTX(posix::mkdir_p(parent, 0777), fill("cannot create ", label, " directory"));
    if (!split.file_name) return make_error("materialized output has no file name");

    auto opened = open_direct_file(source, label, source_is_stored_blob);
    if (!opened.ok()) {
        if (source_is_stored_blob) return raise(RevisionContentCorruptError{});
        return std::move(opened).error();
    }
    posix::Fd source_file = std::move(opened).value();

    // Created beside the destination because hard links cannot cross file systems. The link shares
    // the inode, so the published file keeps mode 0600.
    auto created = TRY_CTX(io::create_temporary_file(parent, *split.file_name, 0600), fill("cannot create ", label, ""));
    if (!created) return make_error(fill("cannot allocate temporary ", label, ""));
    io::TemporaryFile temp = std::move(*created);

    auto copied = fill_and_link(source_file, temp, destination, parent, identity, check_byte_count, expected_bytes, label);
    if (!copied.ok()) {
        // When the failure came after the link, the destination stays, and the temporary name may
        // already be gone; the result of the unlink is therefore ignored.
        temp.fd = posix::Fd();
        (void)posix::unlink(temp.path);
        return std::move(copied).error();
    }
    return CopyOutcome{"created", *copied};
}

Result<Path> WorkspaceStore::jsonl_blob_path(std::string_view identity) const {
    TRY(revision::validate_content_id(identity, kJsonlBlobs.prefix, kDatasetContentIdLabel));
    return root_ / kObjectsDirectory / kJsonlBlobs.directory / (std::string(identity) + std::string(kJsonlBlobs.extension));
}

Result<std::uint64_t> WorkspaceStore::publish_jsonl_blob(const Path& source, std::string_view identity) const {
    Path blob = TRY(jsonl_blob_path(identity));
    // A blob that is already there is hashed in full, so publishing again costs a complete read
    // but never returns success for damaged content.
    if (posix::stat(blob).ok()) return verify_recordset_file(blob, identity);
    // No byte count is checked because the publisher does not know one yet; it learns the count
    // from the return value.
    auto copied = copy_recordset_no_clobber(source, blob, identity, false, 0, kJsonlBlobLabel, false);
    if (copied.ok()) return copied->bytes;
    // Another writer won the race, or something else holds the name.
    if (copied.error().is<OutputExistsError>()) return verify_recordset_file(blob, identity);
    return std::move(copied).error();
}

Result<CopyOutcome> WorkspaceStore::materialize_jsonl_blob(std::string_view identity, std::uint64_t expected_bytes,
                                                           const Path& output) const {
    Path blob = TRY(jsonl_blob_path(identity));
    if (!posix::stat(blob).ok()) return raise(RevisionContentUnavailableError{});
    return copy_recordset_no_clobber(blob, output, identity, true, expected_bytes, "materialized revision", true);
}

Result<Path> WorkspaceStore::verified_jsonl_blob_path(std::string_view identity, std::uint64_t expected_bytes) const {
    Path blob = TRY(jsonl_blob_path(identity));
    // lstat looks at the name itself, so a dangling link is not taken for a missing blob: it goes
    // on to verification and is reported as corrupt.
    auto st = posix::lstat(blob);
    if (!st.ok()) {
        if (st.error().os_errno() == ENOENT) return raise(RevisionContentUnavailableError{});
        return raise(RevisionContentCorruptError{});
    }
    std::uint64_t bytes = TRY(verify_recordset_file(blob, identity));
    if (bytes != expected_bytes) return raise(RevisionContentCorruptError{});
    return blob;
}

}  // namespace vostrel_core::workspace_store
