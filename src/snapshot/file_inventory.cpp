/*
 * Checks file records and puts an inventory into one fixed order. normalize_file_records sorts by
 * path, validates each record and then looks for duplicates, so the same set of valid records
 * gives the same sequence whatever order it arrived in.
 */
#include "snapshot/file_inventory.hpp"

#include <algorithm>

#include "core/identity.hpp"

namespace vostrel_core::snapshot {

bool is_canonical_relative_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // An empty piece covers a leading slash, a doubled slash and a trailing one. For "a/" the
        // second round starts at 2, the end of the string, where substr still returns an empty
        // view.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Status FileRecord::validate() const {
    if (!is_canonical_relative_path(relative_path)) return make_error("file path must be canonical and relative");
    if (!core::is_lower_hex(content_hash, 64))
        return make_error("file content_hash must be 64 lowercase hex characters");
    return {};
}

Result<std::vector<FileRecord>> normalize_file_records(std::vector<FileRecord> records) {
    auto by_path = [](const FileRecord& a, const FileRecord& b) { return a.relative_path < b.relative_path; };
    // Input already in order skips the sort. Sorting must come before the uniqueness check, which
    // compares neighbours only.
    if (!std::is_sorted(records.begin(), records.end(), by_path))
        std::stable_sort(records.begin(), records.end(), by_path);
    for (const FileRecord& record : records) TRY(record.validate());
    // Starts at 1 so that an empty or single-entry list passes without indexing before the first
    // record.
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i - 1].relative_path == records[i].relative_path)
            return make_error("inventory file paths must be unique");
    return records;
}

}  // namespace vostrel_core::snapshot
