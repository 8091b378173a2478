/*
 * Replaces one line of a dataset by writing a full copy beside it and renaming the copy over the
 * original. A caller opens the parent directory with open_patch_source, passes it to
 * prepare_patch_replacement, may call derive_state to inspect the result, and then calls publish.
 * The PreparedPatchReplacement holds the lock on the dataset, both descriptors and the
 * fingerprints that publish compares again just before the rename. If it is destroyed before the
 * rename, it deletes the copy. Leftover copies are swept under the same dataset lock, so that a
 * running patch does not lose its file.
 */
#include "patch/replacement.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "patch/errors.hpp"
#include "patch/physical_line.hpp"
#include "patch/transaction.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/utf8.hpp"
#include "records/lines.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::patch {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp.jsonl";
// 1 MiB, which is 1,048,576 bytes.
constexpr std::size_t kCopyBufferBytes = 1 << 20;

// A regular file with one link and no set-ID bits.
bool is_guarded_file(const struct stat& st) {
    // A rename replaces a single name, so a second hard link to the dataset would go on showing
    // the old bytes.
    return fs::is_direct_regular(st, fs::LinkCount::single) && (st.st_mode & (S_ISUID | S_ISGID)) == 0;
}

// ".<name>.vostrel-": the start of every replacement name of the dataset.
std::string replacement_name_prefix(std::string_view dataset_file_name) {
    // For "train.jsonl" this gives ".train.jsonl.vostrel-". The creation of a replacement and the
    // sweep both build their names from it, so they have to change together.
    return "." + utf8::lossy(dataset_file_name) + ".vostrel-";
}

bool is_stale_replacement(std::string_view name, std::string_view prefix) {
    // The 10 is the length of kTemporarySuffix. The size test keeps the subtraction below from
    // wrapping around and stops the suffix from overlapping the prefix. In
    // ".train.jsonl.vostrel-temp_X.tmp.jsonl" the part left for the digest check is "temp_X".
    if (!utf8::is_valid(name) || !name.starts_with(prefix) || name.size() < prefix.size() + 10 ||
        !name.ends_with(kTemporarySuffix))
        return false;
    std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    return validate_patch_digest(id, "temp_", "patch replacement temporary ID").ok();
}

// The caller must hold the exclusive lock on the dataset. Without it, a matching name could be the
// replacement another process is still writing.
Status remove_stale_replacements(const fs::DirHandle& directory, std::string_view prefix) {
    fs::DirReader reader = TRY(fs::DirReader::open_at(directory.fd()));
    bool removed = false;
    for (;;) {
        std::optional<fs::DirEntry> entry = TRY(reader.next());
        if (!entry) break;
        if (!is_stale_replacement(entry->name, prefix)) continue;
        struct stat st = TRY(directory.lstat_entry(entry->name));
        // A matching name on something other than a plain, singly linked file stops the sweep with
        // an error, and the entry is left in place.
        if (!is_guarded_file(st))
            return make_error("stale patch replacement must be a direct, singly linked regular file");
        TRY_CTX(directory.unlink(entry->name), "cannot remove stale patch replacement");
        removed = true;
    }
    // The directory is synced once for the whole sweep, and not at all when nothing was removed.
    if (removed) TRY(directory.fsync());
    return {};
}

// Buffered writes of the copy, so a file of short lines costs few calls.
class CopyWriter {
public:
    explicit CopyWriter(const fs::Fd& fd) : fd_(&fd) { buffer_.reserve(kCopyBufferBytes); }
    Status write(std::string_view bytes) {
        // Flushing first keeps the bytes in order. With 300 bytes held and a line of 1,048,400,
        // the sum of 1,048,700 exceeds the buffer, so the 300 go out and the line is buffered. A
        // line of 1,048,576 bytes or more is then written directly.
        if (buffer_.size() + bytes.size() > kCopyBufferBytes) TRY(flush());
        if (bytes.size() >= kCopyBufferBytes) return fs::write_all(*fd_, bytes);
        buffer_.append(bytes);
        return {};
    }
    // The class has no destructor that flushes, so the copy must call this at its end or lose the
    // buffered tail.
    Status flush() {
        if (!buffer_.empty()) TRY(fs::write_all(*fd_, buffer_));
        buffer_.clear();
        return {};
    }

private:
    const fs::Fd* fd_;
    std::string buffer_;
};

