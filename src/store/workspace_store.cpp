/*
 * Keeps a workspace's content-addressed objects, its caches and its HEAD on disk. Publishing an
 * object turns its identity into a file name, opens the kind's directory without following links,
 * and writes through a temporary file, or compares bytes when the name is taken. HEAD moves by
 * compare-and-swap under the refs lock, after the new revision has been loaded. JSONL blobs are
 * hashed while they are copied or read back. Object and cache writes set a leftover mark before
 * creating temporaries, and sweep_dead_leftovers later clears what the marks of dead writers
 * announce.
 */
#include "store/workspace_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/worker_pool.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/hex.hpp"
#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "store/revision.hpp"

namespace vostrel_core::store {

namespace {

// Joins three pieces into one message; an empty head or tail puts the label at the start or the
// end, as in fill("cannot open ", label, "").
std::string fill(std::string_view head, std::string_view value, std::string_view tail) {
    std::string out(head);
    out += value;
    out += tail;
    return out;
}

// Empty text is not a number here, so ".a..1.tmp", whose first number is missing, is not taken for
// a temporary file name.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kJsonlBlobLabel = "JSONL revision blob";
constexpr std::string_view kDatasetContentIdLabel = "dataset content ID";

// One directory of the store, created as the atomic writer creates missing
// parents (mode 0777, unless asked otherwise) and then opened without
// following a link.
Result<fs::DirHandle> make_directory(const fs::DirHandle& parent, std::string_view name, const Path& shown,
                                     const std::string& create_failure, const std::string& open_failure,
                                     mode_t mode = 0777) {
    Status made = parent.mkdir(name, mode);
    // EEXIST is not a failure yet: the name may be a directory made earlier or by another process,
    // and the open below tells whether it can be used.
    const bool existed = !made.ok() && made.error().os_errno() == EEXIST;
    if (!made.ok() && !existed) return std::move(made).error().context(create_failure);
    auto child = parent.open_child_directory(name, shown);
    if (child.ok()) return child;
    // A file holding the name: what creating the directory reports.
    if (existed && child.error().os_errno() == ENOTDIR) return Error::os(EEXIST).context(create_failure);
    return std::move(child).error().context(open_failure);
}

// The table behind find_object_kind and the object sweep. A kind left out of it gets no
// fingerprints, cannot be proved by prove_written, and its directory is not swept for temporaries.
constexpr const ObjectKind* kObjectKinds[] = {&kInventories,  &kRecordStates, &kRecordPages,        &kJsonlPolicies,
                                              &kReviews,      &kRevisions,    &kChangeDeclarations, &kChangesets,
                                              &kPatchApplies, &kPatchUndos,   &kJsonlBlobs};

}  // namespace

// Compares directory names exactly; an unknown name gives nullptr, which callers must test for.
const ObjectKind* find_object_kind(std::string_view directory) {
    for (const ObjectKind* kind : kObjectKinds)
        if (kind->directory == directory) return kind;
    return nullptr;
}

// The path may hold bytes that are not UTF-8, so it is converted lossily for the message.
std::string linked_state_file(const Path& shown) {
    return "workspace state file is a symbolic link: " + utf8::lossy(shown.native());
}

// Gives up the lock held so far before taking over the other's descriptor. Without the self check,
// moving an object onto itself would release the lock it should keep.
WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

void WorkspaceLock::release() {
    // With no valid descriptor there is nothing to unlock, so an object that holds no file can
    // still be destroyed. Failures below are dropped because the destructor has no way to report
    // them.
    if (!file_.valid()) return;
    (void)fs::unlock(file_);
    (void)file_.close();
}

namespace {

// Two purposes keep object and cache leftovers apart, so that one can be swept without the other.
// sweep_dead_leftovers searches for the same texts; after a change here, marks set under the old
// text are no longer found.
constexpr std::string_view kObjectsMarkPurpose = "vostrel-writing-objects";
constexpr std::string_view kCacheMarkPurpose = "vostrel-writing-cache";

}  // namespace

// The directory handle and both marks sit behind shared pointers, so a copy of the store would
// share them. Members are initialised in the order the class declares them, so directory_ has to
// be declared before the marks that take it.
WorkspaceStore::WorkspaceStore(Path root, fs::DirHandle directory)
    : root_(std::move(root)),
      directory_(std::make_shared<const fs::DirHandle>(std::move(directory))),
      objects_mark_(std::make_shared<fs::LeftoverMark>(directory_, kObjectsMarkPurpose)),
      cache_mark_(std::make_shared<fs::LeftoverMark>(directory_, kCacheMarkPurpose)) {}

Result<WorkspaceStore> WorkspaceStore::open(const Path& path) {
    Path root = TRY_CTX(fs::canonicalize(path), "cannot resolve workspace store");
    auto st = fs::stat(root);
    // A failed stat and a path of another type get the same message.
    if (!st.ok() || !fs::is_directory(*st)) return make_error("workspace store is not a directory");
    // The canonical path holds no link; one found now was put there since.
    fs::DirHandle directory = TRY_CTX(fs::DirHandle::open_direct(root), "cannot open workspace store");
    return WorkspaceStore(std::move(root), std::move(directory));
}

// Creates nothing. Each level is opened from its parent's handle, and a missing directory comes
// back as an error carrying ENOENT, which listing and publication preparation treat differently
// from other failures.
Result<fs::DirHandle> WorkspaceStore::open_kind_directory(std::string_view kind) const {
    const Path objects = root_ / kObjectsDirectory;
    fs::DirHandle dir = TRY(directory().open_child_directory(kObjectsDirectory, objects));
    return dir.open_child_directory(kind, objects / kind);
}

// Creates both levels as needed, the second from the handle of the first. Both report through the
// same two messages.
Result<fs::DirHandle> WorkspaceStore::make_kind_directory(std::string_view kind, const std::string& create_failure,
                                                          const std::string& open_failure) const {
    const Path objects = root_ / kObjectsDirectory;
    fs::DirHandle dir = TRY(make_directory(directory(), kObjectsDirectory, objects, create_failure, open_failure));
    return make_directory(dir, kind, objects / kind, create_failure, open_failure);
}

// Takes the workspace lock without waiting: a conflicting holder gives WorkspaceBusyError instead
// of a block. The lock lasts as long as the returned object, whose destructor releases it, so the
// caller must keep it alive for the whole of the protected work.
Result<WorkspaceLock> WorkspaceStore::lock_workspace(const fs::DirHandle& root, bool exclusive) {
    // no_follow refuses a link at the name, and non_blocking keeps the open from waiting on some
    // special files; the type is checked afterwards.
    fs::Fd file =
        TRY_CTX(root.open_read_write(kWorkspaceLockFile, fs::OpenFlags{.no_follow = true, .non_blocking = true},
                                     /*create=*/true, 0600),
                "cannot open workspace transaction lock");
    // Inspected through the descriptor and not by name, so the file examined is the very one that
    // gets locked.
    struct stat st = TRY_CTX(fs::fstat(file), "cannot inspect workspace transaction lock");
    if (!fs::is_regular(st)) return make_error("workspace transaction lock must be a direct regular file");
    // A second hard link would mean the same file is reachable under another name. The test comes
    // before the mode change below, which acts on the file whatever it is called.
    if (st.st_nlink != 1) return make_error("workspace transaction lock must not be hard linked");
    // The 0600 given at the open applies just to a newly created file; this sets it on one that
    // was already there.
    TRY_CTX(fs::fchmod(file, 0600), "cannot secure workspace transaction lock");
    auto outcome =
        TRY_CTX(fs::flock(file, exclusive ? fs::LockMode::exclusive : fs::LockMode::shared, fs::LockWait::no_wait),
                "cannot lock workspace transaction");
    if (outcome == fs::LockOutcome::would_block) return core::raise(core::WorkspaceBusyError{});
    return WorkspaceLock(std::move(file));
}

Result<Path> WorkspaceStore::object_path(std::string_view kind_directory, std::string_view identity,
                                         std::string_view prefix) const {
    // The identity is checked before it becomes part of a path, so a text such as "../x" is
    // refused here.
    TRY(store::validate_content_id(identity, prefix, kObjectIdLabel));
    return root_ / kObjectsDirectory / kind_directory / (std::string(identity) + ".json");
}

// Returns the identities in byte order, whatever order the directory yields. An entry that is
// neither an object nor a writer's temporary file fails the whole listing instead of being
// skipped.
Result<std::vector<std::string>> WorkspaceStore::list_object_ids(std::string_view kind_directory,
                                                                 std::string_view prefix) const {
    const std::string kind(kind_directory);
    std::vector<std::string> ids;
    auto kind_dir = open_kind_directory(kind_directory);
    if (!kind_dir.ok()) {
        // A kind whose directory was never created simply has no objects; other failures to open
        // it are errors.
        if (kind_dir.error().os_errno() == ENOENT) return ids;
        return std::move(kind_dir).error().context("cannot list workspace " + kind + " objects");
    }
    fs::DirReader dir = TRY_CTX(fs::DirReader::open_at(kind_dir->fd()), "cannot list workspace " + kind + " objects");
    constexpr std::string_view kSuffix = ".json";
    for (;;) {
        auto entry = TRY_CTX(dir.next(), "cannot inspect workspace " + kind + " object");
        if (!entry) break;
        fs::FileType type = TRY_CTX(dir.type_of(*entry), "cannot inspect workspace " + kind + " object type");
        // The type is tested before the name, so a directory or a link named like a temporary file
        // fails the listing too.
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
        // Tested after the append: exactly kMaxObjectsPerKind objects pass and the next one fails,
        // which bounds the memory a huge directory can take.
        if (ids.size() > kMaxObjectsPerKind)
            return make_error("workspace " + kind + " object count exceeds " + std::to_string(kMaxObjectsPerKind));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Works from the right, because the target name may contain dots itself. ".a.json.12.3.tmp" leaves
// "a.json.12.3"; "3" and then "12" are digits, and "a.json" remains as the target. ".a.3.tmp"
// holds one number instead of two and is refused.
bool is_atomic_writer_temporary_name(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    // The leading dot and the tail must not overlap: ".tmp" is four bytes, one short of the
    // minimum, and fails here, so the length computed below cannot wrap around.
    if (name.size() < 1 + kTail.size() || name.front() != '.' || !name.ends_with(kTail)) return false;
    std::string_view middle = name.substr(1, name.size() - 1 - kTail.size());  // <name>.<pid>.<attempt>
    std::size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    middle = middle.substr(0, dot);
    dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    // dot is now the length of the target name. In "..1.2.tmp" nothing stands before the numbers,
    // so it is 0 and the name is refused.
    return dot > 0;
}

namespace {

// The existing file of publish_immutable, once open: equal bytes are
// accepted, anything else refused.
Status compare_existing(Result<fs::Fd> opened, std::string_view bytes, std::string_view label) {
    // Built once, because opening and reading report with the same text.
    const std::string read_error = fill("cannot read existing ", label, "");
    fs::Fd file = TRY_CTX(std::move(opened), read_error);
    // Reading one byte past the new content is enough to tell a difference,
    // and keeps a huge or endless file from filling memory.
    std::string existing = TRY_CTX(fs::read_bounded(file, bytes.size(), bytes.size()), read_error);
    // Equal content counts as success, which lets a publication be repeated. The existing file is
    // not rewritten in either case.
    if (existing != bytes) return make_error(fill("existing ", label, " has different content"));
    return {};
}

// publish_immutable for a name in an open directory of the store, whose
// temporaries the mark announces; shown is its path.
Status publish_immutable_at(const fs::DirHandle& dir, std::string_view name, const Path& shown, std::string_view bytes,
                            std::string_view label, fs::LeftoverMark& mark) {
    // Any failure of the stat, not just absence, leads to the write, whose own error then reaches
    // the caller.
    if (!dir.stat_entry(name).ok()) {
        const fs::WriteMessages messages = fs::WriteMessages::for_label(label, fs::Commit::replace);
        // The mark comes before the temporary file, so a crash in between or during the write
        // leaves a mark for sweep_dead_leftovers to find. In the other order a temporary could
        // remain with nothing to announce it.
        TRY_CTX(mark.set(), messages.create_temporary);
        // left_to_mark leaves stale temporaries to that sweep.
        return fs::save_bytes_at(dir, name, shown, bytes, {.stale = fs::StaleTemporaries::left_to_mark}, messages);
    }
    // non_blocking keeps the open from hanging when a FIFO holds the name.
    return compare_existing(dir.open_read_entry(name, fs::OpenFlags{.non_blocking = true}), bytes, label);
}

// The limit appears in the message as a number: a maximum of 4096 and the label "policy" give
// "policy exceeds 4096 bytes".
fs::LoadMessages bounded_load_messages(std::uint64_t maximum, std::string_view label) {
    return {.open = fill("cannot open ", label, ""),
            .inspect = fill("cannot inspect ", label, ""),
            .read = fill("cannot read ", label, ""),
            .too_large = fill("", label, " exceeds " + std::to_string(maximum) + " bytes"),
            .not_regular = fill("", label, " must be a regular file")};
}

// The name itself must not be a link; the loader repeats the type check on
// the descriptor, so a name swapped after the lstat cannot lead the read
// elsewhere.
Status require_direct_regular(Result<struct stat> st, std::string_view label) {
    // Takes the lstat result as it came, failure included; this is how a missing file is reported
    // as "cannot inspect <label> path".
    struct stat own = TRY_CTX(std::move(st), fill("cannot inspect ", label, " path"));
    if (!fs::is_regular(own)) return make_error(fill("", label, " must be a direct regular file"));
    return {};
}

// A file above maximum is an error; the content is not cut to fit.
Result<std::string> load_bounded_bytes_at(const fs::DirHandle& dir, std::string_view name, std::uint64_t maximum,
                                          std::string_view label) {
    TRY(require_direct_regular(dir.lstat_entry(name), label));
    return fs::load_bounded(dir, name, maximum, {.final_link = fs::FinalLink::refuse},
                            bounded_load_messages(maximum, label));
}

Result<std::string> load_bounded_text_at(const fs::DirHandle& dir, std::string_view name, std::uint64_t maximum,
                                         std::string_view label) {
    std::string bytes = TRY(load_bounded_bytes_at(dir, name, maximum, label));
    // Checked on the whole content, so no multi-byte character is judged by a part of it.
    if (!utf8::is_valid(bytes)) return make_error(fill("", label, " is not valid UTF-8"));
    return bytes;
}

// links decides whether a file with several hard links is accepted: single for stored blobs, any
// for the source that publish_jsonl_blob copies from.
fs::LoadOptions direct_file_options(fs::LinkCount links) { return {fs::FinalLink::refuse, links}; }

// No text for reading or for size is set, since opening a file reads none of its content.
fs::LoadMessages direct_file_messages(std::string_view label) {
    return {.open = fill("cannot open ", label, ""),
            .inspect = fill("cannot inspect ", label, ""),
            .not_regular = fill("", label, " must be a direct, unlinked regular file")};
}

Result<fs::Fd> open_direct_file_at(const fs::DirHandle& dir, std::string_view name, std::string_view label,
                                   fs::LinkCount links) {
    fs::OpenedFile file = TRY(fs::open_regular(dir, name, direct_file_options(links), direct_file_messages(label)));
    return std::move(file.fd);
}

}  // namespace

// The form for callers that hold a path and no directory handle. It sets no leftover mark, so
// sweep_dead_leftovers is not told of its temporary file.
Status publish_immutable(const Path& path, std::string_view bytes, std::string_view label) {
    if (!fs::stat(path).ok()) return fs::save_file_atomically(path, bytes, label);
    return compare_existing(fs::open_read(path, fs::OpenFlags{.non_blocking = true}), bytes, label);
}

Result<std::string> load_bounded_bytes(const Path& path, std::uint64_t maximum, std::string_view label) {
    // The lstat comes first so that a link gets the message about a direct regular file; a link
    // swapped in afterwards is still refused by the load.
    TRY(require_direct_regular(fs::lstat(path), label));
    return fs::load_bounded(path, maximum, {.final_link = fs::FinalLink::refuse},
                            bounded_load_messages(maximum, label));
}

Result<std::string> load_bounded_text(const Path& path, std::uint64_t maximum, std::string_view label) {
    std::string bytes = TRY(load_bounded_bytes(path, maximum, label));
    if (!utf8::is_valid(bytes)) return make_error(fill("", label, " is not valid UTF-8"));
    return bytes;
}

// Returns an open descriptor and no content, which suits files that are streamed, such as JSONL
// blobs.
Result<fs::Fd> open_direct_file(const Path& path, std::string_view label, fs::LinkCount links) {
    fs::OpenedFile file = TRY(fs::open_regular(path, direct_file_options(links), direct_file_messages(label)));
    return std::move(file.fd);
}

// ---------------------------------------------------------------- typed objects

Status require_identity(std::string_view found, std::string_view requested, std::string_view message) {
    // An object's content states its own identity. Comparing it with the requested one catches an
    // object filed under another's name.
    if (found != requested) return make_error(std::string(message));
    return {};
}

// Answers from the directory entry alone. A malformed identity or a directory that cannot be
// opened gives false just like an absent file, and true does not promise that a load will succeed,
// since the content is not read.
bool WorkspaceStore::has_object(const ObjectKind& kind, std::string_view identity) const {
    auto path = object_path(kind, identity);
    if (!path.ok()) return false;
    auto dir = open_kind_directory(kind.directory);
    return dir.ok() && dir->stat_entry(path->filename().native()).ok();
}

std::optional<fs::FileFingerprint> WorkspaceStore::object_fingerprint(const ObjectKind& kind,
                                                                      std::string_view identity) const {
    const ObjectFile file{kind.directory, identity};
    // object_fingerprints returns one slot per input, so front() exists.
    return object_fingerprints(std::span(&file, 1)).front();
}

// Results line up with files by index. An unknown kind, a malformed identity or a file without a
// usable entry leaves its own slot empty, and the others are still filled.
std::vector<std::optional<fs::FileFingerprint>> WorkspaceStore::object_fingerprints(
    std::span<const ObjectFile> files) const {
    std::vector<std::optional<fs::FileFingerprint>> out(files.size());
    // Shared by the whole batch, so that a kind's directory is opened once and not per file.
    Fingerprinter fingerprints(*this);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ObjectKind* kind = find_object_kind(files[i].kind);
        // Must come before the decoding below, which relies on 64 hex digits standing after the
        // prefix and its underscore.
        if (!kind || !store::validate_content_id(files[i].identity, kind->prefix, kObjectIdLabel)) continue;
        blake3::Digest digest;
        const std::string_view digits = files[i].identity.substr(kind->prefix.size() + 1);
        // Two digits make one byte, high half first: "a3" gives 10 << 4 | 3 = 163.
        for (std::size_t b = 0; b < digest.size(); ++b)
            digest[b] = static_cast<std::uint8_t>(hex::value(digits[2 * b]) << 4 | hex::value(digits[2 * b + 1]));
        out[i] = fingerprints.of(*kind, digest);
    }
    return out;
}

// Takes the digest in binary form, writes the file name into a stack buffer and reads the entry's
// metadata through the kind's open directory. The file itself is not opened.
std::optional<fs::FileFingerprint> WorkspaceStore::Fingerprinter::of(const ObjectKind& kind,
                                                                     const blake3::Digest& digest) {
    // The name is "<prefix>_<hex digest><extension>", built in place.
    char name[128];
    const std::size_t length = kind.prefix.size() + 1 + 2 * digest.size() + kind.extension.size();
    // A 32-byte digest and the underscore take 65 characters, so prefix and extension together may
    // have up to 62; that makes 127 and leaves one byte for the terminator. A longer name gives no
    // fingerprint instead of running past the buffer.
    if (length >= sizeof name) return std::nullopt;
    char* out = std::copy(kind.prefix.begin(), kind.prefix.end(), name);
    *out++ = '_';
    // Does not advance out, hence the offset of two characters per byte on the next line.
    hex::write_lower(digest, out);
    out = std::copy(kind.extension.begin(), kind.extension.end(), out + 2 * digest.size());
    *out = '\0';
    auto dir = std::find_if(opened_.begin(), opened_.end(), [&](const auto& d) { return d.first == kind.directory; });
    if (dir == opened_.end()) {
        auto handle = store_.open_kind_directory(kind.directory);
        // A failed open is remembered too, as an empty optional, so later objects of the kind
        // return at once. A directory created after that stays unseen by this Fingerprinter.
        opened_.emplace_back(kind.directory, handle ? std::optional(std::move(handle).value()) : std::nullopt);
        dir = std::prev(opened_.end());
    }
    if (!dir->second) return std::nullopt;
    auto st = dir->second->lstat_entry(std::string_view(name, length));
    // The entry was read without following links, so a link gives no fingerprint even when it
    // leads to a regular file.
    if (!st || !fs::is_regular(*st)) return std::nullopt;
    return fs::FileFingerprint::of(*st);
}

// Shows that files just written hold the given bytes, and returns fingerprints to know them by
// later. The order matters: wait for timestamps to settle, note the time, take the fingerprints,
// then read the content back. An empty result means that no proof was obtained; a mismatch is just
// one of the possible reasons.
std::optional<WorkspaceStore::WrittenProof> WorkspaceStore::prove_written(
    std::span<const ObjectFile> files, std::span<const std::string_view> bytes) const {
    // The two spans are paired by index, so different lengths cannot be compared.
    if (files.size() != bytes.size()) return std::nullopt;
    // Only what settles within a tick is waited for: the files just written.
    const std::int64_t start = fs::realtime_ns();
    const std::int64_t bound = start + fs::timestamp_tick_ns();
    std::int64_t settled = start;
    for (const auto& written : object_fingerprints(files)) {
        if (!written) return std::nullopt;
        // With start 1000 and a tick of 10, bound is 1010. A file settling at 1006 moves settled
        // to 1006, one that settled at 990 changes nothing, and one at 5000, such as a file dated
        // in the future, is passed over.
        if (written->settled_ns() <= bound) settled = std::max(settled, written->settled_ns());
    }
    // One wait covers all the files, as settled is the latest of the accepted times; it asks for
    // at most one tick.
    if (settled > start) std::this_thread::sleep_for(std::chrono::nanoseconds(settled - start));
    WrittenProof proof;
    // Noted after the wait and before the fingerprints that go into the proof. The first round
    // above served just to find how long to wait.
    proof.recorded_ns = fs::realtime_ns();
    for (const auto& now : object_fingerprints(files)) {
        if (!now) return std::nullopt;
        proof.files.push_back(*now);
    }
    // Read back after the fingerprints: a write since shows in them.
    std::atomic<bool> differs{false};
    // A std::system_error, as thrown when a thread cannot be started, ends in no proof instead of
    // reaching the caller.
    try {
        worker_pool::run_indexed(std::min<std::size_t>(worker_pool::core_count(), 8), files.size(), [&](std::size_t i) {
            // Once a difference is known, files not yet started are not read. Relaxed order is
            // enough because the flag guards no other data.
            if (differs.load(std::memory_order_relaxed)) return;
            const ObjectKind* kind = find_object_kind(files[i].kind);
            // An unknown kind becomes a failed load and so counts as a difference; its empty
            // message is shown to nobody. A kind without a load bound fails to load as well, so
            // its files cannot be proved this way.
            auto stored = kind ? load_object_bytes(*kind, files[i].identity) : Result<std::string>(make_error(""));
            if (!stored.ok() || *stored != bytes[i]) differs.store(true, std::memory_order_relaxed);
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (differs.load()) return std::nullopt;
    return proof;
}

// Creates the directory when it is missing, so reading code calls open_kind_directory instead.
Result<fs::DirHandle> WorkspaceStore::publication_directory(const ObjectKind& kind) const {
    // Blobs keep the messages their copy has always given.
    if (kind.directory == kJsonlBlobs.directory)
        return make_kind_directory(kind.directory, fill("cannot create ", kJsonlBlobLabel, " directory"),
                                   fill("cannot create ", kJsonlBlobLabel, ""));
    return make_kind_directory(kind.directory, fill("cannot create ", kind.label, " output directory"),
                               fill("cannot open ", kind.label, " output directory"));
}

Status WorkspaceStore::prepare_publication(std::initializer_list<const ObjectKind*> kinds) const {
    // Every kind directory already there is opened first, so that one that
    // refuses (a link, a file) fails the command before another is created.
    std::vector<const ObjectKind*> missing;
    for (const ObjectKind* kind : kinds) {
        // Null entries are skipped, so a caller can name a kind conditionally.
        if (!kind) continue;
        auto opened = open_kind_directory(kind->directory);
        if (opened.ok()) continue;
        // Absence is left for the second pass. Another failure goes through publication_directory
        // at once, which reports the obstacle in the wording a publication of that kind uses.
        if (opened.error().os_errno() == ENOENT)
            missing.push_back(kind);
        else
            TRY(publication_directory(*kind));
    }
    for (const ObjectKind* kind : missing) TRY(publication_directory(*kind));
    return {};
}

// Checks the form of the identity but does not compare it with the bytes: the caller must pass a
// matching pair. Publishing the same pair again succeeds, while other bytes under the same
// identity are an error.
Status WorkspaceStore::publish_object(const ObjectKind& kind, std::string_view identity, std::string_view bytes) const {
    Path path = TRY(object_path(kind, identity));
    fs::DirHandle dir = TRY(publication_directory(kind));
    return publish_immutable_at(dir, path.filename().native(), path, bytes, kind.label, *objects_mark_);
}

// Returns the stored bytes without parsing or hashing them; a caller that needs the identity
// confirmed has to do so itself.
Result<std::string> WorkspaceStore::load_object_bytes(const ObjectKind& kind, std::string_view identity) const {
    Path path = TRY(object_path(kind, identity));
    // A kind without a bound is refused instead of being read without limit, and the dereference
    // of load_bound below relies on this test.
    if (!kind.load_bound) return make_error(fill("", kind.label, " objects have no load bound"));
    // A missing directory is worded like a missing object, so the message does not depend on
    // whether the kind was ever published.
    fs::DirHandle dir = TRY_CTX(open_kind_directory(kind.directory), fill("cannot inspect ", kind.label, " path"));
    return load_bounded_bytes_at(dir, path.filename().native(), *kind.load_bound, kind.label);
}

// The same steps as load_object_bytes, with a UTF-8 check of the content at the end.
Result<std::string> WorkspaceStore::load_object_text(const ObjectKind& kind, std::string_view identity) const {
    Path path = TRY(object_path(kind, identity));
    if (!kind.load_bound) return make_error(fill("", kind.label, " objects have no load bound"));
    fs::DirHandle dir = TRY_CTX(open_kind_directory(kind.directory), fill("cannot inspect ", kind.label, " path"));
    return load_bounded_text_at(dir, path.filename().native(), *kind.load_bound, kind.label);
}

namespace {

// Callers validate the identity first, because the result is used as a file name.
std::string cache_file_name(const CacheKind& kind, std::string_view identity) {
    return std::string(identity) + std::string(kind.extension);
}

}  // namespace

// A bad identity, a missing directory, a file over the bound and a failed read are all a miss, so
// the caller has one case to handle. Reading creates no directory.
std::optional<std::string> WorkspaceStore::load_cache_file(const CacheKind& kind, std::string_view identity) const {
    if (!store::validate_content_id(identity, kind.prefix, kObjectIdLabel).ok()) return std::nullopt;
    const Path cache = root_ / kCacheDirectory;
    auto top = directory().open_child_directory(kCacheDirectory, cache);
    if (!top) return std::nullopt;
    auto dir = top->open_child_directory(kind.directory, cache / kind.directory);
    if (!dir) return std::nullopt;
    // A file with a second hard link is refused along with a symbolic link. The messages can stay
    // empty because the error is dropped below.
    auto bytes = fs::load_bounded(*dir, cache_file_name(kind, identity), kind.load_bound,
                                  {.final_link = fs::FinalLink::refuse, .links = fs::LinkCount::single}, {});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// Unlike an object, a cache file that already exists is replaced without a comparison.
Status WorkspaceStore::save_cache_file(const CacheKind& kind, std::string_view identity, std::string_view bytes) const {
    TRY(store::validate_content_id(identity, kind.prefix, kObjectIdLabel));
    const Path cache = root_ / kCacheDirectory;
    const std::string create_failure = fill("cannot create ", kind.label, " directory");
    const std::string open_failure = fill("cannot open ", kind.label, " directory");
    // 0700 applies to directories created here; one that already exists keeps its mode.
    fs::DirHandle top = TRY(make_directory(directory(), kCacheDirectory, cache, create_failure, open_failure, 0700));
    fs::DirHandle dir =
        TRY(make_directory(top, kind.directory, cache / kind.directory, create_failure, open_failure, 0700));
    const std::string name = cache_file_name(kind, identity);
    // Every cache file is checked whole when it is read, so it is not synced.
    const fs::WriteOptions options{.commit = fs::Commit::replace,
                                   .mode = fs::FileMode::owner_only,
                                   .durability = fs::Durability::unsynced,
                                   .stale = fs::StaleTemporaries::left_to_mark};
    // Set ahead of the write, as for objects, so that an interrupted write is announced to the
    // cache sweep.
    TRY(cache_mark_->set());
    return fs::save_bytes_at(dir, name, cache / kind.directory / name, bytes, options,
                             fs::WriteMessages::for_label(kind.label, options.commit));
}

// Removes what dead writers left behind: first the entries matching the caller's own patterns,
// then temporaries inside object and cache directories. The directories are searched only when a
// dead mark says there may be something, which spares the usual run that work. Failed removals at
// the top level are ignored.
void WorkspaceStore::sweep_dead_leftovers(std::span<const fs::LeftoverPattern> top_level, MarkedPlaces places) const {
    std::vector<fs::LeftoverPattern> patterns(top_level.begin(), top_level.end());
    // Results line up with patterns, so the order of these two lines matters: object marks are
    // found at top_level.size() and cache marks one further. With two patterns from the caller,
    // those are indices 2 and 3.
    patterns.push_back(fs::LeftoverMark::pattern(kObjectsMarkPurpose));
    patterns.push_back(fs::LeftoverMark::pattern(kCacheMarkPurpose));
    const int state = directory().fd();
    const auto dead = fs::find_dead_leftovers(state, patterns);
    // Stops before the two mark patterns. A mark must outlast the sweep it calls for and is
    // removed after that has succeeded.
    for (std::size_t i = 0; i < top_level.size(); ++i)
        for (const std::string& name : dead[i]) (void)fs::remove_leftover(state, name, patterns[i].type());

    const fs::LeftoverPattern temporaries = fs::any_temporary_name_pattern(".tmp", fs::LeftoverType::file);
    // A directory that cannot be opened for another reason than absence may
    // still hold something: the mark stays.
    auto sweep = [&](Result<fs::DirHandle> dir) {
        // An absent directory counts as swept, since it can hold no temporary.
        if (!dir.ok()) return dir.error().os_errno() == ENOENT;
        return fs::sweep_leftovers(dir->fd(), temporaries);
    };
    auto clear_marks = [&](const std::vector<std::string>& marks) {
        for (const std::string& name : marks) (void)fs::remove_leftover(state, name, fs::LeftoverType::file);
    };
    const std::vector<std::string>& object_marks = dead[top_level.size()];
    if (!object_marks.empty()) {
        bool clean = true;
        // sweep stands to the left of &&, so the remaining directories are still swept after one
        // has failed; the other way round, the first failure would end the work.
        for (const ObjectKind* kind : kObjectKinds) clean = sweep(open_kind_directory(kind->directory)) && clean;
        // After a failure the marks stay, so that a later run can try again.
        if (clean) clear_marks(object_marks);
    }
    const std::vector<std::string>& cache_marks = dead[top_level.size() + 1];
    // Unless the caller asks for caches as well, their marks are left for a run that does.
    if (places == MarkedPlaces::objects_and_caches && !cache_marks.empty()) {
        const Path cache = root_ / kCacheDirectory;
        auto top = directory().open_child_directory(kCacheDirectory, cache);
        // Without a cache directory there is nothing to sweep and the marks can go; another
        // failure to open it keeps them.
        bool clean = top.ok() || top.error().os_errno() == ENOENT;
        // The loop lists the cache kinds by hand. A kind missing from it would keep its
        // temporaries while the marks that announce them are cleared.
        if (top.ok())
            for (const CacheKind* kind : {&kRecordStateCache})
                clean = sweep(top->open_child_directory(kind->directory, cache / kind->directory)) && clean;
        if (clean) clear_marks(cache_marks);
    }
}

Status WorkspaceStore::publish_change_declaration(const ChangeDeclaration& declaration) const {
    // Serialised before the store is touched, so a declaration that cannot be written as JSON
    // creates no directory or mark.
    std::string bytes = TRY(declaration.to_json());
    return publish_object(kChangeDeclarations, declaration.change_id, bytes);
}

// load_object is given the parser and the way to read the identity from the result, so that a
// declaration stored under another's name is refused.
Result<ChangeDeclaration> WorkspaceStore::load_change_declaration(std::string_view identity) const {
    return load_object<ChangeDeclaration>(
        kChangeDeclarations, identity, ChangeDeclaration::from_json,
        [](const ChangeDeclaration& d) -> std::string_view { return d.change_id; },
        "change declaration identity does not match its filename");
}

// Goes through load_change_declaration, so a listed object passes the same identity check as one
// loaded alone.
Result<std::vector<ChangeDeclaration>> WorkspaceStore::list_change_declarations() const {
    return list_objects(kChangeDeclarations, [this](std::string_view id) { return load_change_declaration(id); });
}

Status WorkspaceStore::publish_changeset(const DatasetChangeset& changeset) const {
    std::string bytes = TRY(changeset.to_json());
    return publish_object(kChangesets, changeset.changeset_id, bytes);
}

// Works as load_change_declaration does, with changeset_id as the identity that must match the
// name.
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
    // publish_object checks the identity again; checking here first puts the receipt's own label
    // in the message.
    TRY(store::validate_content_id(identity, kind.prefix, id_label));
    // A receipt of exactly kMaxPatchReceiptBytes still passes. The test precedes publish_object,
    // so an oversized one creates nothing.
    if (bytes.size() > kMaxPatchReceiptBytes)
        return make_error(fill("", kind.label, " exceeds " + std::to_string(kMaxPatchReceiptBytes) + " bytes"));
    return store.publish_object(kind, identity, bytes);
}

}  // namespace

// The receipt arrives already serialised and is treated as plain bytes; whether they belong to the
// identity is up to the caller.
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

// A file read completely as UTF-8 text; shown is its path. A missing file,
// and a symbolic link in its place, are reported as failing inspection.
struct ReadMessages {
    std::string inspect, too_large, read;
};

Result<std::string> read_whole_text(const fs::DirHandle& dir, std::string_view name, const Path& shown,
                                    std::uint64_t maximum, const ReadMessages& m) {
    std::string text = TRY(fs::load_bounded(dir, name, maximum, {.final_link = fs::FinalLink::refuse},
                                            {.open = m.inspect,
                                             .inspect = m.inspect,
                                             .read = m.read,
                                             .too_large = m.too_large,
                                             .link = linked_state_file(shown)}));
    // Invalid UTF-8 is reported as a read failure, with the cause kept beneath the read message.
    if (!utf8::is_valid(text)) return make_error("stream did not contain valid UTF-8").context(m.read);
    return text;
}

// ".refs.lock", held like the workspace lock: no link followed, a private
// regular file with a single link.
Result<fs::Fd> open_refs_lock_file(const fs::DirHandle& root) {
    constexpr std::string_view kOpenError = "cannot open workspace refs lock";
    // The lock has a file of its own because a swap replaces the refs file: a lock on the old file
    // would not hold off a process that opens the new one.
    fs::Fd file = TRY_CTX(root.open_read_write(kRefsLockFile, fs::OpenFlags{.no_follow = true, .non_blocking = true},
                                               /*create=*/true, 0600),
                          std::string(kOpenError));
    struct stat st = TRY_CTX(fs::fstat(file), std::string(kOpenError));
    if (!fs::is_direct_regular(st, fs::LinkCount::single))
        return make_error("workspace refs lock must be a direct, unlinked regular file")
            .context(std::string(kOpenError));
    return file;
}

}  // namespace

// Checks only the form of head. Whether it names a stored revision is tested by check_swap.
Result<WorkspaceRefs> WorkspaceRefs::create(std::string head) {
    TRY(store::validate_content_id(head, kRevisions.prefix, "HEAD"));
    return WorkspaceRefs{1, std::move(head)};
}

Result<WorkspaceRefs> WorkspaceRefs::from_json(std::string_view text) {
    // The size is tested here as well as in load_refs, because the text may come from another
    // caller.
    if (text.size() > kMaxRefsBytes)
        return make_error("workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes");
    WorkspaceRefs refs = TRY_CTX(json::decode<WorkspaceRefs>(text), "invalid workspace refs JSON");
    // Tested before head, so refs of another schema with a different form of head are reported as
    // unsupported and not as a bad HEAD.
    if (refs.schema_version != 1) return make_error("unsupported refs schema " + std::to_string(refs.schema_version));
    TRY(store::validate_content_id(refs.head, kRevisions.prefix, "HEAD"));
    return refs;
}

std::string WorkspaceRefs::to_json() const { return json::encode_pretty(*this); }

Result<WorkspaceRefs> WorkspaceStore::load_refs() const {
    // A missing refs file is an error here; swap_head, where having no HEAD yet is a valid state,
    // looks for the file before calling this.
    std::string text = TRY(read_whole_text(
        directory(), kRefsFile, root_ / kRefsFile, kMaxRefsBytes,
        {"cannot inspect workspace refs", "workspace refs exceed " + std::to_string(kMaxRefsBytes) + " bytes",
         "cannot read workspace refs"}));
    return WorkspaceRefs::from_json(text);
}

// Runs before the refs lock is taken, so that loading a revision does not hold up other writers.
Status WorkspaceStore::check_swap(const std::optional<std::string>& expected, std::string_view new_head) const {
    TRY(store::validate_content_id(new_head, kRevisions.prefix, "new HEAD"));
    // Loading shows that the revision is present, decodes and matches its file name, so HEAD is
    // not pointed at a missing object. The objects the revision refers to are not looked at.
    TRY_CTX(load_revision(new_head), "new HEAD does not name a valid revision");
    if (expected) TRY(store::validate_content_id(*expected, kRevisions.prefix, "expected HEAD"));
    return {};
}

// An empty expected value means that no HEAD may exist yet; it does not mean that any HEAD will
// do.
Status WorkspaceStore::compare_and_swap_head(const std::optional<std::string>& expected,
                                             std::string_view new_head) const {
    TRY(check_swap(expected, new_head));
    return swap_head(TRY(open_refs_lock_file(directory())), expected, new_head);
}

// Opens and checks the lock file without locking it; swap_head takes the lock. A caller can thus
// learn that the file is unusable before it does its other work.
Result<RefsLockFile> WorkspaceStore::open_refs_lock() const {
    return RefsLockFile(TRY(open_refs_lock_file(directory())));
}

// Takes over the lock file, which is closed by the end of the call, so one RefsLockFile serves one
// swap.
Status WorkspaceStore::compare_and_swap_head(RefsLockFile lock, const std::optional<std::string>& expected,
                                             std::string_view new_head) const {
    TRY(check_swap(expected, new_head));
    return swap_head(std::move(lock.file_), expected, new_head);
}

// Reads, compares and replaces HEAD under one exclusive lock, waiting for it if need be. If the
// comparison came before the lock, two writers could both see the old HEAD and the second would
// overwrite the first.
Status WorkspaceStore::swap_head(fs::Fd lock, const std::optional<std::string>& expected,
                                 std::string_view new_head) const {
    // Closing the descriptor, on every path, releases the lock.
    TRY_CTX(fs::flock(lock, fs::LockMode::exclusive, fs::LockWait::block), "cannot lock workspace refs");

    std::optional<std::string> current;
    // current stays empty when there is no refs file. Once the file is found, failing to read or
    // parse it ends the swap, so damaged refs do not pass for an absent HEAD.
    if (directory().stat_entry(kRefsFile).ok()) current = TRY(load_refs()).head;
    // Presence is compared as well as text: an expected value with no HEAD on disk fails, and so
    // does an empty one when a HEAD exists.
    if (expected != current)
        return core::raise(core::ConcurrentModificationError(
            "workspace HEAD changed; expected " + debug_optional(expected) + ", found " + debug_optional(current)));

    WorkspaceRefs refs = TRY(WorkspaceRefs::create(std::string(new_head)));
    // Written while the lock is still held; released earlier, another swap could compare against
    // the old HEAD.
    TRY(fs::save_bytes_at(directory(), kRefsFile, root_ / kRefsFile, refs.to_json(), {},
                          fs::WriteMessages::for_label("workspace refs", fs::Commit::replace)));
    // The new file and its directory entry are durable: the swap has
    // happened, and a failing close cannot undo it.
    (void)lock.close();
    return {};
}

Status WorkspaceStore::publish_revision(const store::DatasetRevision& revision) const {
    // The path itself is not used; the call refuses a malformed revision_id before the revision is
    // serialised.
    TRY(object_path(kRevisions, revision.revision_id));
    std::string bytes = TRY(revision.to_json());
    return publish_object(kRevisions, revision.revision_id, bytes);
}

// Reads through read_whole_text and not load_object_text, so that a link in place of the object is
// named with its path.
Result<store::DatasetRevision> WorkspaceStore::load_revision(std::string_view identity) const {
    Path path = TRY(object_path(kRevisions, identity));
    const ReadMessages messages{"cannot inspect workspace revision object", "revision object is too large",
                                "cannot read workspace revision object"};
    fs::DirHandle dir = TRY_CTX(open_kind_directory(kRevisions.directory), messages.inspect);
    std::string text = TRY(read_whole_text(dir, path.filename().native(), path, *kRevisions.load_bound, messages));
    // from_json ties revision_id to the content, and the comparison below ties it to the file
    // name. A valid revision copied under another identity passes the first and fails the second.
    store::DatasetRevision revision = TRY(store::DatasetRevision::from_json(text));
    if (revision.revision_id != identity) return make_error("revision object identity does not match its filename");
    return revision;
}

// ---------------------------------------------------------------- JSONL blobs

Result<RecordsetDigest> stream_recordset(const fs::Fd& source, const fs::Fd* writer) {
    // Copying and verifying both go through here, the latter with a null writer, so the same bytes
    // give the same identity either way.
    core::ContentIdHasher hasher(core::kJsonlRecordsetV1);
    // The hash is most of a copy's work outside the kernel: each chunk is
    // hashed on every core.
    const std::size_t threads = worker_pool::core_count();
    // Chunks must reach the hasher in file order, so the threads share the work within a chunk and
    // not across chunks.
    auto hash = [&](std::string_view chunk) { hasher.update_parallel(chunk, threads); };
    // UINT64_MAX sets no practical size limit, so over_limit stands for a byte count that no
    // longer fits in 64 bits.
    fs::CopyHashed copied = TRY(fs::copy_hashing(source, writer, hash, UINT64_MAX, {}, fs::Writeback::eager));
    if (copied.over_limit) return make_error("JSONL revision byte count overflow");
    return RecordsetDigest{hasher.content_id(), copied.bytes};
}

namespace {

// A stored blob that cannot be opened as a direct, single-link regular file
// is corrupt; when a symbolic link is in its place, the refusal says so.
Error unusable_blob(const Error& opening, const Path& shown) {
    // Both outcomes carry RevisionContentCorruptError, so code that tests the type treats a link
    // like other damage while the text names it.
    if (fs::load_failure(opening).kind == fs::LoadFailureKind::link)
        return make_error(linked_state_file(shown)).classified(core::RevisionContentCorruptError{});
    return core::raise(core::RevisionContentCorruptError{});
}

Result<std::uint64_t> verify_recordset(Result<fs::Fd> file, std::string_view identity) {
    // A file that cannot be opened and one with the wrong hash give the same error, whereas a
    // failure while reading passes through as it is.
    if (!file.ok()) return core::raise(core::RevisionContentCorruptError{});
    RecordsetDigest digest = TRY(stream_recordset(*file, nullptr));
    if (digest.identity != identity) return core::raise(core::RevisionContentCorruptError{});
    return digest.bytes;
}

// The copy of source_file as name in dir, verified while it is written.
// Private until linked, and linked rather than renamed so that a name taken
// meanwhile is never replaced: OutputExistsError then.
Result<CopyOutcome> link_verified_copy(const fs::DirHandle& dir, const Path& name, const Path& shown,
                                       const fs::Fd& source_file, std::string_view identity,
                                       std::optional<std::uint64_t> expected_bytes, std::string_view label,
                                       fs::StaleTemporaries stale = fs::StaleTemporaries::swept) {
    std::uint64_t copied = 0;
    Status written = fs::write_atomically_at(
        dir, name, shown,
        [&](const fs::Fd& temp) -> Status {
            RecordsetDigest digest = TRY(stream_recordset(source_file, &temp));
            // Checked inside the callback, before the temporary file is linked, so content with a
            // wrong identity or size does not get the final name. expected_bytes is empty when a
            // blob is published, and then the identity alone decides.
            if (digest.identity != identity || (expected_bytes && digest.bytes != *expected_bytes))
                return core::raise(core::RevisionContentCorruptError{});
            // Set after the check and used below only when the write has succeeded.
            copied = digest.bytes;
            return {};
        },
        {.commit = fs::Commit::link, .mode = fs::FileMode::owner_only, .stale = stale},
        {.create_temporary = fill("cannot create ", label, ""),
         .allocate_temporary = fill("cannot allocate temporary ", label, ""),
         .publish = fill("cannot publish ", label, "")});
    if (!written.ok()) {
        // A taken name becomes a typed error, by which publish_jsonl_blob tells a lost race from
        // other failures.
        if (written.error().os_errno() == EEXIST) return core::raise(core::OutputExistsError{});
        return std::move(written).error();
    }
    return CopyOutcome{"created", copied};
}

// Copies a recordset to destination through a private 0600 temporary file
// and a hard link, never replacing anything there; the source is opened (and
// its failure mapped) by open_source only once the destination is known to be
// new. An existing destination with exactly the expected content is
// "already_present".
Result<CopyOutcome> copy_to_new_file(const std::function<Result<fs::Fd>()>& open_source, const Path& destination,
                                     std::string_view identity, std::uint64_t expected_bytes, std::string_view label) {
    TRY(store::validate_content_id(identity, kJsonlBlobs.prefix, kDatasetContentIdLabel));

    // The second test catches a dangling symbolic link: its stat fails although the name is taken.
    if (fs::stat(destination).ok() || fs::path_exists_no_follow(destination)) {
        auto verified = verify_recordset_file(destination, identity);
        // Other content, or something that is not a direct regular file, means the output name is
        // in use, so the reason found by the verification is not passed on.
        if (!verified.ok()) return core::raise(core::OutputExistsError{});
        // The identity has matched, so it is the caller's expected count that disagrees with the
        // content; that is a different error from a name in use.
        if (*verified != expected_bytes) return core::raise(core::RevisionContentCorruptError{});
        return CopyOutcome{"already_present", *verified};
    }

    fs::OutputSplit split = fs::split_output_path(destination);
    if (!split.parent) return make_error("materialized output has no parent");
    const Path& parent = *split.parent;
    TRY_CTX(fs::mkdir_p(parent, 0777), fill("cannot create ", label, " directory"));
    if (!split.file_name) return make_error("materialized output has no file name");

    fs::Fd source_file = TRY(open_source());
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(parent), fill("cannot create ", label, ""));
    // A name taken since the test at the top is not overwritten: the link fails and
    // OutputExistsError comes back.
    return link_verified_copy(dir, *split.file_name, destination, source_file, identity, expected_bytes, label);
}

// The blob directory of a read: missing means the content is unavailable,
// a link is refused, and anything else in the way means a damaged store.
Result<fs::DirHandle> blob_directory_for_reading(Result<fs::DirHandle> opened, bool missing_on_any_failure) {
    if (opened.ok()) return opened;
    const int err = opened.error().os_errno();
    // Tested before the flag, so a link gets its own message whichever way the caller set it.
    if (err == ELOOP) return std::move(opened).error().context(fill("cannot read ", kJsonlBlobLabel, ""));
    // materialize_jsonl_blob sets the flag, so there a failure other than a link means unavailable
    // content. verified_jsonl_blob_path does not, and there ENOENT alone has that meaning.
    if (err == ENOENT || missing_on_any_failure) return core::raise(core::RevisionContentUnavailableError{});
    return core::raise(core::RevisionContentCorruptError{});
}

// The stored blob `name` of dir, shown as `shown`, verified by streaming.
Result<std::uint64_t> verify_stored_blob(const fs::DirHandle& dir, const std::string& name, const Path& shown,
                                         std::string_view identity) {
    // A stored blob with a second hard link could be changed through its other name, so it is not
    // accepted.
    auto opened = open_direct_file_at(dir, name, kJsonlBlobLabel, fs::LinkCount::single);
    if (!opened.ok()) return unusable_blob(opened.error(), shown);
    return verify_recordset(std::move(opened), identity);
}

}  // namespace

// Returns the byte count when the content matches. A missing file gives
// RevisionContentCorruptError too, so a caller that must tell absence apart looks for the file
// first, as copy_to_new_file does.
Result<std::uint64_t> verify_recordset_file(const Path& path, std::string_view identity) {
    return verify_recordset(open_direct_file(path, kJsonlBlobLabel, fs::LinkCount::single), identity);
}

// Blobs have an extension and an error label of their own, so object_path, which appends ".json",
// does not fit them.
Result<Path> WorkspaceStore::jsonl_blob_path(std::string_view identity) const {
    TRY(store::validate_content_id(identity, kJsonlBlobs.prefix, kDatasetContentIdLabel));
    return root_ / kObjectsDirectory / kJsonlBlobs.directory /
           (std::string(identity) + std::string(kJsonlBlobs.extension));
}

// Returns the blob's byte count whether it was copied now or was there before. An existing blob is
// read and hashed in full, so publishing it again costs a complete read, and a damaged one is
// reported, not replaced.
Result<std::uint64_t> WorkspaceStore::publish_jsonl_blob(const Path& source, std::string_view identity) const {
    Path blob = TRY(jsonl_blob_path(identity));
    const std::string name = blob.filename().native();
    fs::DirHandle dir = TRY(publication_directory(kJsonlBlobs));
    auto verify = [&] { return verify_stored_blob(dir, name, blob, identity); };
    if (dir.stat_entry(name).ok()) return verify();
    // The source may have other hard links, since what is stored is a new copy whose content is
    // hashed as it is written.
    fs::Fd source_file = TRY(open_direct_file(source, kJsonlBlobLabel, fs::LinkCount::any));
    // Comes after the source is open, so an unusable source leaves no mark, and before the copy,
    // which creates the temporary file the mark announces.
    TRY_CTX(objects_mark_->set(), fill("cannot create ", kJsonlBlobLabel, ""));
    auto copied = link_verified_copy(dir, name, blob, source_file, identity, std::nullopt, kJsonlBlobLabel,
                                     fs::StaleTemporaries::left_to_mark);
    if (copied.ok()) return copied->bytes;
    // Another writer won the race, or something else holds the name.
    if (copied.error().is<core::OutputExistsError>()) return verify();
    return std::move(copied).error();
}

// Moves a finished file into place instead of copying it. True means the blob is stored, by this
// move or by an earlier writer; false means the rename failed, for example across file systems,
// and the caller can copy instead. The moved content is not hashed here: the caller must know that
// it matches identity, and that name and copy are the same file.
Result<bool> WorkspaceStore::adopt_jsonl_blob(const fs::DirHandle& from, std::string_view name, const fs::Fd& copy,
                                              std::string_view identity) const {
    Path blob = TRY(jsonl_blob_path(identity));
    const std::string blob_name = blob.filename().native();
    fs::DirHandle dir = TRY(publication_directory(kJsonlBlobs));
    auto verify = [&]() -> Result<bool> {
        TRY(verify_stored_blob(dir, blob_name, blob, identity));
        return true;
    };
    if (dir.stat_entry(blob_name).ok()) return verify();
    // The content is made durable before it gets its name; otherwise a crash could leave the
    // blob's name on incomplete data.
    TRY_CTX(fs::fsync(copy), fill("cannot publish ", kJsonlBlobLabel, ""));
    // Testing for a taken name and moving are a single step here, so a blob stored since the stat
    // above is not overwritten.
    Status moved = fs::rename_noreplace_between(from.fd(), name, dir.fd(), blob_name);
    if (!moved.ok()) {
        // Another writer won the race, or something else holds the name.
        if (moved.error().os_errno() == EEXIST) return verify();
        return false;
    }
    // Makes the new directory entry durable; without this a crash could undo the rename.
    TRY_CTX(dir.fsync(), fill("cannot publish ", kJsonlBlobLabel, ""));
    return true;
}

Result<CopyOutcome> WorkspaceStore::materialize_jsonl_blob(std::string_view identity, std::uint64_t expected_bytes,
                                                           const Path& output) const {
    Path blob = TRY(jsonl_blob_path(identity));
    const std::string name = blob.filename().native();
    fs::DirHandle dir = TRY(blob_directory_for_reading(open_kind_directory(kJsonlBlobs.directory), true));
    // Tested before the output is looked at, so a missing blob is reported even when the output
    // already holds the right content.
    if (!dir.stat_entry(name).ok()) return core::raise(core::RevisionContentUnavailableError{});
    constexpr std::string_view kLabel = "materialized revision";
    // Passed as a callback so that the blob is opened only when a copy is needed. It captures by
    // reference, which holds because copy_to_new_file is done with it on return.
    auto open_source = [&]() -> Result<fs::Fd> {
        auto opened = open_direct_file_at(dir, name, kLabel, fs::LinkCount::single);
        if (!opened.ok()) return unusable_blob(opened.error(), blob);
        return opened;
    };
    return copy_to_new_file(open_source, output, identity, expected_bytes, kLabel);
}

// Returns a path and not a descriptor, so the verification speaks for the content as it was when
// read.
Result<Path> WorkspaceStore::verified_jsonl_blob_path(std::string_view identity, std::uint64_t expected_bytes) const {
    Path blob = TRY(jsonl_blob_path(identity));
    const std::string name = blob.filename().native();
    fs::DirHandle dir = TRY(blob_directory_for_reading(open_kind_directory(kJsonlBlobs.directory), false));
    // Looked up first to tell absence from damage: without this step a missing blob would come out
    // of verify_stored_blob as corrupt.
    auto st = dir.lstat_entry(name);
    if (!st.ok()) {
        if (st.error().os_errno() == ENOENT) return core::raise(core::RevisionContentUnavailableError{});
        return core::raise(core::RevisionContentCorruptError{});
    }
    std::uint64_t bytes = TRY(verify_stored_blob(dir, name, blob, identity));
    if (bytes != expected_bytes) return core::raise(core::RevisionContentCorruptError{});
    return blob;
}

}  // namespace vostrel_core::store
