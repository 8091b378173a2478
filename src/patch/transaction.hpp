// Patch transaction records: the journal and preimage of each transaction in
// the private area of the state directory, their identities, the receipts,
// and private random identities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "patch/physical_line.hpp"
#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::store {
// A forward declaration is enough because the functions below take the store by const reference. A
// source file that uses its members needs the full definition.
class WorkspaceStore;
}

namespace vostrel_core::patch {

using Path = fs::Path;

// 256 KiB (256 * 1024), counted in bytes like the preimage limit below; both have the type of the
// bound parameter of load_private_patch_file.
inline constexpr std::uint64_t kMaxJournalBytes = 262144;
// A preimage is one physical line.
inline constexpr std::uint64_t kMaxPreimageBytes = kMaxPhysicalLineBytes;
// The file names are fixed, so the files of two transactions are told apart by their directory,
// which is found by undo_id.
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kPreimageFile = "preimage.bin";

// The order of the enumerators and of kPhaseNames has to agree: applied has the value 1 and its
// text stands at index 1. A new phase needs its text at the same position and a larger array size.
enum class PatchTransactionPhase { prepared_apply, applied, prepared_undo, undone };
// The size is written out, so one text too many fails to compile, while one too few would leave an
// empty name at the end without an error.
inline constexpr std::array<std::string_view, 4> kPhaseNames = {"prepared_apply", "applied", "prepared_undo", "undone"};
// The parameter has no name because its value is not used: its type alone selects this overload,
// and the whole table is returned whatever the phase.
constexpr std::span<const std::string_view> json_enum_names(PatchTransactionPhase) { return kPhaseNames; }

// Receipt of an apply. Apart from outcome, which the caller hands to
// PatchTransactionJournal::apply_artifact, each field has a counterpart of the same name and type
// in the journal.
struct JsonlPatchApplyArtifact {
    std::uint8_t schema_version = 1;
    std::string apply_id;
    std::string patch_id;
    std::string undo_id;
    std::string change_id;
    std::string source_changeset_id;
    std::optional<std::string> changeset_id;
    std::string source_state_id;
    std::string applied_state_id;
    std::string source_dataset_content_id;
    std::string applied_dataset_content_id;
    std::string source_record_content_id;
    std::string applied_record_content_id;
    std::string outcome;

    static constexpr std::string_view kJsonName = "JsonlPatchApplyArtifact";
    // Pairs the members with their JSON keys. The key is a string of its own, so renaming a member
    // does not change the record format, while a new member stays out of this list until it gets
    // an entry.
    static constexpr auto json_fields() {
        using T = JsonlPatchApplyArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::apply_id>("apply_id"),
            json::field<&T::patch_id>("patch_id"), json::field<&T::undo_id>("undo_id"),
            json::field<&T::change_id>("change_id"), json::field<&T::source_changeset_id>("source_changeset_id"),
            json::field<&T::changeset_id>("changeset_id"), json::field<&T::source_state_id>("source_state_id"),
            json::field<&T::applied_state_id>("applied_state_id"),
            json::field<&T::source_dataset_content_id>("source_dataset_content_id"),
            json::field<&T::applied_dataset_content_id>("applied_dataset_content_id"),
            json::field<&T::source_record_content_id>("source_record_content_id"),
            json::field<&T::applied_record_content_id>("applied_record_content_id"),
            json::field<&T::outcome>("outcome"));
    }
};

// Receipt of an undo. changeset_id is a plain string here but optional in the journal and in the
// apply receipt, so whatever builds this record must settle what stands for none.
struct JsonlPatchUndoArtifact {
    std::uint8_t schema_version = 1;
    std::string undo_receipt_id;
    std::string apply_id;
    std::string patch_id;
    std::string undo_id;
    std::string change_id;
    std::string changeset_id;
    std::string restored_state_id;
    std::string restored_dataset_content_id;
    std::string restored_record_content_id;
    std::string outcome;

    static constexpr std::string_view kJsonName = "JsonlPatchUndoArtifact";
    static constexpr auto json_fields() {
        using T = JsonlPatchUndoArtifact;
        return json::fields(json::field<&T::schema_version>("schema_version"),
                            json::field<&T::undo_receipt_id>("undo_receipt_id"), json::field<&T::apply_id>("apply_id"),
                            json::field<&T::patch_id>("patch_id"), json::field<&T::undo_id>("undo_id"),
                            json::field<&T::change_id>("change_id"), json::field<&T::changeset_id>("changeset_id"),
                            json::field<&T::restored_state_id>("restored_state_id"),
                            json::field<&T::restored_dataset_content_id>("restored_dataset_content_id"),
                            json::field<&T::restored_record_content_id>("restored_record_content_id"),
                            json::field<&T::outcome>("outcome"));
    }
};