// Copies the dataset into the replacement with the target line swapped.
Status copy_with_replacement(const fs::Fd& source, const fs::Fd& target, std::uint64_t line,
                             const std::function<Result<std::string>(std::string_view)>& replace,
                             std::string_view expected_source_content_id) {
    // The reader starts at the descriptor's offset, and both the line numbers and the recordset ID
    // need to count from the first byte.
    TRY(fs::rewind(source));
    records::JsonlLineReader reader(source);
    CopyWriter writer(target);
    bool seen = false;
    for (;;) {
        std::optional<records::JsonlLine> next = TRY(reader.next());
        if (!next) break;
        if (next->number != line) {
            TRY(writer.write(next->raw));
            continue;
        }
        // The result is written as it stands, so `replace` has to return the terminator along with
        // the text. An error from it ends the copy.
        std::string replacement = TRY(replace(next->raw));
        TRY(writer.write(replacement));
        seen = true;
    }
    TRY(writer.flush());
    // The file ended before the target line was reached.
    if (!seen) return changed("JSONL patch target line disappeared after verification");
    // Compared after the loop because the ID has to cover the whole source, the replaced line in
    // its original form included. A change on another line is caught here, although `replace` sees
    // just the target.
    if (reader.recordset_id() != expected_source_content_id)
        return changed("JSONL patch source bytes changed after verification");
    return {};
}

}  // namespace

Result<TransferableMetadata> capture_transferable_metadata(const fs::Fd& file, const struct stat& st) {
    TransferableMetadata metadata;
    auto listing = fs::list_xattr_names(file, kMaxXattrBytes);
    // A filesystem without extended attributes is treated like a file that has none; other listing
    // errors end the capture.
    if (!listing.ok() && !fs::is_xattr_unsupported(listing.error().os_errno()))
        return std::move(listing).error().context("cannot list JSONL patch source extended attributes");
    std::string_view names = listing.ok() ? std::string_view(*listing) : std::string_view();
    while (!names.empty()) {
        // The listing is a run of NUL-terminated names: "user.a\0user.b\0" yields "user.a" and
        // "user.b". A tail without its NUL is an error, not a shortened name.
        std::size_t nul = names.find('\0');
        if (nul == std::string_view::npos)
            return make_error("JSONL patch source has an invalid extended attribute name");
        std::string name(names.substr(0, nul));
        names.remove_prefix(nul + 1);
        if (name.empty()) continue;
        // Tested before the append, so exactly kMaxXattrs attributes are accepted and one more
        // fails.
        if (metadata.xattrs.size() == kMaxXattrs)
            return make_error("JSONL patch source has too many extended attributes");
        auto value = fs::get_xattr(file, name, kMaxXattrBytes);
        if (!value.ok()) return std::move(value).error().context("cannot read JSONL patch source extended attribute");
        metadata.xattrs.emplace_back(std::move(name), std::move(value).value());
    }
    metadata.mode = static_cast<std::uint32_t>(st.st_mode);
    metadata.uid = static_cast<std::uint32_t>(st.st_uid);
    metadata.gid = static_cast<std::uint32_t>(st.st_gid);
    return metadata;
}

Status apply_transferable_metadata(const TransferableMetadata& metadata, const fs::Fd& file) {
    // Ownership goes before the mode, because a change of owner can make the system clear mode
    // bits.
    TRY_CTX(fs::fchown(file, static_cast<uid_t>(metadata.uid), static_cast<gid_t>(metadata.gid)),
            "cannot preserve JSONL patch source ownership");
    if (metadata.mode > 0xFFFF) return make_error("JSONL patch source permissions exceed the platform mode range");
    // The captured mode still carries the file type, which the mask removes: 0100644 becomes 0644.
    TRY_CTX(fs::fchmod(file, static_cast<mode_t>(metadata.mode & 07777)),
            "cannot preserve JSONL patch source permissions");
    for (const auto& [name, value] : metadata.xattrs)
        TRY_CTX(fs::set_xattr(file, name, value), "cannot preserve JSONL patch source extended attribute");
    return {};
}

// The exchange disarms the source of the move. Otherwise its destructor would unlink the
// replacement that the new object still needs.
PreparedPatchReplacement::PreparedPatchReplacement(PreparedPatchReplacement&& other) noexcept
    : source_(std::move(other.source_)),
      temporary_path_(std::move(other.temporary_path_)),
      temporary_name_(std::move(other.temporary_name_)),
      metadata_(std::move(other.metadata_)),
      source_fingerprint_(other.source_fingerprint_),
      replacement_fingerprint_(other.replacement_fingerprint_),
      source_racy_(other.source_racy_),
      source_content_id_(std::move(other.source_content_id_)),
      derived_content_id_(std::move(other.derived_content_id_)),
      directory_device_(other.directory_device_),
      directory_inode_(other.directory_inode_),
      dataset_(std::move(other.dataset_)),
      replacement_(std::move(other.replacement_)),
      armed_(std::exchange(other.armed_, false)) {}

