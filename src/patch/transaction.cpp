/*
 * Keeps the private record that lets a patch be finished, found again or undone. Each transaction
 * has a directory named by its undo ID under the workspace store, holding a journal and the
 * preimage bytes. Directories are opened one level at a time from the store's own handle, and the
 * files are then reached through the handle of their directory. The journal ties everything
 * together: it names the preimage's identity, which is checked on saving and loading, and the
 * apply and undo receipts are derived from it alone.
 */
#include "patch/transaction.hpp"

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "patch/request.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/utf8.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::patch {
namespace {

constexpr std::string_view kPrivateDirectory = "private";
constexpr std::string_view kTransactionsDirectory = "patch-transactions";
// Ends each hashed piece. It is passed with an explicit length of 1, since a view built from the
// pointer alone would stop at the NUL and be empty.
constexpr char kNul = '\0';

// ENOTDIR counts as missing too: a path component that is not a directory means that nothing can
// exist below it.
bool is_missing(int errno_value) { return errno_value == ENOENT || errno_value == ENOTDIR; }

// Opens (creating with mode 0700) the child directory `name` of parent,
// known as `shown`, refusing anything but a real directory, and narrows it
// to 0700. A link is refused with the I/O error that names it.
Result<fs::DirHandle> private_child(const fs::DirHandle& parent, std::string_view name, const Path& shown,
                                    std::string_view refusal, bool create) {
    // EEXIST is no failure, so a rerun or a second process creating the same directory carries on
    // with the one that is there. What it really is gets checked after opening.
    if (create) {
        Status made = parent.mkdir(name, 0700);
        if (!made.ok() && made.error().os_errno() != EEXIST) return std::move(made).error();
    }
    auto child = parent.open_child_directory(name, shown);
    if (!child.ok()) {
        int e = child.error().os_errno();
        if (e == ELOOP) return std::move(child).error().context(std::string(refusal));
        if (e == ENOTDIR) return make_error(std::string(refusal));
        return std::move(child).error();
    }
    struct stat st = TRY(child->stat_self());
    if (!fs::is_directory(st)) return make_error(std::string(refusal));
    // mkdir leaves the mode of an existing directory alone, so it is narrowed here each time.
    // Going through the descriptor changes the directory that was opened, even if the name has
    // since been given to something else.
    TRY(fs::chmod_descriptor(child->fd(), 0700));
    return std::move(child).value();
}

Result<PatchTransactionJournal> parse_journal(std::string_view text) {
    auto journal = json::decode<PatchTransactionJournal>(text);
    if (!journal.ok()) return std::move(journal).error().context("invalid patch transaction journal");
    return std::move(journal).value();
}

Error unsafe_private_file() { return make_error("private patch transaction file is unsafe or oversized"); }

// A killed writer leaves its temporary beside the journal or the preimage; a
// rerun that finds the file already written never allocates that temporary
// again, so every opening of the directory sweeps them.
PrivateDirectory swept(PrivateDirectory dir) {
    for (std::string_view name : {kJournalFile, kPreimageFile})
        fs::sweep_leftovers(dir.handle.fd(), fs::temporary_name_pattern(Path(name), ".tmp", fs::LeftoverType::file));
    return dir;
}

// A transaction directory that must already exist; none when it does not.
Result<std::optional<PrivateDirectory>> existing_transaction_directory(const store::WorkspaceStore& store,
                                                                       std::string_view undo_id) {
    // Looking up a transaction may create the two parent directories, but not the transaction's
    // own.
    PrivateDirectory root = TRY(patch_transaction_root(store));
    const Path path = root.path / undo_id;
    auto child = root.handle.open_child_directory(undo_id, path);
    if (!child.ok()) {
        // An ENOTDIR here reads as no such transaction, whereas private_child refuses it, because
        // that function needs a directory it can write into.
        if (is_missing(child.error().os_errno())) return std::optional<PrivateDirectory>();
        if (child.error().os_errno() == ELOOP)
            return std::move(child).error().context("patch transaction path is not a direct directory");
        return std::move(child).error().context("cannot open patch transaction directory");
    }
    return std::optional<PrivateDirectory>(swept(PrivateDirectory{std::move(child).value(), path}));
}

}  // namespace

Status validate_patch_digest(std::string_view value, std::string_view prefix, std::string_view label) {
    return validate_digest(value, prefix, label);
}

