// File and page metadata of a Parquet file, decoded from the Thrift compact
// protocol. Only what a flat reader needs is kept; the rest is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/parquet/thrift.hpp"

namespace vostrel_core::parquet {

enum class PhysicalType : std::int32_t {
    boolean = 0,
    int32 = 1,
    int64 = 2,
    int96 = 3,
    float32 = 4,
    float64 = 5,
    byte_array = 6,
    fixed_len_byte_array = 7,
};

enum class Repetition : std::int32_t { required = 0, optional = 1, repeated = 2 };

enum class Codec : std::int32_t {
    uncompressed = 0,
    snappy = 1,
    gzip = 2,
    lzo = 3,
    brotli = 4,
    lz4 = 5,
    zstd = 6,
    lz4_raw = 7,
};

enum class Encoding : std::int32_t {
    plain = 0,
    plain_dictionary = 2,
    rle = 3,
    bit_packed = 4,
    delta_binary_packed = 5,
    delta_length_byte_array = 6,
    delta_byte_array = 7,
    rle_dictionary = 8,
    byte_stream_split = 9,
};

enum class PageType : std::int32_t { data = 0, index = 1, dictionary = 2, data_v2 = 3 };

enum class TimeUnit { millis, micros, nanos, unknown };

// A field's annotation: the logical type when present and understood, else
// the legacy converted type mapped onto its logical counterpart.
struct Annotation {
    enum class Kind {
        none,
        string,
        map,
        list,
        enumeration,
        decimal,
        date,
        time,
        timestamp,
        integer,
        null_type,
        json,
        bson,
        uuid,
        float16,
        interval,
        other,
    };
    Kind kind = Kind::none;
    std::int32_t scale = 0;
    std::int32_t precision = 0;
    TimeUnit unit = TimeUnit::unknown;
    bool adjusted_to_utc = false;
    int bit_width = 0;
    bool is_signed = true;
};

struct SchemaElement {
    std::optional<std::int32_t> type;
    std::int32_t type_length = 0;
    std::optional<std::int32_t> repetition;
    std::string name;
    std::optional<std::int32_t> num_children;
    std::optional<std::int32_t> converted_type;
    std::optional<std::int32_t> scale;
    std::optional<std::int32_t> precision;
    std::optional<Annotation> logical;  // kind other when the union member is unknown
};

struct ColumnMetaData {
    std::int32_t type = -1;
    std::int32_t codec = -1;
    std::int64_t num_values = -1;
    std::int64_t total_compressed_size = -1;
    std::int64_t data_page_offset = -1;
    std::optional<std::int64_t> dictionary_page_offset;
};

struct ColumnChunk {
    bool external = false;  // data lives in another file
    bool encrypted = false;
    std::optional<ColumnMetaData> meta;
};

struct RowGroup {
    std::vector<ColumnChunk> columns;
    std::int64_t total_byte_size = 0;
    std::int64_t num_rows = 0;
};

struct FileMetaData {
    std::int32_t version = 0;
    std::vector<SchemaElement> schema;
    std::int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    bool encrypted = false;
};

struct DataPageHeader {
    std::int32_t num_values = -1;
    std::int32_t encoding = -1;
    std::int32_t definition_level_encoding = -1;
};

struct DataPageHeaderV2 {
    std::int32_t num_values = -1;
    std::int32_t num_nulls = -1;
    std::int32_t num_rows = -1;
    std::int32_t encoding = -1;
    std::int32_t definition_levels_byte_length = -1;
    std::int32_t repetition_levels_byte_length = -1;
    bool is_compressed = true;
};

struct DictionaryPageHeader {
    std::int32_t num_values = -1;
    std::int32_t encoding = -1;
};

struct PageHeader {
    std::int32_t type = -1;
    std::int32_t uncompressed_page_size = -1;
    std::int32_t compressed_page_size = -1;
    std::optional<DataPageHeader> data;
    std::optional<DataPageHeaderV2> data_v2;
    std::optional<DictionaryPageHeader> dictionary;
};

Result<FileMetaData> parse_file_metadata(std::string_view bytes);
// Reads one page header at the reader's position.
Result<PageHeader> parse_page_header(CompactReader& reader);

// The annotation that governs a schema element.
Annotation annotation_of(const SchemaElement& element);

}  // namespace vostrel_core::parquet
