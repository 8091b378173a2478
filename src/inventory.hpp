// The ImageFolder media inventory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_inventory.hpp"
#include "platform/error.hpp"
#include "platform/image_ops.hpp"
#include "platform/json.hpp"

namespace vostrel_core::inventory {

// ---- Media decoding and perceptual hash ----

// Decoding may hold the pixel buffer plus the decoder's own allocations up to this.
inline constexpr std::uint64_t kDecodeBudget = 67108864;
// The hash is taken over a kHashSide x kHashSide grey image.
inline constexpr std::uint32_t kHashSide = 32;

// The pixel facts of one media file.
struct DecodedMedia {
    std::string perceptual_hash;  // 16 lowercase hexadecimal digits
    std::string media_format;     // "JPEG", "PNG" or "WEBP", from the content
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;    // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    bool operator==(const DecodedMedia&) const = default;
};

// Decodes the whole content of one file and hashes its pixels. The format is
// recognised from the leading bytes; the file name plays no part. Pure and
// safe to call from many threads at once.
Result<DecodedMedia> decode_media(std::span<const std::uint8_t> bytes);
inline Result<DecodedMedia> decode_media(std::string_view bytes) {
    return decode_media(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The 64-bit DCT hash of a grey image, resampled to 32 x 32 first if needed.
std::uint64_t perceptual_hash(const image::GreyImage& grey);
// Bits from the 8 x 8 lowest frequencies, row-major, B[0] the most
// significant: set where a coefficient exceeds the median of the 64.
std::uint64_t hash_low_frequencies(std::span<const double, 64> block);
// 16 lowercase hexadecimal digits, zero-padded.
std::string hash_text(std::uint64_t hash);

// ---- ImageFolder path layout ----

struct ParsedImagePath {
    std::string split;
    std::string label;
    std::string logical_path;
    bool supported = false;
    bool operator==(const ParsedImagePath&) const = default;
};

// The canonical relative path rule with the inventory's message.
Status validate_relative_path(std::string_view path);
// <split>/<label>/<logical path>; refuses other layouts.
Result<ParsedImagePath> parse_imagefolder_path(std::string_view path);
// Ends in .jpg, .jpeg, .png or .webp, ignoring ASCII case.
bool has_supported_media_extension(std::string_view path);

// ---- Media inventory document ----

inline constexpr std::uint64_t kMaxInventoryEntries = 250000;
inline constexpr std::uint64_t kMaxInventoryBytes = 536870912;
inline constexpr std::string_view kInvalidLayout = "INVALID_LAYOUT";
inline constexpr std::string_view kImageDecodeFailed = "IMAGE_DECODE_FAILED";
inline constexpr std::string_view kUnexpectedChannels = "UNEXPECTED_CHANNELS";
inline constexpr std::string_view kImageDecodeSkipped = "IMAGE_DECODE_SKIPPED";

using SharedText = std::shared_ptr<const std::string>;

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

struct InventoryRecord {
    std::optional<std::uint8_t> channels;
    std::string content_hash;
    std::optional<std::string> decode_error;
    std::optional<std::uint32_t> height;
    std::string label;
    std::string logical_path;
    std::optional<std::string> media_format;
    __int128 mtime_ns = 0;
    std::optional<std::string> perceptual_hash;
    std::string relative_path;
    std::uint64_t size = 0;
    SharedText snapshot;
    std::string split;
    std::optional<std::uint32_t> width;

    // Compares the snapshot text, not its sharing.
    bool operator==(const InventoryRecord& other) const;
    // The 14 members, null for absent ones.
    json::Value to_value() const;
};

struct InventorySummary {
    std::uint64_t enumerated_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t findings = 0;
    std::uint64_t records = 0;
    std::uint64_t supported_files = 0;
    std::uint64_t unsupported_files = 0;
    bool operator==(const InventorySummary&) const = default;
    json::Value to_value() const;
};

Status validate_record(const InventoryRecord& record);

// Immutable once built by from_parts or from_parts_v2.
class DatasetInventory {
public:
    static Result<DatasetInventory> from_parts(SharedText root, std::vector<InventoryRecord> records,
                                               std::vector<InventoryFinding> findings,
                                               std::vector<std::string> unsupported_paths,
                                               std::uint64_t enumerated_files);
    static Result<DatasetInventory> from_parts_v2(SharedText root, std::vector<file_inventory::FileRecord> files,
                                                  std::vector<InventoryRecord> records,
                                                  std::vector<InventoryFinding> findings,
                                                  std::vector<std::string> unsupported_paths,
                                                  std::uint64_t enumerated_files);
    static Result<DatasetInventory> from_json(std::string_view text);

    Result<std::uint64_t> serialized_size() const;
    Result<std::string> to_json() const;
    // "inventory_" + BLAKE3 over the tag and the identity payload; root,
    // summary, mtime_ns and snapshot are not part of it.
    Result<std::string> content_id() const;

    const std::string& adapter() const { return adapter_; }
    const std::string& coverage() const { return coverage_; }
    const std::vector<file_inventory::FileRecord>& files() const { return files_; }
    const std::vector<InventoryFinding>& findings() const { return findings_; }
    const std::vector<InventoryRecord>& records() const { return records_; }
    const SharedText& root() const { return root_; }
    std::uint8_t schema_version() const { return schema_version_; }
    const InventorySummary& summary() const { return summary_; }
    const std::vector<std::string>& unsupported_paths() const { return unsupported_paths_; }

    bool operator==(const DatasetInventory& other) const;

private:
    DatasetInventory() = default;
    std::string adapter_ = "imagefolder";
    std::string coverage_;
    std::vector<file_inventory::FileRecord> files_;
    std::vector<InventoryFinding> findings_;
    std::vector<InventoryRecord> records_;
    SharedText root_;
    std::uint8_t schema_version_ = 1;
    InventorySummary summary_;
    std::vector<std::string> unsupported_paths_;
};

Result<DatasetInventory> load_inventory(const std::filesystem::path& path);

// ---- ImageFolder inventory scan ----

inline constexpr std::size_t kMaxInventoryThreads = 8;
inline constexpr std::uint64_t kMaxMediaBytes = 33554432;

// The inventory command: a schema-2 scan written to an output outside the dataset.
Result<DatasetInventory> create_inventory(const std::filesystem::path& root, const std::filesystem::path& output,
                                          std::size_t threads);
Result<DatasetInventory> scan_inventory_for_schema(const std::filesystem::path& root, std::size_t threads,
                                                   std::uint8_t schema);
// The scan; an output, when given, is only checked against the dataset.
Result<DatasetInventory> scan_inventory_impl(const std::filesystem::path& root, std::size_t threads,
                                             const std::optional<std::filesystem::path>& output,
                                             std::uint8_t schema);

}  // namespace vostrel_core::inventory