// The digest is filled with random bytes instead of a hash, so the ID says nothing about any
// content and a second call gives a different one. Code that needs the same ID again must store
// it.
Result<std::string> generate_private_id(std::string_view prefix) {
    blake3::Digest digest{};
    Status filled = fs::random_bytes(digest);
    if (!filled.ok()) return std::move(filled).error().context("cannot generate private patch identity");
    return core::format_content_id(prefix, digest);
}

std::string patch_apply_id(std::string_view patch_id, std::string_view source_state_id,
                           std::string_view applied_state_id, const std::optional<std::string>& changeset_id) {
    // The NUL after each piece keeps the boundaries in the hash: without it "ab" then "c" would
    // feed the same bytes as "a" then "bc". A missing changeset is hashed as the word "clean", so
    // there are four pieces in every case. Changing the order, the separator or that word changes
    // the ID for the same inputs.
    core::ContentIdHasher hasher(core::kPatchApplyV1);
    for (std::string_view piece : {patch_id, source_state_id, applied_state_id,
                                   changeset_id ? std::string_view(*changeset_id) : std::string_view("clean")}) {
        hasher.update(piece);
        hasher.update(std::string_view(&kNul, 1));
    }
    return hasher.content_id();
}

std::string patch_preimage_id(std::string_view bytes) { return core::blake3_content_id(core::kPatchPreimageV1, bytes); }

std::string patch_undo_receipt_id(std::string_view apply_id, std::string_view source_state_id,
                                  std::string_view source_dataset_content_id) {
    // Depends only on the apply and the source it goes back to, so repeating an undo of the same
    // journal gives the same receipt ID. The outcome text is not part of it.
    core::ContentIdHasher hasher(core::kPatchUndoReceiptV1);
    for (std::string_view piece : {apply_id, source_state_id, source_dataset_content_id}) {
        hasher.update(piece);
        hasher.update(std::string_view(&kNul, 1));
    }
    return hasher.content_id();
}

Status PatchTransactionJournal::validate() const {
    // Lines are numbered from 1, so 0 can only be an unset or damaged value.
    if (namespace_ != "vostrel" || schema_version != 1 || line == 0)
        return make_error("unsupported patch transaction journal");
    // Only these four IDs are checked for form. The state, changeset, dataset and record IDs are
    // taken as they stand.
    TRY(validate_patch_digest(apply_id, "apply_", "apply ID"));
    TRY(validate_patch_digest(patch_id, "patch_", "patch ID"));
    TRY(validate_patch_digest(undo_id, "undo_", "undo ID"));
    TRY(validate_patch_digest(preimage_id, "preimage_", "preimage ID"));
    return {};
}

JsonlPatchApplyArtifact PatchTransactionJournal::apply_artifact(std::string outcome) const {
    // Values go in by position, so this list must keep the member order of
    // JsonlPatchApplyArtifact.
    return JsonlPatchApplyArtifact{1,
                                   apply_id,
                                   patch_id,
                                   undo_id,
                                   change_id,
                                   source_changeset_id,
                                   changeset_id,
                                   source_state_id,
                                   applied_state_id,
                                   source_dataset_content_id,
                                   applied_dataset_content_id,
                                   source_record_content_id,
                                   applied_record_content_id,
                                   std::move(outcome)};
}

JsonlPatchUndoArtifact PatchTransactionJournal::undo_artifact(std::string outcome) const {
    // Carries the source side only, as that is the state an undo restores; the IDs of the applied
    // state stay in the journal.
    return JsonlPatchUndoArtifact{1,
                                  patch_undo_receipt_id(apply_id, source_state_id, source_dataset_content_id),
                                  apply_id,
                                  patch_id,
                                  undo_id,
                                  change_id,
                                  source_changeset_id,
                                  source_state_id,
                                  source_dataset_content_id,
                                  source_record_content_id,
                                  std::move(outcome)};
}

// Creates and narrows both levels on every call, lookups included. Each level is opened from the
// handle of the one above, so a link put in place of either is refused rather than followed.
Result<PrivateDirectory> patch_transaction_root(const store::WorkspaceStore& store) {
    constexpr std::string_view refusal = "private patch transaction path is not a direct directory";
    const Path private_path = store.root() / kPrivateDirectory;
    const Path root_path = private_path / kTransactionsDirectory;
    fs::DirHandle priv = TRY(private_child(store.directory(), kPrivateDirectory, private_path, refusal, true));
    fs::DirHandle root = TRY(private_child(priv, kTransactionsDirectory, root_path, refusal, true));
    return PrivateDirectory{std::move(root), root_path};
}

