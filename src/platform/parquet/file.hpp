// A flat Parquet file: footer, top-level fields and column chunks read page
// by page under a per-row-group memory budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/parquet/metadata.hpp"

namespace vostrel_core::parquet {

// A top-level schema field.
struct Field {
    std::string name;
    bool is_group = false;
    Repetition repetition = Repetition::required;
    PhysicalType type = PhysicalType::boolean;  // leaves only
    std::int32_t type_length = 0;
    Annotation annotation;
    std::size_t column = 0;  // leaf column index; leaves only
};

// One value of a column: absent, or its bytes (little-endian for numbers,
// one byte 0/1 for booleans, the raw bytes for byte arrays, 12 for INT96).
struct Cell {
    bool present = false;
    std::string_view bytes;
};

// Memory of one row group: the declared uncompressed sizes of its pages add
// up against the limit, and so does what the open pages hold decoded.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
    Status charge_declared(std::uint64_t bytes);
    Status hold(std::uint64_t bytes);
    void release(std::uint64_t bytes) { held_ -= bytes; }

private:
    std::uint64_t limit_;
    std::uint64_t declared_ = 0;
    std::uint64_t held_ = 0;
};

class ColumnReader;

class File {
public:
    // Reads and checks the footer; the descriptor stays owned by the file.
    static Result<File> open(fs::Fd fd);

    const FileMetaData& metadata() const { return meta_; }
    const std::vector<Field>& fields() const { return fields_; }

    // A reader of one leaf field's chunk in a row group.
    Result<ColumnReader> column(std::size_t row_group, const Field& field, DecodeBudget& budget) const;

private:
    fs::Fd fd_;
    std::uint64_t data_end_ = 0;  // where the footer begins
    FileMetaData meta_;
    std::vector<Field> fields_;
};

class ColumnReader {
public:
    // Readers are moved only before their first value.
    ColumnReader(ColumnReader&& other) noexcept = default;
    ColumnReader& operator=(ColumnReader&&) = delete;
    ColumnReader(const ColumnReader&) = delete;
    ~ColumnReader();

    // The next value; its bytes stay valid until the next call.
    Status next(Cell& out) {
        if (level_pos_ == level_count_) TRY(load_page());
        std::size_t at = level_pos_++;
        if (optional_ && levels_[at] == 0) {
            out.present = false;
            return {};
        }
        out.present = true;
        std::size_t v = value_pos_++;
        out.bytes = byte_array_ ? views_[v] : raw_.substr(v * width_, width_);
        return {};
    }

private:
    friend class File;
    ColumnReader() = default;

    Status load_page();
    Status read_at(std::uint64_t offset, std::size_t size, std::string& into);
    Status load_dictionary(const PageHeader& header, std::string_view body);
    Status decode_values(std::int32_t encoding, std::string_view section, std::size_t count);
    Status hold_page(std::uint64_t bytes);

    int fd_ = -1;
    DecodeBudget* budget_ = nullptr;
    Codec codec_ = Codec::uncompressed;
    PhysicalType type_ = PhysicalType::boolean;
    bool optional_ = false;
    bool byte_array_ = false;
    std::size_t width_ = 0;  // bytes per value of fixed-width types
    std::uint64_t offset_ = 0, end_ = 0;
    std::uint64_t values_total_ = 0, values_seen_ = 0;
    bool data_seen_ = false;

    bool have_dictionary_ = false;
    std::string dict_page_;
    std::vector<std::string_view> dict_views_;
    std::uint64_t dict_count_ = 0;
    // Bytes held against the budget; a moved-from reader holds none.
    struct Held {
        std::uint64_t bytes = 0;
        Held() = default;
        Held(Held&& other) noexcept : bytes(std::exchange(other.bytes, 0)) {}
        Held& operator=(Held&&) = delete;
    };
    Held dict_held_;

    std::string header_buf_, body_, page_, owned_;
    std::vector<std::uint8_t> levels_, flags_;
    std::vector<std::uint32_t> scratch_;
    std::string_view raw_;
    std::vector<std::string_view> views_;
    std::size_t level_pos_ = 0, level_count_ = 0, value_pos_ = 0;
    Held page_held_;
};

}  // namespace vostrel_core::parquet
