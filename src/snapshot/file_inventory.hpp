// Generic dataset file records: path below the root, size and digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::snapshot {

inline constexpr std::size_t kMaxRelativePathBytes = 4096;

struct FileRecord {
    std::string content_hash;   // bare lowercase BLAKE3 hex digest
    std::string relative_path;  // canonical relative path
    std::uint64_t size = 0;

    bool operator==(const FileRecord&) const = default;

    static constexpr std::string_view kJsonName = "FileRecord";
    static constexpr auto json_fields() {
        return json::fields(json::field<&FileRecord::content_hash>("content_hash"),
                            json::field<&FileRecord::relative_path>("relative_path"),
                            json::field<&FileRecord::size>("size"));
    }

    // Path first, then digest; the size is not examined.
    Status validate() const;
};

// 1 to 4096 bytes, no backslash, no empty, "." or ".." segment.
bool is_canonical_relative_path(std::string_view path);

// Sorted by path bytes, each valid, paths unique.
Result<std::vector<FileRecord>> normalize_file_records(std::vector<FileRecord> records);

}  // namespace vostrel_core::snapshot
