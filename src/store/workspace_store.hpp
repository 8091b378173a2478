// The workspace store: state directory, transaction lock and immutable objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "store/changeset.hpp"
#include "store/revision.hpp"

namespace vostrel_core::store {

using Path = std::filesystem::path;

// One kind of stored object: its directory below "objects", the identity
// prefix of its file names, the label of its messages and its load bound
// (absent where the kind's own reader bounds it, or it is only published or
// streamed).
struct ObjectKind {
    std::string_view directory;
    std::string_view prefix;
    std::string_view label;
    std::optional<std::uint64_t> load_bound;
    std::string_view extension = ".json";
};

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

inline constexpr ObjectKind kInventories{"inventories", core::kInventoryV1.prefix, "workspace inventory", std::nullopt};
inline constexpr ObjectKind kRecordStates{"record-states", core::kRecordState.prefix, "workspace JSONL record state",
                                          1 * kMiB};
inline constexpr ObjectKind kRecordPages{"record-pages", core::kRecordPage.prefix, "workspace JSONL record page",
                                         16 * kMiB};
inline constexpr ObjectKind kJsonlPolicies{"jsonl-policies", core::kJsonlPolicy.prefix,
                                           "workspace JSONL quality policy", std::nullopt};
inline constexpr ObjectKind kReviews{"reviews", core::kReviewV1.prefix, "workspace accepted review", 256 * kMiB};
inline constexpr ObjectKind kRevisions{"revisions", core::kRevisionV1.prefix, "workspace revision", 1 * kMiB};
inline constexpr ObjectKind kChangeDeclarations{"change-declarations", core::kChangeDeclarationV1.prefix,
                                                "change declaration", 128 * kKiB};
inline constexpr ObjectKind kChangesets{"changesets", core::kChangesetV1.prefix, "dataset changeset", 128 * kKiB};
inline constexpr ObjectKind kPatchApplies{"patch-applies", core::kPatchApply.prefix, "patch apply receipt",
                                          std::nullopt};
inline constexpr ObjectKind kPatchUndos{"patch-undos", core::kPatchUndo.prefix, "patch undo receipt", std::nullopt};
inline constexpr ObjectKind kJsonlBlobs{"jsonl-blobs", core::kJsonlRecordsetV1.prefix, "JSONL revision blob",
                                        std::nullopt, ".jsonl"};

// A derived file: a private form of what objects hold that is faster to
// read, at cache/<directory>/<identity><extension>. Only a hint: the objects
// stay the truth, and a missing or damaged file is written again.
struct CacheKind {
    std::string_view directory;
    std::string_view prefix;
    std::string_view label;
    std::uint64_t load_bound;
    std::string_view extension = ".bin";
};

inline constexpr CacheKind kRecordStateCache{"record-states", core::kRecordState.prefix, "record state cache",
                                             32 * kMiB};

// The kind whose directory below "objects" has this name; null for none.
const ObjectKind* find_object_kind(std::string_view directory);

// One object's file, by its kind's directory and its identity.
struct ObjectFile {
    std::string_view kind;
    std::string_view identity;
};

// The refusal of a symbolic link in place of a file of the state directory,
// which the store never follows; shown is the path of the file.
std::string linked_state_file(const Path& shown);

inline constexpr std::string_view kCacheDirectory = "cache";
inline constexpr std::string_view kObjectsDirectory = "objects";
inline constexpr std::string_view kWorkspaceLockFile = ".workspace.lock";
inline constexpr std::string_view kObjectIdLabel = "workspace object id";
// A listing fails once a kind holds more identities than this.
inline constexpr std::size_t kMaxObjectsPerKind = 4096;

inline constexpr std::uint64_t kMaxPatchReceiptBytes = 128 * kKiB;

// Fails with message unless found equals requested byte for byte.
Status require_identity(std::string_view found, std::string_view requested, std::string_view message);

// The held transaction lock; dropping it unlocks and closes the lock file.
class WorkspaceLock {
public:
    explicit WorkspaceLock(fs::Fd file) : file_(std::move(file)) {}
    WorkspaceLock(WorkspaceLock&&) noexcept = default;
    WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
    WorkspaceLock(const WorkspaceLock&) = delete;
    WorkspaceLock& operator=(const WorkspaceLock&) = delete;
    ~WorkspaceLock();

private:
    void release();
    fs::Fd file_;
};

inline constexpr std::string_view kRefsFile = "refs.json";
inline constexpr std::string_view kRefsLockFile = ".refs.lock";
inline constexpr std::uint64_t kMaxRefsBytes = 64 * kKiB;

// The HEAD document "refs.json".
struct WorkspaceRefs {
    std::uint8_t schema_version = 1;
    std::string head;  // "rev_..."