// The unlink comes before the unlock, so the next holder of the dataset lock does not meet this
// replacement. A destructor cannot report failures, so both results are dropped.
PreparedPatchReplacement::~PreparedPatchReplacement() {
    if (armed_) (void)source_.directory.unlink(temporary_name_);
    if (dataset_.valid()) (void)fs::unlock(dataset_);
}

// Compares the dataset, its parent directory and the replacement with what preparation recorded.
// Entries are looked up through the held directory without following links, so a swapped name
// shows up as a changed fingerprint or a link.
Status PreparedPatchReplacement::check_fingerprints() const {
    const fs::DirHandle& directory = source_.directory;
    auto source = directory.lstat_entry(source_.file_name);
    if (!source.ok()) return changed("JSONL patch source path changed");
    if (S_ISLNK(source->st_mode) || fs::FileFingerprint::of(*source) != source_fingerprint_)
        return changed("JSONL patch source identity changed before publication");
    // The dataset's path must still lead to the held directory, and not
    // through a link put in its place.
    auto named = fs::lstat(source_.directory_path);
    if (!named.ok()) return changed("JSONL patch source parent changed");
    if (S_ISLNK(named->st_mode) || named->st_dev != directory_device_ || named->st_ino != directory_inode_)
        return changed("JSONL patch source parent changed before publication");
    auto temporary = directory.lstat_entry(temporary_name_);
    if (!temporary.ok()) return changed("JSONL patch replacement changed");
    // The name and the held descriptor must both match the recorded fingerprint. The first catches
    // another file put under the temporary name, the second a change to the held file itself.
    auto held = fs::fstat(replacement_);
    if (S_ISLNK(temporary->st_mode) || temporary->st_nlink != 1 || !held.ok() ||
        fs::FileFingerprint::of(*temporary) != replacement_fingerprint_ ||
        fs::FileFingerprint::of(*held) != replacement_fingerprint_)
        return changed("JSONL patch replacement identity changed before publication");
    return {};
}

Result<records::BuiltJsonlRecordState> PreparedPatchReplacement::derive_state(std::string_view id_field) {
    records::BuiltJsonlRecordState built = TRY(records::build_jsonl_record_state(temporary_path_, id_field));
    // Read by name: the held file must be the one read, unchanged.
    TRY(check_fingerprints());
    // Remembering the ID lets publish compare it directly instead of reading the replacement a
    // second time.
    derived_content_id_ = built.state().dataset_content_id;
    return built;
}

Status PreparedPatchReplacement::publish(std::string_view expected_content_id) {
    TRY(check_fingerprints());
    // A racy source was modified so close to the time of its fingerprint that a later write might
    // not show in it. Its bytes are therefore hashed again, from the start, as the copy left the
    // offset at the end.
    if (source_racy_) {
        TRY(fs::rewind(dataset_));
        store::RecordsetDigest digest = TRY(store::stream_recordset(dataset_, nullptr));
        if (digest.identity != source_content_id_)
            return changed("JSONL patch source bytes changed after verification");
    }
    const fs::DirHandle& directory = source_.directory;
    // This follows check_fingerprints because changing owner, mode or attributes also changes the
    // file status that the fingerprint is taken from.
    TRY(apply_transferable_metadata(metadata_, replacement_));
    // The data must reach the disk before the rename, or a crash could leave the dataset's name on
    // an incomplete file.
    TRY(fs::fsync(replacement_));
    if (derived_content_id_) {
        if (*derived_content_id_ != expected_content_id)
            return changed("JSONL patch replacement bytes changed before publication");
    } else {
        // Without an earlier derive_state the replacement's content is not yet known, so it is
        // hashed here through the held descriptor.
        TRY(fs::rewind(replacement_));
        store::RecordsetDigest digest = TRY(store::stream_recordset(replacement_, nullptr));
        if (digest.identity != expected_content_id)
            return changed("JSONL patch replacement bytes changed before publication");
    }

    TRY_CTX(directory.rename(temporary_name_, source_.file_name), "cannot atomically publish guarded JSONL patch");
    // After the rename the temporary name is gone and there is nothing left to remove. If the
    // directory sync below fails, the caller gets an error although the new dataset is already in
    // place.
    armed_ = false;
    TRY(directory.fsync());
    return {};
}

