// The CSV reader of tabular_source.hpp.
#include <algorithm>

#include "platform/utf8.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

Error invalid_data(std::string message) { return Error::marker(PrepareInvalidDataError(std::move(message))); }

Result<CsvRows> CsvRows::open(const fs::Path& path, char delimiter) {
    auto fd = fs::open_read(path);
    if (!fd.ok()) return invalid_data("cannot read CSV source: " + os_error_description(fd.error().os_errno()));
    CsvRows rows(std::move(fd).value(), delimiter);
    switch (rows.reader_->next(rows.record_)) {
        case csv::Reader::Outcome::failed:
            return invalid_data("cannot read CSV header: " + rows.reader_->fault().description);
        case csv::Reader::Outcome::end:
            break;
        case csv::Reader::Outcome::record:
            // Only the first size entries are taken as the header, not the whole fields vector.
            rows.headers_.assign(rows.record_.fields.begin(),
                                 rows.record_.fields.begin() + static_cast<std::ptrdiff_t>(rows.record_.size));
            break;
    }
    rows.reader_->expect_fields(rows.headers_.size());
    // One member per name, taken from its rightmost column.
    for (std::size_t i = 0; i < rows.headers_.size(); ++i) rows.members_.emplace_back(rows.headers_[i], i);
    // Stability keeps equal names in column order, which the merge below relies on: headers a, b,
    // a sort to a0, a2, b1, and overwriting the column leaves a2, b1.
    std::stable_sort(rows.members_.begin(), rows.members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::size_t>> unique;
    for (auto& m : rows.members_) {
        if (!unique.empty() && unique.back().first == m.first)
            unique.back().second = m.second;
        else
            unique.push_back(std::move(m));
    }
    rows.members_ = std::move(unique);
    return rows;
}

// Returns false at the end of the source and true when record_ holds a new record.
Result<bool> CsvRows::skip() {
    auto outcome = reader_->next(record_);
    if (outcome == csv::Reader::Outcome::end) return false;
    // Counted before the failure test so that an error names the failing row. The header is not
    // counted, so the first data row is 1.
    ++row_;
    if (outcome == csv::Reader::Outcome::failed) {
        const csv::Fault& fault = reader_->fault();
        if (fault.kind == csv::Fault::Kind::field_too_long)
            return invalid_data("CSV row " + std::to_string(row_) + " cell exceeds " + std::to_string(kCsvCellLimit) +
                                " bytes");
        return invalid_data("invalid CSV record at row " + std::to_string(row_) + ": " + fault.description);
    }
    return true;
}

Result<bool> CsvRows::next(json::Value& row) {
    if (!TRY(skip())) return false;
    json::Object object;
    object.members().reserve(members_.size());
    // members_ is sorted by name and has each column at most once. The row therefore comes out in
    // the key order that the steps' binary search needs, and no cell is moved from twice.
    for (const auto& [name, column] : members_) object.push_back(name, json::Value(std::move(record_.fields[column])));
    row = json::Value(std::move(object));
    return true;
}

}  // namespace vostrel_core::prepare