    static Result<WorkspaceRefs> create(std::string head);
    static Result<WorkspaceRefs> from_json(std::string_view text);
    // Pretty JSON without a final line break.
    std::string to_json() const;

    static constexpr std::string_view kJsonName = "WorkspaceRefs";
    static constexpr auto json_fields() {
        return json::fields(json::field<&WorkspaceRefs::schema_version>("schema_version"),
                            json::field<&WorkspaceRefs::head>("head"));
    }
};

// ".refs.lock" opened and checked but not yet locked. A command that will
// move HEAD opens it before it publishes anything, so that a lock it cannot
// use refuses the command with nothing written.
class RefsLockFile {
public:
    RefsLockFile(RefsLockFile&&) noexcept = default;
    RefsLockFile& operator=(RefsLockFile&&) noexcept = default;

private:
    friend class WorkspaceStore;
    explicit RefsLockFile(fs::Fd file) : file_(std::move(file)) {}
    fs::Fd file_;
};

// What a copy of a recordset to a new file did.
struct CopyOutcome {
    std::string status;  // "created" or "already_present"
    std::uint64_t bytes = 0;
    bool operator==(const CopyOutcome&) const = default;
};

// Everything below the state directory is reached through the handle that
// open() takes of it, one name at a time and never through a symbolic link,
// so a directory swapped for a link cannot redirect a read or a write.
class WorkspaceStore {
public:
    // Resolves path to its canonical absolute form, which must be a directory,
    // and opens it. Takes no lock and reads nothing.
    static Result<WorkspaceStore> open(const Path& path);

    const Path& root() const { return root_; }
    // The state directory as open() found it.
    const fs::DirHandle& directory() const { return *directory_; }

    // The transaction lock, never waiting: an incompatible holder gives
    // WorkspaceBusyError.
    Result<WorkspaceLock> lock_shared() const { return lock_workspace(directory(), false); }
    Result<WorkspaceLock> lock_exclusive() const { return lock_workspace(directory(), true); }
    static Result<WorkspaceLock> lock_workspace(const fs::DirHandle& root, bool exclusive);

    // root/objects/<kind directory>/<identity>.json, after validating the identity.
    Result<Path> object_path(std::string_view kind_directory, std::string_view identity, std::string_view prefix) const;
    Result<Path> object_path(const ObjectKind& kind, std::string_view identity) const {
        return object_path(kind.directory, identity, kind.prefix);
    }

    // Identities of one kind in ascending byte order; a missing kind directory
    // is empty. Leftover temporary files of the atomic writer are skipped;
    // any other entry that is not an object of the kind fails the listing.
    Result<std::vector<std::string>> list_object_ids(std::string_view kind_directory, std::string_view prefix) const;
    Result<std::vector<std::string>> list_object_ids(const ObjectKind& kind) const {
        return list_object_ids(kind.directory, kind.prefix);
    }

    // True when the object's name exists (links followed within its kind
    // directory); false when it, or a directory on the way, cannot be found.
    bool has_object(const ObjectKind& kind, std::string_view identity) const;

    // The fingerprint of the object's file, itself no link; nullopt when it
    // cannot be found or is no regular file.
    std::optional<fs::FileFingerprint> object_fingerprint(const ObjectKind& kind, std::string_view identity) const;
    // The same for many files, in their order, each kind directory opened
    // once; nullopt also for a kind or identity the store does not have.
    std::vector<std::optional<fs::FileFingerprint>> object_fingerprints(std::span<const ObjectFile> files) const;

    // Fingerprints object files one after another, each kind directory
    // opened on its first file; one per thread.
    class Fingerprinter {
    public:
        explicit Fingerprinter(const WorkspaceStore& store) : store_(store) {}
        // As object_fingerprint, for the identity of kind that spells digest.
        std::optional<fs::FileFingerprint> of(const ObjectKind& kind, const blake3::Digest& digest);

    private:
        const WorkspaceStore& store_;
        std::vector<std::pair<std::string_view, std::optional<fs::DirHandle>>> opened_;
    };

    // The fingerprints of objects this command has just written with these
    // bytes (one text per file), taken so that no later write can share
    // them: once the clock has passed the times of the files stamped within
    // the last tick (the wait is a tick at most), each file is fingerprinted
    // and then read back against its bytes. A file still racily clean at the
    // clock returned with them (its times ahead of the clock, or kept in
    // whole seconds) is left unproven, never waited for. Nullopt when a file
    // is gone or differs.
    struct WrittenProof {
        std::int64_t recorded_ns = 0;
        std::vector<fs::FileFingerprint> files;