Result<PatchSource> open_patch_source(const Path& dataset) {
    // A bare name such as "train.jsonl" has no parent part and is taken to lie in the current
    // directory.
    Path parent = dataset.has_parent_path() ? dataset.parent_path() : Path(".");
    auto directory = fs::canonicalize(parent);
    if (!directory.ok()) return std::move(directory).error().context("cannot resolve JSONL patch source parent");
    if (!dataset.has_filename()) return make_error("JSONL patch source must name a file");
    constexpr std::string_view kOpenFailure = "cannot open guarded patch source parent";
    auto handle = fs::DirHandle::open_direct(*directory);
    if (!handle.ok()) return std::move(handle).error().context(std::string(kOpenFailure));
    // Looked at once the handle is held, so that the directory opened is
    // the one the dataset's path names, and not a link's target.
    struct stat held = TRY_CTX(handle->stat_self(), std::string(kOpenFailure));
    auto named = fs::lstat(parent);
    if (named.ok() && S_ISLNK(named->st_mode)) return fs::linked_directory(parent).context(std::string(kOpenFailure));
    // Device and inode together identify a directory, so a mismatch means the path now leads
    // somewhere other than the held handle.
    if (!named.ok() || named->st_dev != held.st_dev || named->st_ino != held.st_ino)
        return changed("JSONL patch source parent changed");
    return PatchSource{std::move(handle).value(), std::move(directory).value(), dataset.filename().native()};
}

// A best-effort cleanup: a dataset that cannot be opened or locked counts as success with nothing
// removed. A lock held elsewhere suggests that a patch is running and that its replacement is in
// use.
Status sweep_patch_replacements(const PatchSource& source) {
    auto opened =
        source.directory.open_read_entry(source.file_name, fs::OpenFlags{.no_follow = true, .non_blocking = true});
    if (!opened.ok()) return {};
    auto locked = fs::flock(*opened, fs::LockMode::exclusive, fs::LockWait::no_wait);
    if (!locked.ok() || *locked == fs::LockOutcome::would_block) return {};
    return remove_stale_replacements(source.directory, replacement_name_prefix(source.file_name));
}

Result<PreparedPatchReplacement> prepare_patch_replacement(PatchSource source, std::uint64_t line,
                                                           std::string_view expected_line,
                                                           std::string_view replacement_line,
                                                           std::string_view expected_source_content_id) {
    // Requires the line met during the copy to equal the verified one byte for byte, terminator
    // included, before the fixed replacement is handed out.
    auto replace = [&](std::string_view found) -> Result<std::string> {
        if (found != expected_line) return changed("JSONL patch target bytes changed after verification");
        return std::string(replacement_line);
    };
    return prepare_patch_replacement(std::move(source), line, replace, expected_source_content_id);
}

