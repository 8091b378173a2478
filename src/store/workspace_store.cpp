#include "store/workspace_store.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "store/revision.hpp"

namespace vostrel_core::store {

namespace {

std::string fill(std::string_view head, std::string_view value, std::string_view tail) {
    std::string out(head);
    out += value;
    out += tail;
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kJsonlBlobLabel = "JSONL revision blob";
constexpr std::string_view kDatasetContentIdLabel = "dataset content ID";

}  // namespace

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

void WorkspaceLock::release() {
    if (!file_.valid()) return;
    (void)fs::unlock(file_);
    (void)file_.close();
}

Result<WorkspaceStore> WorkspaceStore::open(const Path& path) {
    Path root = TRY_CTX(fs::canonicalize(path), "cannot resolve workspace store");
    auto st = fs::stat(root);
    if (!st.ok() || !fs::is_directory(*st)) return make_error("workspace store is not a directory");
    return WorkspaceStore(std::move(root));
}

Result<WorkspaceLock> WorkspaceStore::lock_workspace(const Path& root, bool exclusive) {
    const Path lock_path = root / kWorkspaceLockFile;
    fs::Fd file = TRY_CTX(fs::open_read_write(lock_path, fs::OpenFlags{.no_follow = true, .non_blocking = true},
                                                    /*create=*/true, 0600),
                             "cannot open workspace transaction lock");
    struct stat st = TRY_CTX(fs::fstat(file), "cannot inspect workspace transaction lock");
    if (!fs::is_regular(st)) return make_error("workspace transaction lock must be a direct regular file");
    if (st.st_nlink != 1) return make_error("workspace transaction lock must not be hard linked");
    TRY_CTX(fs::fchmod(file, 0600), "cannot secure workspace transaction lock");
    auto outcome = TRY_CTX(fs::flock(file, exclusive ? fs::LockMode::exclusive : fs::LockMode::shared,
                                        fs::LockWait::no_wait),
                           "cannot lock workspace transaction");
    if (outcome == fs::LockOutcome::would_block) return core::raise(core::WorkspaceBusyError{});
    return WorkspaceLock(std::move(file));
}

Result<Path> WorkspaceStore::object_path(std::string_view kind_directory, std::string_view identity,
                                         std::string_view prefix) const {
    TRY(store::validate_content_id(identity, prefix, kObjectIdLabel));
    return root_ / kObjectsDirectory / kind_directory / (std::string(identity) + ".json");
}

Result<std::vector<std::string>> WorkspaceStore::list_object_ids(std::string_view kind_directory,
                                                                 std::string_view prefix) const {
    const std::string kind(kind_directory);
    std::vector<std::string> ids;
    auto opened = fs::DirReader::open(root_ / kObjectsDirectory / kind_directory);
    if (!opened.ok()) {
        if (opened.error().os_errno() == ENOENT) return ids;
        return std::move(opened).error().context("cannot list workspace " + kind + " objects");
    }
    fs::DirReader dir = std::move(opened).value();
    constexpr std::string_view kSuffix = ".json";
    for (;;) {
        auto entry = TRY_CTX(dir.next(), "cannot inspect workspace " + kind + " object");
        if (!entry) break;
        fs::FileType type = TRY_CTX(dir.type_of(*entry), "cannot inspect workspace " + kind + " object type");
        if (type != fs::FileType::regular)
            return make_error("workspace " + kind + " objects must be direct regular files");
        const std::string& name = entry->name;
        if (!utf8::is_valid(name)) return make_error("workspace " + kind + " object name is not valid UTF-8");
        // A crash between creating and renaming leaves the writer's temporary
        // file behind; it is not an object and must not block the store.
        if (is_atomic_writer_temporary_name(name)) continue;
        if (name.size() < kSuffix.size() || !name.ends_with(kSuffix))
            return make_error("workspace " + kind + " object name is invalid");
        std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
        TRY(store::validate_content_id(id, prefix, kObjectIdLabel));
        ids.emplace_back(id);
        if (ids.size() > kMaxObjectsPerKind)
            return make_error("workspace " + kind + " object count exceeds " + std::to_string(kMaxObjectsPerKind));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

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

Status publish_immutable(const Path& path, std::string_view bytes, std::string_view label) {
    if (!fs::stat(path).ok()) return fs::save_file_atomically(path, bytes, label);
    const std::string read_error = fill("cannot read existing ", label, "");
    // Reading one byte past the new content is enough to tell a difference,
    // and keeps a huge or endless file from filling memory.
    fs::Fd file = TRY_CTX(fs::open_read(path, fs::OpenFlags{.non_blocking = true}), read_error);
    std::string existing = TRY_CTX(fs::read_bounded(file, bytes.size(), bytes.size()), read_error);
    if (existing != bytes) return make_error(fill("existing ", label, " has different content"));
    return {};
}

Result<std::string> load_bounded_bytes(const Path& path, std::uint64_t maximum, std::string_view label) {
    // The path itself must not be a link; the loader repeats the type check
    // on the descriptor, so a path swapped after the lstat cannot lead the
    // read elsewhere.
    struct stat path_st = TRY_CTX(fs::lstat(path), fill("cannot inspect ", label, " path"));
    if (!fs::is_regular(path_st)) return make_error(fill("", label, " must be a direct regular file"));
    return fs::load_bounded(path, maximum, {.final_link = fs::FinalLink::refuse},
                            {.open = fill("cannot open ", label, ""),
                             .inspect = fill("cannot inspect ", label, ""),
                             .read = fill("cannot read ", label, ""),
                             .too_large = fill("", label, " exceeds " + std::to_string(maximum) + " bytes"),
                             .not_regular = fill("", label, " must be a regular file")});
}

Result<std::string> load_bounded_text(const Path& path, std::uint64_t maximum, std::string_view label) {
    std::string bytes = TRY(load_bounded_bytes(path, maximum, label));
    if (!utf8::is_valid(bytes)) return make_error(fill("", label, " is not valid UTF-8"));
    return bytes;
}

Result<fs::Fd> open_direct_file(const Path& path, std::string_view label, bool require_single_link) {
    const fs::LoadOptions options{fs::FinalLink::refuse,
                                  require_single_link ? fs::LinkCount::single : fs::LinkCount::any};
    fs::OpenedFile file = TRY(fs::open_regular(
        path, options,
        {.open = fill("cannot open ", label, ""),
         .inspect = fill("cannot inspect ", label, ""),
         .not_regular = fill("", label, " must be a direct, unlinked regular file")}));
    return std::move(file.fd);
}

// ---------------------------------------------------------------- typed objects

Status require_identity(std::string_view found, std::string_view requested, std::string_view message) {
    if (found != requested) return make_error(std::string(message));
    return {};
}

Status WorkspaceStore::publish_object(const ObjectKind& kind, std::string_view identity,
                                      std::string_view bytes) const {
    Path path = TRY(object_path(kind, identity));
    return publish_immutable(path, bytes, kind.label);
}

Result<std::string> WorkspaceStore::load_object_bytes(const ObjectKind& kind, std::string_view identity) const {
    Path path = TRY(object_path(kind, identity));
    if (!kind.load_bound) return make_error(fill("", kind.label, " objects have no load bound"));
    return load_bounded_bytes(path, *kind.load_bound, kind.label);
}

Result<std::string> WorkspaceStore::load_object_text(const ObjectKind& kind, std::string_view identity) const {
    Path path = TRY(object_path(kind, identity));
    if (!kind.load_bound) return make_error(fill("", kind.label, " objects have no load bound"));
    return load_bounded_text(path, *kind.load_bound, kind.label);
}

Status WorkspaceStore::publish_change_declaration(const ChangeDeclaration& declaration) const {
    std::string bytes = TRY(declaration.to_json());
    return publish_object(kChangeDeclarations, declaration.change_id, bytes);
}

Result<ChangeDeclaration> WorkspaceStore::load_change_declaration(std::string_view identity) const {
    return load_object<ChangeDeclaration>(
        kChangeDeclarations, identity, ChangeDeclaration::from_json,
        [](const ChangeDeclaration& d) -> std::string_view { return d.change_id; },
        "change declaration identity does not match its filename");
}

Result<std::vector<ChangeDeclaration>> WorkspaceStore::list_change_declarations() const {
    return list_objects(kChangeDeclarations, [this](std::string_view id) { return load_change_declaration(id); });
}

Status WorkspaceStore::publish_changeset(const DatasetChangeset& changeset) const {
    std::string bytes = TRY(changeset.to_json());
    return publish_object(kChangesets, changeset.changeset_id, bytes);
}

Result<DatasetChangeset> WorkspaceStore::load_changeset(std::string_view identity) const {
    return load_object<DatasetChangeset>(
        kChangesets, identity, DatasetChangeset::from_json,
        [](const DatasetChangeset& c) -> std::string_view { return c.changeset_id; },
        "dataset changeset identity does not match its filename");
}

Result<std::vector<DatasetChangeset>> WorkspaceStore::list_changesets() const {
    return list_objects(kChangesets, [this](std::string_view id) { return load_changeset(id); });
}

namespace {

Status publish_receipt(const WorkspaceStore& store, const ObjectKind& kind, std::string_view identity,
                       std::string_view bytes, std::string_view id_label) {
    TRY(store::validate_content_id(identity, kind.prefix, id_label));
    if (bytes.size() > kMaxPatchReceiptBytes)
        return make_error(fill("", kind.label, " exceeds " + std::to_string(kMaxPatchReceiptBytes) + " bytes"));
    return store.publish_object(kind, identity, bytes);
}

}  // namespace

Status WorkspaceStore::publish_patch_receipt(std::string_view identity, std::string_view bytes) const {
    return publish_receipt(*this, kPatchApplies, identity, bytes, "patch apply ID");
}

Status WorkspaceStore::publish_patch_undo_receipt(std::string_view identity, std::string_view bytes) const {
    return publish_receipt(*this, kPatchUndos, identity, bytes, "patch undo receipt ID");
}

// ---------------------------------------------------------------- HEAD and revisions

namespace {

// Debug form of an optional identity: None or Some("...").
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + utf8::quote(*value) + ")" : "None";
}

// A file read completely, following links, as UTF-8 text. A missing file
// is reported as failing inspection.
struct ReadMessages {
    std::string inspect, too_large, read;
};

Result<std::string> read_whole_text(const Path& path, std::uint64_t maximum, const ReadMessages& m) {
    std::string text = TRY(fs::load_bounded(
        path, maximum, {}, {.open = m.inspect, .inspect = m.inspect, .read = m.read, .too_large = m.too_large}));
    if (!utf8::is_valid(text)) return make_error("stream did not contain valid UTF-8").context(m.read);
    return text;
}

// ".refs.lock", held like the workspace lock: no link followed, a private
// regular file with a single link.
Result<fs::Fd> open_refs_lock(const Path& root) {
    constexpr std::string_view kOpenError = "cannot open workspace refs lock";
    fs::Fd file = TRY_CTX(fs::open_read_write(root / kRefsLockFile,
                                                    fs::OpenFlags{.no_follow = true, .non_blocking = true},
                                                    /*create=*/true, 0600),
                             std::string(kOpenError));
    struct stat st = TRY_CTX(fs::fstat(file), std::string(kOpenError));
    if (!fs::is_direct_regular(st, true))
        return make_error("workspace refs lock must be a direct, unlinked regular file")
            .context(std::string(kOpenError));
    return file;
}

}  // namespace

Result<WorkspaceRefs> WorkspaceRefs::create(std::string head) {
    TRY(store::validate_content_id(head, kRevisions.prefix, "HEAD"));
    return WorkspaceRefs{1, std::move(head)};
}

Result<WorkspaceRefs> WorkspaceRefs::from_json(std::string_view text) {
    if (text.size() > kMaxRefsBytes)
        return make_error("workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes");
    WorkspaceRefs refs = TRY_CTX(json::decode<WorkspaceRefs>(text), "invalid workspace refs JSON");
    if (refs.schema_version != 1)
        return make_error("unsupported refs schema " + std::to_string(refs.schema_version));
    TRY(store::validate_content_id(refs.head, kRevisions.prefix, "HEAD"));
    return refs;
}

std::string WorkspaceRefs::to_json() const { return json::encode_pretty(*this); }

Result<WorkspaceRefs> WorkspaceStore::load_refs() const {
    std::string text = TRY(read_whole_text(root_ / kRefsFile, kMaxRefsBytes,
                                           {"cannot inspect workspace refs",
                                            "workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes",
                                            "cannot read workspace refs"}));
    return WorkspaceRefs::from_json(text);
}

Status WorkspaceStore::compare_and_swap_head(const std::optional<std::string>& expected,
                                             std::string_view new_head) const {
    TRY(store::validate_content_id(new_head, kRevisions.prefix, "new HEAD"));
    TRY_CTX(load_revision(new_head), "new HEAD does not name a valid revision");
    if (expected) TRY(store::validate_content_id(*expected, kRevisions.prefix, "expected HEAD"));

    // Closing the descriptor, on every path, releases the lock.
    fs::Fd lock = TRY(open_refs_lock(root_));
    TRY_CTX(fs::flock(lock, fs::LockMode::exclusive, fs::LockWait::block), "cannot lock workspace refs");

    const Path refs_path = root_ / kRefsFile;
    std::optional<std::string> current;
    if (fs::stat(refs_path).ok()) current = TRY(load_refs()).head;
    if (expected != current)
        return core::raise(core::ConcurrentModificationError("workspace HEAD changed; expected " + debug_optional(expected) +
                                                 ", found " + debug_optional(current)));

    WorkspaceRefs refs = TRY(WorkspaceRefs::create(std::string(new_head)));
    TRY(fs::save_file_atomically(refs_path, refs.to_json(), "workspace refs"));
    // The new file and its directory entry are durable: the swap has
    // happened, and a failing close cannot undo it.
    (void)lock.close();
    return {};
}

Status WorkspaceStore::publish_revision(const store::DatasetRevision& revision) const {
    Path path = TRY(object_path(kRevisions, revision.revision_id));
    std::string bytes = TRY(revision.to_json());
    return publish_immutable(path, bytes, kRevisions.label);
}

Result<store::DatasetRevision> WorkspaceStore::load_revision(std::string_view identity) const {
    Path path = TRY(object_path(kRevisions, identity));
    std::string text = TRY(read_whole_text(path, *kRevisions.load_bound,
                                           {"cannot inspect workspace revision object", "revision object is too large",
                                            "cannot read workspace revision object"}));
    store::DatasetRevision revision = TRY(store::DatasetRevision::from_json(text));
    if (revision.revision_id != identity) return make_error("revision object identity does not match its filename");
    return revision;
}

// ---------------------------------------------------------------- JSONL blobs

Result<RecordsetDigest> stream_recordset(const fs::Fd& source, const fs::Fd* writer) {
    core::ContentIdHasher hasher(core::kJsonlRecordsetV1);
    auto buffer = std::make_unique<char[]>(kRecordsetChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t n = TRY(fs::read_some(source, buffer.get(), kRecordsetChunkBytes));
        if (n == 0) break;
        std::string_view chunk(buffer.get(), n);
        hasher.update(chunk);
        if (writer != nullptr) TRY(fs::write_all(*writer, chunk));
        if (total > UINT64_MAX - n) return make_error("JSONL revision byte count overflow");
        total += n;
    }
    return RecordsetDigest{hasher.content_id(), total};
}

Result<std::uint64_t> verify_recordset_file(const Path& path, std::string_view identity) {
    auto file = open_direct_file(path, kJsonlBlobLabel, true);
    if (!file.ok()) return core::raise(core::RevisionContentCorruptError{});
    RecordsetDigest digest = TRY(stream_recordset(*file, nullptr));
    if (digest.identity != identity) return core::raise(core::RevisionContentCorruptError{});
    return digest.bytes;
}

Result<CopyOutcome> copy_recordset_no_clobber(const Path& source, const Path& destination,
                                              std::string_view identity, bool check_byte_count,
                                              std::uint64_t expected_bytes, std::string_view label,
                                              bool source_is_stored_blob) {
    TRY(store::validate_content_id(identity, kJsonlBlobs.prefix, kDatasetContentIdLabel));

    if (fs::stat(destination).ok() || fs::path_exists_no_follow(destination)) {
        auto verified = verify_recordset_file(destination, identity);
        if (!verified.ok()) return core::raise(core::OutputExistsError{});
        if (check_byte_count && *verified != expected_bytes) return core::raise(core::RevisionContentCorruptError{});
        return CopyOutcome{"already_present", *verified};
    }

    fs::OutputSplit split = fs::split_output_path(destination);
    if (!split.parent) return make_error("materialized output has no parent");
    const Path& parent = *split.parent;
    TRY_CTX(fs::mkdir_p(parent, 0777), fill("cannot create ", label, " directory"));
    if (!split.file_name) return make_error("materialized output has no file name");

    auto opened = open_direct_file(source, label, source_is_stored_blob);
    if (!opened.ok()) {
        if (source_is_stored_blob) return core::raise(core::RevisionContentCorruptError{});
        return std::move(opened).error();
    }
    fs::Fd source_file = std::move(opened).value();
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(parent), fill("cannot create ", label, ""));

    // Private until linked, and linked rather than renamed so that a name
    // taken meanwhile is never replaced.
    std::uint64_t copied = 0;
    Status written = fs::write_atomically_at(
        dir, *split.file_name, destination,
        [&](const fs::Fd& temp) -> Status {
            RecordsetDigest digest = TRY(stream_recordset(source_file, &temp));
            if (digest.identity != identity || (check_byte_count && digest.bytes != expected_bytes))
                return core::raise(core::RevisionContentCorruptError{});
            copied = digest.bytes;
            return {};
        },
        {fs::Commit::link, fs::FileMode::owner_only},
        {.create_temporary = fill("cannot create ", label, ""),
         .allocate_temporary = fill("cannot allocate temporary ", label, ""),
         .publish = fill("cannot publish ", label, "")});
    if (!written.ok()) {
        if (written.error().os_errno() == EEXIST)
            return core::raise(core::OutputExistsError{});
        return std::move(written).error();
    }
    return CopyOutcome{"created", copied};
}

Result<Path> WorkspaceStore::jsonl_blob_path(std::string_view identity) const {
    TRY(store::validate_content_id(identity, kJsonlBlobs.prefix, kDatasetContentIdLabel));
    return root_ / kObjectsDirectory / kJsonlBlobs.directory / (std::string(identity) + std::string(kJsonlBlobs.extension));
}

Result<std::uint64_t> WorkspaceStore::publish_jsonl_blob(const Path& source, std::string_view identity) const {
    Path blob = TRY(jsonl_blob_path(identity));
    if (fs::stat(blob).ok()) return verify_recordset_file(blob, identity);
    auto copied = copy_recordset_no_clobber(source, blob, identity, false, 0, kJsonlBlobLabel, false);
    if (copied.ok()) return copied->bytes;
    // Another writer won the race, or something else holds the name.
    if (copied.error().is<core::OutputExistsError>()) return verify_recordset_file(blob, identity);
    return std::move(copied).error();
}

Result<CopyOutcome> WorkspaceStore::materialize_jsonl_blob(std::string_view identity, std::uint64_t expected_bytes,
                                                           const Path& output) const {
    Path blob = TRY(jsonl_blob_path(identity));
    if (!fs::stat(blob).ok()) return core::raise(core::RevisionContentUnavailableError{});
    return copy_recordset_no_clobber(blob, output, identity, true, expected_bytes, "materialized revision", true);
}

Result<Path> WorkspaceStore::verified_jsonl_blob_path(std::string_view identity, std::uint64_t expected_bytes) const {
    Path blob = TRY(jsonl_blob_path(identity));
    auto st = fs::lstat(blob);
    if (!st.ok()) {
        if (st.error().os_errno() == ENOENT) return core::raise(core::RevisionContentUnavailableError{});
        return core::raise(core::RevisionContentCorruptError{});
    }
    std::uint64_t bytes = TRY(verify_recordset_file(blob, identity));
    if (bytes != expected_bytes) return core::raise(core::RevisionContentCorruptError{});
    return blob;
}

}  // namespace vostrel_core::store