        bool proven(std::size_t i) const { return !files[i].racily_clean(recorded_ns); }
        bool complete() const {
            for (std::size_t i = 0; i < files.size(); ++i)
                if (!proven(i)) return false;
            return true;
        }
    };
    std::optional<WrittenProof> prove_written(std::span<const ObjectFile> files,
                                              std::span<const std::string_view> bytes) const;
    // HEAD as "refs.json" holds it; an absent file is an error.
    Result<WorkspaceRefs> load_refs() const;
    // Moves HEAD to new_head if it still is expected (nullopt: no HEAD yet);
    // otherwise ConcurrentModificationError. Serialised by ".refs.lock".
    Status compare_and_swap_head(const std::optional<std::string>& expected, std::string_view new_head) const;
    // ".refs.lock", opened (created when missing) and checked, for the swap below.
    Result<RefsLockFile> open_refs_lock() const;
    // The same swap with the refs lock the caller opened beforehand.
    Status compare_and_swap_head(RefsLockFile lock, const std::optional<std::string>& expected,
                                 std::string_view new_head) const;
    Status publish_revision(const store::DatasetRevision& revision) const;

    Result<store::DatasetRevision> load_revision(std::string_view identity) const;

    // root/objects/jsonl-blobs/<identity>.jsonl, after validating the "records" identity.
    Result<Path> jsonl_blob_path(std::string_view identity) const;
    // Stores the bytes of a JSONL file as the blob of identity, or verifies
    // the blob already there; returns the byte count.
    Result<std::uint64_t> publish_jsonl_blob(const Path& source, std::string_view identity) const;
    // Moves `name` of `from`, an owner-only private copy whose bytes were
    // hashed as they were written and gave identity, in as its blob once it
    // is synced; or verifies the blob already there. False when the copy
    // cannot be moved (another file system): the caller publishes by copying.
    Result<bool> adopt_jsonl_blob(const fs::DirHandle& from, std::string_view name, const fs::Fd& copy,
                                  std::string_view identity) const;
    // Copies the verified blob to a new output file.
    Result<CopyOutcome> materialize_jsonl_blob(std::string_view identity, std::uint64_t expected_bytes,
                                               const Path& output) const;
    // The blob path after verifying the blob's bytes and size completely.
    Result<Path> verified_jsonl_blob_path(std::string_view identity, std::uint64_t expected_bytes) const;

    // ---------------------------------------------------------- typed objects
    //
    // Kind-generic publish, load and listing. The folder that owns a record
    // type wraps them in a pair of free functions, so the store never sees
    // that type; for example, in records/:
    //
    //   Status publish_record_page(const store::WorkspaceStore& s, const JsonlRecordPage& page) {
    //       std::string bytes = TRY(page.to_json());
    //       return s.publish_object(store::kRecordPages, page.page_id, bytes);
    //   }
    //   Result<JsonlRecordPage> load_record_page(const store::WorkspaceStore& s, std::string_view id) {
    //       return s.load_object<JsonlRecordPage>(
    //           store::kRecordPages, id, [](std::string_view text) { return JsonlRecordPage::from_json(text); },
    //           [](const JsonlRecordPage& p) -> std::string_view { return p.page_id; },
    //           "record page identity does not match its filename");
    //   }
    //
    // Kinds without a load bound (inventories, quality policies) are read by
    // their own file reader at object_path(kind, id), followed by
    // require_identity.

    // Publishes bytes as the object identity of kind: written atomically when
    // absent, accepted when identical, "existing <label> has different
    // content" otherwise.
    Status publish_object(const ObjectKind& kind, std::string_view identity, std::string_view bytes) const;
    // Each kind's directory made and opened as a publication of the kind
    // makes and opens it, with the same refusals, so that a command can
    // check every kind it will publish before it writes the first object.
    // Null entries are skipped.
    Status prepare_publication(std::initializer_list<const ObjectKind*> kinds) const;

    // The object's bytes, read as a direct regular file of at most the
    // kind's load bound, under the kind's label.
    Result<std::string> load_object_bytes(const ObjectKind& kind, std::string_view identity) const;
    // load_object_bytes, then UTF-8 validation.
    Result<std::string> load_object_text(const ObjectKind& kind, std::string_view identity) const;

    // load_object_text, parse (which validates the record and its own
    // identity field), then the identity field must be the requested one.
    template <class T, class Parse, class IdOf>
    Result<T> load_object(const ObjectKind& kind, std::string_view identity, Parse&& parse, IdOf&& id_of,
                          std::string_view mismatch) const {
        std::string text = TRY(load_object_text(kind, identity));
        T record = TRY(parse(std::string_view(text)));
        TRY(require_identity(id_of(record), identity, mismatch));
        return record;
    }

    // Every object of kind, loaded by load(identity) in ascending identity
    // order; the first failure ends the listing.
    template <class Load>
    auto list_objects(const ObjectKind& kind, Load&& load) const
        -> Result<std::vector<typename decltype(load(std::string_view()))::value_type>> {
        using T = typename decltype(load(std::string_view()))::value_type;
        std::vector<std::string> ids = TRY(list_object_ids(kind));
        std::vector<T> records;
        records.reserve(ids.size());
        for (const std::string& id : ids) records.push_back(TRY(load(std::string_view(id))));
        return records;
    }

