// The ImageFolder media inventory document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/file_inventory.hpp"
#include "platform/error.hpp"
#include "snapshot/imagefolder_layout.hpp"
#include "platform/image/ops.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::snapshot {

// Bounds enumerated_files in from_parts and the length of each entry list while JSON is being
// read.
inline constexpr std::uint64_t kMaxInventoryEntries = 250000;
// 512 MiB, applied to the pretty-printed text both when writing and when loading.
inline constexpr std::uint64_t kMaxInventoryBytes = 536870912;
// This code and the next are the ones from_parts counts in failed_files.
inline constexpr std::string_view kInvalidLayout = "INVALID_LAYOUT";
inline constexpr std::string_view kImageDecodeFailed = "IMAGE_DECODE_FAILED";
inline constexpr std::string_view kUnexpectedChannels = "UNEXPECTED_CHANNELS";
inline constexpr std::string_view kImageDecodeSkipped = "IMAGE_DECODE_SKIPPED";

using SharedText = std::shared_ptr<const std::string>;

// create enforces the rules on code, severity and sample IDs. from_parts only sorts the findings
// it is given, so code that fills this struct directly has to keep those rules itself.
struct InventoryFinding {
    std::string code;
    std::string message;
    std::vector<std::string> sample_ids;
    std::string severity;
    bool operator==(const InventoryFinding&) const = default;

    // Checks code, message, severity and sample IDs; sorts and dedups the IDs.
    static Result<InventoryFinding> create(std::string_view code, std::string_view severity, std::string message,
                                           std::vector<std::string> sample_ids);
};

// One supported image. split, label and logical_path repeat what relative_path says, and
// validate_record refuses a record where they differ. The optional image members stay empty when
// the image was skipped or could not be decoded.
struct InventoryRecord {
    std::optional<std::uint8_t> channels;
    std::string content_hash;
    // Set for a failed decode and also for one skipped because of size; the matching finding's
    // code tells them apart.
    std::optional<std::string> decode_error;
    std::optional<std::uint32_t> height;
    std::string label;
    std::string logical_path;
    std::optional<std::string> media_format;
    __int128 mtime_ns = 0;
    std::optional<std::string> perceptual_hash;
    std::string relative_path;
    std::uint64_t size = 0;
    // The dataset root text. Records from one scan point to the same string, which avoids a copy
    // per record.
    SharedText snapshot;
    std::string split;
    std::optional<std::uint32_t> width;

    // Compares the snapshot text, not its sharing.
    bool operator==(const InventoryRecord& other) const;
    // The 14 members, null for absent ones.
    json::Value to_value() const;
};

// Computed by from_parts from the lists; only enumerated_files is supplied from outside. from_json
// compares a stored summary with the recomputed one, so every member here takes part in accepting
// a document.
struct InventorySummary {
    std::uint64_t enumerated_files = 0;
    // The number of layout and decode failure findings.
    std::uint64_t failed_files = 0;
    std::uint64_t findings = 0;
    // Equal to supported_files in an inventory built by from_parts.
    std::uint64_t records = 0;
    std::uint64_t supported_files = 0;
    std::uint64_t unsupported_files = 0;
    bool operator==(const InventorySummary&) const = default;
    json::Value to_value() const;
};

// Checks one record by itself; uniqueness and clashes with unsupported paths are left to
// from_parts.
Status validate_record(const InventoryRecord& record);

// Immutable once built by from_parts or from_parts_v2.
class DatasetInventory {
public:
    // Schema 1: files not covered by either list are allowed, up to enumerated_files. root must be
    // neither null nor empty.
    static Result<DatasetInventory> from_parts(SharedText root, std::vector<InventoryRecord> records,
                                               std::vector<InventoryFinding> findings,
                                               std::vector<std::string> unsupported_paths,
                                               std::uint64_t enumerated_files);
    // Schema 2: files must hold exactly enumerated_files entries, each matched by one record or
    // one unsupported path.
    static Result<DatasetInventory> from_parts_v2(SharedText root, std::vector<snapshot::FileRecord> files,
                                                  std::vector<InventoryRecord> records,
                                                  std::vector<InventoryFinding> findings,
                                                  std::vector<std::string> unsupported_paths,
                                                  std::uint64_t enumerated_files);
    // Accepts either schema, but only with lists already in order and a summary equal to the
    // recomputed one.
    static Result<DatasetInventory> from_json(std::string_view text);

    // The exact length of the text to_json writes, also when it is over the limit that makes
    // to_json fail.
    Result<std::uint64_t> serialized_size() const;
    Result<std::string> to_json() const;
    // "inventory_" + BLAKE3 over the tag and the identity payload; root,
    // summary, mtime_ns and snapshot are not part of it.
    Result<std::string> content_id() const;

    const std::string& adapter() const { return adapter_; }
    const std::string& coverage() const { return coverage_; }
    const std::vector<snapshot::FileRecord>& files() const { return files_; }
    const std::vector<InventoryFinding>& findings() const { return findings_; }
    const std::vector<InventoryRecord>& records() const { return records_; }
    const SharedText& root() const { return root_; }
    std::uint8_t schema_version() const { return schema_version_; }
    const InventorySummary& summary() const { return summary_; }
    const std::vector<std::string>& unsupported_paths() const { return unsupported_paths_; }

    bool operator==(const DatasetInventory& other) const;

private:
    // Private, because a default object has a null root, which operator== and the writer
    // dereference. Only the two builders start from one.
    DatasetInventory() = default;
    std::string adapter_ = "imagefolder";
    // Set by the builder: "supported_media_v1" for schema 1, "all_files_v2" for schema 2.
    std::string coverage_;
    // Covers only the media records in schema 1 and every enumerated file in schema 2.
    std::vector<snapshot::FileRecord> files_;
    std::vector<InventoryFinding> findings_;
    std::vector<InventoryRecord> records_;
    SharedText root_;
    std::uint8_t schema_version_ = 1;
    InventorySummary summary_;
    std::vector<std::string> unsupported_paths_;
};

Result<DatasetInventory> load_inventory(const std::filesystem::path& path);
// The same for an inventory the store keeps: a symbolic link in its place is
// refused with link_refusal, never followed.
Result<DatasetInventory> load_inventory_refusing_links(const std::filesystem::path& path, std::string link_refusal);

}  // namespace vostrel_core::snapshot
