// The data path of an export: a private snapshot of the source, a compact
// index of its records with their split keys, the deterministic order, and
// the shard files with their identities.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"
#include "training/bundle_manifest.hpp"
#include "training/export_config.hpp"
#include "training/jsonl_view.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

inline constexpr std::uint64_t kMaxSourceBytes = 8589934592;
inline constexpr std::string_view kSplitKeyTag{"vostrel-training-split-v1", 26};
inline constexpr std::string_view kSnapshotName = ".source.jsonl";

using Digest = blake3::Digest;

struct IndexedTrainingRecord {
    Digest id_digest;
    Digest split_key;
    std::uint64_t offset = 0;  // where the line starts in the snapshot
    std::uint64_t length = 0;  // line length without its terminator
    std::uint64_t split_index = 0;
};

// BLAKE3 of the tag, the seed's length (64-bit big-endian), the seed and
// the record identity digest; the bytes hashed go into `out` for hashing
// many side by side.
Digest training_split_key(std::string_view seed, const Digest& id_digest);
void training_split_key_input(std::string_view seed, const Digest& id_digest, std::string& out);
// The position in the configuration's splits of the split owning the key's slot.
std::size_t training_split_index(const TrainingExportConfig& config, const Digest& split_key);

// The member id_field of a JSON object, read without building the record:
// kind of the value and its text. Fails with the reader's message.
struct RecordIdentityScan {
    bool is_object = false;
    std::optional<Digest> id_digest;  // none when missing or without a digest
};
Result<RecordIdentityScan> scan_record_identity(std::string_view line, std::string_view id_field);
// The same scan leaving the identity digest to the caller: whether the line
// is an object, and the digest's input (records::record_id_hash_input) in
// `id_input`, empty when the id has no digest.
Result<bool> scan_record_identity_input(std::string_view line, std::string_view id_field, std::string& id_input);

struct SourceSnapshot {
    fs::Fd file;
    std::string records_id;
};
// Copies the source into ".source.jsonl" of the staging directory, hashing it.
Result<SourceSnapshot> copy_source_snapshot(const fs::Fd& source, const fs::DirHandle& staging_dir);

struct TrainingIndex {
    std::vector<IndexedTrainingRecord> records;
    std::optional<JsonlSubsetViewBinding> view;  // with a recipe: the view of what was read
};
// Every record of the snapshot that the recipe keeps (all without one), in
// file order, read in one parse.
Result<TrainingIndex> index_training_records(const fs::Fd& snapshot, const TrainingSourceBinding& source,
                                             const JsonlSubsetRecipe* recipe, const TrainingExportConfig& config);

// The selected pair of a parsed record that the recipe keeps, or none.
std::optional<SelectedRecord> select_record(const JsonlSubsetRecipe& recipe, const json::Value& record,
                                            const Digest& id_digest);
// By split, then split key, then identity digest.
void order_training_records(std::vector<IndexedTrainingRecord>& records);
// Writes the split directories and shard files below the bundle directory.
Result<std::vector<TrainingShard>> write_training_shards(const fs::Fd& snapshot, const fs::DirHandle& bundle_dir,
                                                         const std::vector<IndexedTrainingRecord>& records,
                                                         const TrainingExportConfig& config);

}  // namespace vostrel_core::training