    // The derived file of identity; nullopt when there is none, or it is no
    // direct single-link regular file within the kind's bound, or it cannot
    // be read.
    std::optional<std::string> load_cache_file(const CacheKind& kind, std::string_view identity) const;
    // Writes it atomically, readable by the owner only, creating its
    // directories (0700) when missing.
    Status save_cache_file(const CacheKind& kind, std::string_view identity, std::string_view bytes) const;

    // Removes what ended owners left in the state directory, listing it
    // once: the entries of `top_level`, and the atomic writer's temporaries
    // in the object directories and, with MarkedPlaces::objects_and_caches,
    // the cache directories, each listed only for an ended owner's mark.
    // Every writer there sets its mark first, so that a command finding no
    // such mark lists nothing else. Best effort.
    enum class MarkedPlaces { objects, objects_and_caches };
    void sweep_dead_leftovers(std::span<const fs::LeftoverPattern> top_level, MarkedPlaces places) const;

    // Change declarations and changesets, named by their own identities;
    // a load requires the stored record to carry the requested identity.
    Status publish_change_declaration(const ChangeDeclaration& declaration) const;
    Result<ChangeDeclaration> load_change_declaration(std::string_view identity) const;
    Result<std::vector<ChangeDeclaration>> list_change_declarations() const;
    Status publish_changeset(const DatasetChangeset& changeset) const;
    Result<DatasetChangeset> load_changeset(std::string_view identity) const;
    Result<std::vector<DatasetChangeset>> list_changesets() const;

    // Opaque patch receipts: the identity ("apply_..." / "revert_...") is
    // validated and at most kMaxPatchReceiptBytes are accepted before any
    // file is touched.
    Status publish_patch_receipt(std::string_view identity, std::string_view bytes) const;
    Status publish_patch_undo_receipt(std::string_view identity, std::string_view bytes) const;

private:
    WorkspaceStore(Path root, fs::DirHandle directory);

    // objects/<kind>, each directory opened without following a link; a
    // missing one fails with ENOENT.
    Result<fs::DirHandle> open_kind_directory(std::string_view kind) const;
    // The same, creating what is missing; create_failure is the context of a
    // failed creation, open_failure that of a failed open (a link among them).
    Result<fs::DirHandle> make_kind_directory(std::string_view kind, const std::string& create_failure,
                                              const std::string& open_failure) const;
    // make_kind_directory with the messages of the kind's publications.
    Result<fs::DirHandle> publication_directory(const ObjectKind& kind) const;
    // The swap itself, once new_head and expected were checked.
    Status swap_head(fs::Fd lock, const std::optional<std::string>& expected, std::string_view new_head) const;
    Status check_swap(const std::optional<std::string>& expected, std::string_view new_head) const;

    Path root_;
    // Shared by copies of the store: one open of the state directory.
    std::shared_ptr<const fs::DirHandle> directory_;
    // Set before the first temporary in objects/ and in cache/, cleared when
    // the last copy of the store goes.
    std::shared_ptr<fs::LeftoverMark> objects_mark_;
    std::shared_ptr<fs::LeftoverMark> cache_mark_;
};

// Publishes bytes at path unless an identical file is already there; a
// different existing file fails with "existing {} has different content".
Status publish_immutable(const Path& path, std::string_view bytes, std::string_view label);

// The bytes of a direct regular file of at most maximum bytes.
Result<std::string> load_bounded_bytes(const Path& path, std::uint64_t maximum, std::string_view label);
// load_bounded_bytes, then UTF-8 validation.
Result<std::string> load_bounded_text(const Path& path, std::uint64_t maximum, std::string_view label);

// Opens path read-only without following a final symbolic link and without
// blocking; it must be a regular file, with exactly one link if asked.
Result<fs::Fd> open_direct_file(const Path& path, std::string_view label, fs::LinkCount links);

// The recordset identity and size of a stream of JSONL bytes.
struct RecordsetDigest {
    std::string identity;  // "records_" + 64 hex digits
    std::uint64_t bytes = 0;
};

// Reads source to its end through fs::copy_hashing, hashing each chunk and
// writing it to writer when one is given. OS errors come back bare.
Result<RecordsetDigest> stream_recordset(const fs::Fd& source, const fs::Fd* writer);

// The byte count of a direct, single-link regular file whose bytes have the
// given recordset identity; RevisionContentCorruptError otherwise.
Result<std::uint64_t> verify_recordset_file(const Path& path, std::string_view identity);

// True for the names the atomic writer gives its temporary files:
// ".<name>.<pid>.<attempt>.tmp".
bool is_atomic_writer_temporary_name(std::string_view name);

}  // namespace vostrel_core::store