Result<PreparedPatchReplacement> prepare_patch_replacement(
    PatchSource source, std::uint64_t line,
    const std::function<Result<std::string>(std::string_view source_line)>& replace,
    std::string_view expected_source_content_id) {
    if (line == 0) return argument("JSONL patch line must be positive");
    PreparedPatchReplacement prepared(std::move(source));
    const fs::DirHandle& directory = prepared.source_.directory;
    const std::string& file_name = prepared.source_.file_name;

    // A link as the last path component is refused, and the non-blocking open does not hang on a
    // FIFO before the file type has been checked.
    auto opened = directory.open_read_entry(file_name, fs::OpenFlags{.no_follow = true, .non_blocking = true});
    if (!opened.ok()) return argument("cannot open guarded JSONL patch source");
    prepared.dataset_ = std::move(opened).value();
    // The lock is taken before the file is inspected, so that the facts recorded below belong to
    // the locked file. It is not waited for: a busy dataset is reported at once.
    auto locked = fs::flock(prepared.dataset_, fs::LockMode::exclusive, fs::LockWait::no_wait);
    if (!locked.ok()) return std::move(locked).error().context("cannot lock guarded JSONL patch source");
    if (*locked == fs::LockOutcome::would_block) return core::raise(core::WorkspaceBusyError());
    // The clock is read before the status, so the time given to racily_clean does not postdate the
    // state it judges.
    const std::int64_t taken_at = fs::realtime_ns();
    auto st = fs::fstat(prepared.dataset_);
    if (!st.ok()) return std::move(st).error().context("cannot inspect guarded JSONL patch source");
    if (!is_guarded_file(*st))
        return argument("guarded JSONL patch source must be a direct, singly linked regular file without set-ID bits");
    prepared.source_fingerprint_ = fs::FileFingerprint::of(*st);
    prepared.source_racy_ = prepared.source_fingerprint_.racily_clean(taken_at);
    prepared.source_content_id_ = std::string(expected_source_content_id);

    // The sweep has to run before this call creates its own replacement, whose name fits the same
    // pattern and would be deleted with the rest.
    TRY(remove_stale_replacements(directory, replacement_name_prefix(file_name)));
    struct stat dir_st = TRY(directory.stat_self());
    prepared.directory_device_ = dir_st.st_dev;
    prepared.directory_inode_ = dir_st.st_ino;
    prepared.metadata_ = TRY(capture_transferable_metadata(prepared.dataset_, *st));

    std::string temporary_id = TRY(generate_private_id("temp"));
    prepared.temporary_name_ = replacement_name_prefix(file_name) + temporary_id + std::string(kTemporarySuffix);
    prepared.temporary_path_ = prepared.source_.directory_path / prepared.temporary_name_;
    // The copy starts out open to its owner alone; the dataset's own mode is applied once the
    // content is written.
    auto created = directory.create_new_read_write(prepared.temporary_name_, 0600);
    if (!created.ok()) return std::move(created).error().context("cannot create guarded JSONL patch replacement");
    prepared.replacement_ = std::move(created).value();
    // From here on the drop removes the file.
    prepared.armed_ = true;
    auto replacement_lock = fs::flock(prepared.replacement_, fs::LockMode::exclusive, fs::LockWait::no_wait);
    if (!replacement_lock.ok() || *replacement_lock != fs::LockOutcome::acquired) {
        // A lock held by someone else is an outcome without an error of its own, so EWOULDBLOCK
        // stands in as the cause.
        Error cause = replacement_lock.ok() ? Error::os(EWOULDBLOCK) : std::move(replacement_lock).error();
        return std::move(cause).context("cannot lock guarded JSONL patch replacement");
    }

    TRY(copy_with_replacement(prepared.dataset_, prepared.replacement_, line, replace, expected_source_content_id));
    TRY(apply_transferable_metadata(prepared.metadata_, prepared.replacement_));
    TRY(fs::fsync(prepared.replacement_));
    auto written = fs::fstat(prepared.replacement_);
    if (!written.ok()) return std::move(written).error().context("cannot inspect guarded patch replacement");
    // Taken after the copy and the metadata, as both alter the file status. An earlier fingerprint
    // would make check_fingerprints refuse an untouched replacement.
    prepared.replacement_fingerprint_ = fs::FileFingerprint::of(*written);
    return prepared;
}

namespace {

Result<std::string> read_opened_line(Result<fs::Fd> fd, std::uint64_t line) {
    if (!fd.ok()) return argument("cannot open guarded JSONL patch source");
    if (line == 0) return conflict("patch target line no longer exists");
    auto read = read_line_number(*fd, line);
    if (auto* failure = std::get_if<LineReadError>(&read)) {
        if (failure->kind == LineReadFailure::io)
            return std::move(failure->error).context("cannot read guarded JSONL patch source");
        return argument("JSONL patch target line is too large");
    }
    std::optional<std::string> bytes = std::get<0>(std::move(read));
    if (!bytes) return conflict("patch target line no longer exists");
    return std::move(*bytes);
}

constexpr fs::OpenFlags kSourceOpen{.no_follow = true, .non_blocking = true};

}  // namespace

Result<std::string> read_physical_line(const Path& path, std::uint64_t line) {
    return read_opened_line(fs::open_read(path, kSourceOpen), line);
}

// Confirms from the two record states that the patch did what its preview predicted, and nothing
// more.
Status validate_patch_delta(const records::JsonlRecordStateBundle& source,
                            const records::JsonlRecordStateBundle& replacement, std::string_view record_id,
                            const PreparedJsonlPatch& patch) {
    records::JsonlRecordDiff diff = TRY(records::diff_jsonl_record_states(source, replacement));
    const records::JsonlRecordDiffSummary& s = diff.summary;
    // Changing one field of one record must leave the other counts at zero; a moved record, for
    // instance, would mean that the line order changed.
    if (s.modified != 1 || s.added != 0 || s.removed != 0 || s.moved != 0)
        return conflict("guarded patch result does not contain exactly one modified record");
    std::optional<records::JsonlRecordLocation> hit = TRY(replacement.locate_record(record_id));
    if (!hit) return conflict("guarded patch target disappeared");
    // The counts do not say which record was modified, so the target is looked up by its ID and
    // must have the predicted content on the predicted line.
    if (hit->record_content_id != patch.preview.predicted_record_content_id || hit->line != patch.preview.line)
        return conflict("guarded patch result does not match its predicted record identity");
    return {};
}

}  // namespace vostrel_core::patch