// Record of one transaction: its phase together with the identities that both receipts draw on, so
// that a receipt can be built from the journal and an outcome.
struct PatchTransactionJournal {
    // The trailing underscore keeps clear of the C++ keyword; the JSON key in json_fields is plain
    // "namespace".
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    PatchTransactionPhase phase = PatchTransactionPhase::prepared_apply;
    std::string apply_id;
    std::string patch_id;
    std::string undo_id;
    std::string head_revision_id;
    std::string change_id;
    std::string source_changeset_id;
    std::optional<std::string> changeset_id;  // none: the patched file is HEAD's state
    std::string source_state_id;
    std::string applied_state_id;
    std::string source_dataset_content_id;
    std::string applied_dataset_content_id;
    std::string source_record_content_id;
    std::string applied_record_content_id;
    std::uint64_t line = 0;
    // Identity of the saved preimage bytes, the counterpart of patch_preimage_id, which ties the
    // preimage file to this journal.
    std::string preimage_id;

    Status validate() const;
    // The journal has no outcome field, so the caller supplies it for either receipt.
    JsonlPatchApplyArtifact apply_artifact(std::string outcome) const;
    JsonlPatchUndoArtifact undo_artifact(std::string outcome) const;
    // Compares all members, phase included: two journals of one transaction, one applied and one
    // undone, are not equal.
    bool operator==(const PatchTransactionJournal&) const = default;

    static constexpr std::string_view kJsonName = "PatchTransactionJournal";
    static constexpr auto json_fields() {
        using T = PatchTransactionJournal;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::phase>("phase"), json::field<&T::apply_id>("apply_id"),
            json::field<&T::patch_id>("patch_id"), json::field<&T::undo_id>("undo_id"),
            json::field<&T::head_revision_id>("head_revision_id"), json::field<&T::change_id>("change_id"),
            json::field<&T::source_changeset_id>("source_changeset_id"), json::field<&T::changeset_id>("changeset_id"),
            json::field<&T::source_state_id>("source_state_id"), json::field<&T::applied_state_id>("applied_state_id"),
            json::field<&T::source_dataset_content_id>("source_dataset_content_id"),
            json::field<&T::applied_dataset_content_id>("applied_dataset_content_id"),
            json::field<&T::source_record_content_id>("source_record_content_id"),
            json::field<&T::applied_record_content_id>("applied_record_content_id"), json::field<&T::line>("line"),
            json::field<&T::preimage_id>("preimage_id"));
    }
};

// prefix (with its "_") + 64 hex digits of either case; argument errors.
Status validate_patch_digest(std::string_view value, std::string_view prefix, std::string_view label);

// prefix + "_" + 64 hex digits of 32 bytes from the system's random source.
Result<std::string> generate_private_id(std::string_view prefix);

// The optional is passed through as it is, so an absent changeset remains distinct from an empty
// text up to the point where the identity is made.
std::string patch_apply_id(std::string_view patch_id, std::string_view source_state_id,
                           std::string_view applied_state_id, const std::optional<std::string>& changeset_id);
std::string patch_preimage_id(std::string_view bytes);
// Takes the source identities, not the applied ones, because an undo leads back to the state
// before the apply.
std::string patch_undo_receipt_id(std::string_view apply_id, std::string_view source_state_id,
                                  std::string_view source_dataset_content_id);

// state/private/patch-transactions and one transaction directory in it,
// reached from the store's handle of the state directory: created mode
// 0700, opened one name at a time without following links, narrowed to 0700
// on the open handle.
struct PrivateDirectory {
    // The handle is the open directory whose mode was narrowed; path names the same place as text.
    // Keep the two together when passing them on.
    fs::DirHandle handle;
    Path path;
};
Result<PrivateDirectory> patch_transaction_root(const store::WorkspaceStore& store);
// Transactions are keyed by undo_id. Someone who holds only a patch_id has to go through
// find_patch_transaction.
Result<PrivateDirectory> patch_transaction_directory(const store::WorkspaceStore& store, std::string_view undo_id);

// Private files: written through a fresh 0600 temporary and a rename, read
// only when regular, singly linked, owner-only and within the bound.
Status save_private_patch_file(const PrivateDirectory& dir, std::string_view name, std::string_view bytes);
// The caller picks the bound in bytes to suit the file, such as kMaxJournalBytes or
// kMaxPreimageBytes.
Result<std::string> load_private_patch_file(const PrivateDirectory& dir, std::string_view name, std::uint64_t bound);

// No separate undo_id is needed, as the journal carries its own.
Status save_patch_journal(const store::WorkspaceStore& store, const PatchTransactionJournal& journal);
// UndoNotFoundError only when the journal does not exist.
Result<PatchTransactionJournal> load_patch_journal(const store::WorkspaceStore& store, std::string_view undo_id);
Status save_patch_preimage(const store::WorkspaceStore& store, const PatchTransactionJournal& journal,
                           std::string_view bytes);
// Takes the loaded journal, not just an undo_id, because the journal holds the preimage_id that
// belongs to the bytes.
Result<std::string> load_patch_preimage(const store::WorkspaceStore& store, const PatchTransactionJournal& journal);

// The journal of the transaction of patch_id, if any.
Result<std::optional<PatchTransactionJournal>> find_patch_transaction(const store::WorkspaceStore& store,
                                                                      std::string_view patch_id);

// Neither publish function takes an outcome or a finished receipt; the journal is the whole input
// besides the store.
Status publish_patch_receipt(const store::WorkspaceStore& store, const PatchTransactionJournal& journal);
Status publish_patch_undo_receipt(const store::WorkspaceStore& store, const PatchTransactionJournal& journal);

}  // namespace vostrel_core::patch