Result<PrivateDirectory> patch_transaction_directory(const store::WorkspaceStore& store, std::string_view undo_id) {
    // Must come before the ID is used as a directory name: what passes is the prefix plus 64 hex
    // digits, which cannot hold a slash or dots.
    TRY(validate_patch_digest(undo_id, "undo_", "undo ID"));
    PrivateDirectory root = TRY(patch_transaction_root(store));
    const Path path = root.path / undo_id;
    fs::DirHandle dir =
        TRY(private_child(root.handle, undo_id, path, "patch transaction path is not a direct directory", true));
    return swept(PrivateDirectory{std::move(dir), path});
}

Status save_private_patch_file(const PrivateDirectory& dir, std::string_view name, std::string_view bytes) {
    // The name must be a single path component, so that the file lands directly in the transaction
    // directory.
    if (name.empty() || name.find('/') != std::string_view::npos) return make_error("private patch file has no name");
    return fs::save_bytes_at(dir.handle, Path(name), dir.path / name, bytes,
                             fs::WriteOptions{fs::Commit::replace, fs::FileMode::owner_only},
                             fs::WriteMessages::for_label("private patch transaction file", fs::Commit::replace));
}

// Accepts only a regular file, not reached through a link, with a single hard link, no permission
// bits for group or others, and at most `bound` bytes. A missing file comes back as the plain open
// error, which callers may want to tell apart beforehand with a stat.
Result<std::string> load_private_patch_file(const PrivateDirectory& dir, std::string_view name, std::uint64_t bound) {
    constexpr fs::LoadOptions kDirect{.final_link = fs::FinalLink::refuse, .links = fs::LinkCount::single};
    auto file = fs::open_regular(dir.handle, name, kDirect, {});
    if (!file.ok()) {
        if (fs::load_failure(file.error()).kind == fs::LoadFailureKind::not_regular) return unsafe_private_file();
        return std::move(file).error();
    }
    const struct stat& st = file->st;
    // The mask 077 covers group and others: 0600 & 077 is 0 and passes, while 0640 & 077 is 040
    // and is refused.
    if ((st.st_mode & 077) != 0 || static_cast<std::uint64_t>(st.st_size) > bound) return unsafe_private_file();
    auto bytes = fs::read_regular(file->fd, st, bound, kDirect.links, {});
    if (!bytes.ok() && fs::load_failure(bytes.error()).kind == fs::LoadFailureKind::too_large)
        return make_error("private patch transaction file is oversized");
    return bytes;
}

// Saving again under the same undo ID replaces the journal, unlike the preimage, which is written
// once.
Status save_patch_journal(const store::WorkspaceStore& store, const PatchTransactionJournal& journal) {
    TRY(journal.validate());
    std::string bytes = json::encode_pretty(journal);
    // The loader uses the same bound, so a journal that could not be read back is refused before
    // anything is written.
    if (bytes.size() > kMaxJournalBytes) return make_error("patch transaction journal is too large");
    PrivateDirectory dir = TRY(patch_transaction_directory(store, journal.undo_id));
    return save_private_patch_file(dir, kJournalFile, bytes);
}

Result<PatchTransactionJournal> load_patch_journal(const store::WorkspaceStore& store, std::string_view undo_id) {
    std::optional<PrivateDirectory> dir = TRY(existing_transaction_directory(store, undo_id));
    if (!dir) return core::raise(core::UndoNotFoundError());
    // A directory can exist without a journal, since it is created before the file is written.
    // This stat turns that case into the same not-found error as a missing directory.
    auto st = dir->handle.stat(kJournalFile);
    if (!st.ok()) {
        if (is_missing(st.error().os_errno())) return core::raise(core::UndoNotFoundError());
        return std::move(st).error().context("cannot inspect patch transaction journal");
    }
    std::string bytes = TRY(load_private_patch_file(*dir, kJournalFile, kMaxJournalBytes));
    PatchTransactionJournal journal = TRY(parse_journal(bytes));
    TRY(journal.validate());
    // validate proves only that the ID is well formed. This comparison catches a journal that sits
    // in the directory of another transaction.
    if (journal.undo_id != undo_id) return make_error("patch transaction identity does not match its directory");
    return journal;
}

