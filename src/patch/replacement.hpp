// Guarded replacement of one physical line of a live JSONL dataset: a
// verified, locked copy beside it, renamed over it only after re-checking
// that nothing changed meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patch/prepare.hpp"
#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/posix.hpp"
#include "records/state.hpp"

namespace vostrel_core::patch {

inline constexpr std::size_t kMaxXattrBytes = 1048576;
inline constexpr std::size_t kMaxXattrs = 256;

// What the replacement takes over from the dataset. Times are not carried:
// the replaced file shows when it was written.
struct TransferableMetadata {
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

Result<TransferableMetadata> capture_transferable_metadata(const fs::Fd& file, const struct stat& st);
Status apply_transferable_metadata(const TransferableMetadata& metadata, const fs::Fd& file);

// The dataset's directory, opened once. Every later step reaches the dataset
// and its replacement through this handle, so the directory swapped for a
// link meanwhile cannot redirect a read or a write.
struct PatchSource {
    fs::DirHandle directory;
    Path directory_path;    // canonical, as it was opened
    std::string file_name;  // raw bytes
};

// Opens the dataset's parent directory; a symbolic link in its place is
// refused (links further up are resolved).
Result<PatchSource> open_patch_source(const Path& dataset);

// Removes the replacement copies that killed applies and undos left beside
// the dataset, under the dataset's exclusive lock; skipped while another
// process holds it (that process sweeps them itself).
Status sweep_patch_replacements(const PatchSource& source);

class PreparedPatchReplacement {
public:
    PreparedPatchReplacement(PreparedPatchReplacement&& other) noexcept;
    PreparedPatchReplacement& operator=(PreparedPatchReplacement&&) = delete;
    PreparedPatchReplacement(const PreparedPatchReplacement&) = delete;
    ~PreparedPatchReplacement();

    const Path& temporary_path() const { return temporary_path_; }
    // The record state of the replacement, derived from its bytes once; its
    // fingerprint must hold across the pass, so publication can trust the
    // content identity without reading the file again.
    Result<records::BuiltJsonlRecordState> derive_state(std::string_view id_field);
    // Renames the replacement over the dataset after re-checking both by
    // their fingerprints; the replacement must have the expected content
    // identity. A source stamped too recently for its fingerprint to prove
    // it unchanged, and a replacement whose state was not derived, are read
    // again. Both files stay open and locked until the value is dropped.
    Status publish(std::string_view expected_content_id);

private:
    using LineReplacement = std::function<Result<std::string>(std::string_view source_line)>;
    friend Result<PreparedPatchReplacement> prepare_patch_replacement(PatchSource, std::uint64_t,
                                                                      const LineReplacement&, std::string_view);
    explicit PreparedPatchReplacement(PatchSource source) : source_(std::move(source)) {}

    Status check_fingerprints() const;

    PatchSource source_;
    Path temporary_path_;
    std::string temporary_name_;
    TransferableMetadata metadata_;
    fs::FileFingerprint source_fingerprint_;
    fs::FileFingerprint replacement_fingerprint_;
    bool source_racy_ = true;
    std::string source_content_id_;
    std::optional<std::string> derived_content_id_;
    dev_t directory_device_ = 0;
    ino_t directory_inode_ = 0;
    fs::Fd dataset_;
    fs::Fd replacement_;
    bool armed_ = false;
};

// The dataset with physical line `line` (whose bytes must be expected_line)
// replaced by replacement_line, written beside it and verified against the
// expected source content identity. Holds an exclusive lock on the dataset
// and keeps the source's directory handle until it is dropped.
Result<PreparedPatchReplacement> prepare_patch_replacement(PatchSource source, std::uint64_t line,
                                                           std::string_view expected_line,
                                                           std::string_view replacement_line,
                                                           std::string_view expected_source_content_id);
// The same with the replacement made from the line's bytes as the copy
// meets them, so the one copying pass also reads the target; `replace`
// refuses bytes it cannot repair.
Result<PreparedPatchReplacement> prepare_patch_replacement(
    PatchSource source, std::uint64_t line,
    const std::function<Result<std::string>(std::string_view source_line)>& replace,
    std::string_view expected_source_content_id);

// The bytes of one physical line, terminator included.
Result<std::string> read_physical_line(const Path& path, std::uint64_t line);

// Exactly one modified record, the patched one, with its predicted content
// on its line.
Status validate_patch_delta(const records::JsonlRecordStateBundle& source,
                            const records::JsonlRecordStateBundle& replacement, std::string_view record_id,
                            const PreparedJsonlPatch& patch);

}  // namespace vostrel_core::patch