// Can be repeated: a preimage already on disk is compared, never overwritten. Equal bytes succeed
// without a write and different bytes are a conflict, so the original line is not lost to a later
// call.
Status save_patch_preimage(const store::WorkspaceStore& store, const PatchTransactionJournal& journal,
                           std::string_view bytes) {
    if (patch_preimage_id(bytes) != journal.preimage_id)
        return make_error("patch preimage identity does not match its journal");
    PrivateDirectory dir = TRY(patch_transaction_directory(store, journal.undo_id));
    auto st = dir.handle.stat(kPreimageFile);
    if (!st.ok()) {
        if (!is_missing(st.error().os_errno())) return std::move(st).error().context("cannot inspect patch preimage");
        return save_private_patch_file(dir, kPreimageFile, bytes);
    }
    std::string existing = TRY(load_private_patch_file(dir, kPreimageFile, kMaxPreimageBytes));
    if (existing != bytes) return make_error("patch preimage conflicts with an existing transaction");
    return {};
}

Result<std::string> load_patch_preimage(const store::WorkspaceStore& store, const PatchTransactionJournal& journal) {
    // Opens the directory by the creating path, so an absent preimage shows up as the file's own
    // open error and not as the not-found error that the journal's loader raises.
    PrivateDirectory dir = TRY(patch_transaction_directory(store, journal.undo_id));
    std::string bytes = TRY(load_private_patch_file(dir, kPreimageFile, kMaxPreimageBytes));
    // The identity is computed again from the loaded bytes, so a preimage altered on disk is
    // refused before it can be written back into a dataset.
    if (patch_preimage_id(bytes) != journal.preimage_id)
        return make_error("patch preimage identity does not match its journal");
    return bytes;
}

// Scans the transaction directories and returns the first journal with this patch ID, in the order
// the listing gives. There is no index, so the cost grows with the number of transactions. A
// journal that is present but cannot be loaded ends the search with its error, so an empty result
// means that every journal found was read and none matched.
Result<std::optional<PatchTransactionJournal>> find_patch_transaction(const store::WorkspaceStore& store,
                                                                      std::string_view patch_id) {
    PrivateDirectory root = TRY(patch_transaction_root(store));
    std::vector<fs::DirHandle::Entry> entries = TRY(root.handle.list());
    for (const fs::DirHandle::Entry& entry : entries) {
        // Entries that cannot be transactions are passed over: anything but a directory, and names
        // that are not a well-formed undo ID.
        if (entry.type != fs::FileType::directory || !utf8::is_valid(entry.name)) continue;
        if (!validate_patch_digest(entry.name, "undo_", "undo ID").ok()) continue;
        fs::DirHandle dir = TRY(root.handle.open_child_directory(entry.name));
        struct stat st;
        // Without this test, a directory still lacking its journal would make load_patch_journal
        // raise its not-found error and end the whole search. A link is not followed, so it counts
        // as present and is left for the loader to refuse.
        if (::fstatat(dir.fd(), std::string(kJournalFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (is_missing(errno)) continue;
            return Error::last_os().context("cannot inspect patch transaction journal");
        }
        PatchTransactionJournal journal = TRY(load_patch_journal(store, entry.name));
        if (journal.patch_id == patch_id) return std::optional<PatchTransactionJournal>(std::move(journal));
    }
    return std::optional<PatchTransactionJournal>();
}

// The receipt is built from the journal alone, so publishing it again after an interruption offers
// the store the same ID and the same bytes.
Status publish_patch_receipt(const store::WorkspaceStore& store, const PatchTransactionJournal& journal) {
    return store.publish_patch_receipt(journal.apply_id, json::encode_pretty(journal.apply_artifact("applied")));
}

Status publish_patch_undo_receipt(const store::WorkspaceStore& store, const PatchTransactionJournal& journal) {
    // Built first because the receipt ID is computed inside it. The name it is published under is
    // therefore the one written in its content.
    JsonlPatchUndoArtifact receipt = journal.undo_artifact("undone");
    return store.publish_patch_undo_receipt(receipt.undo_receipt_id, json::encode_pretty(receipt));
}

}  // namespace vostrel_core::patch
