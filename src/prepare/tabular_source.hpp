// Bounded streaming readers of tabular files (CSV, Parquet, JSONL) feeding
// one consumer interface: the header list once, then one row at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/csv/reader.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/value.hpp"
#include "platform/parquet/file.hpp"
#include "prepare/errors.hpp"
#include "records/lines.hpp"

namespace vostrel_core::prepare {

inline constexpr std::size_t kCsvCellLimit = 4194304;
inline constexpr std::uint64_t kParquetRowGroupBudget = 268435456;
inline constexpr std::size_t kParquetTextLimit = 4194304;

using HeaderList = std::vector<std::string>;

// A sink of one tabular stream. `headers` is called once before any row;
// a failure of either ends the stream and reaches the caller unchanged.
template <class C>
concept TabularConsumer = requires(C& c, const HeaderList& headers, json::Value row) {
    { c.headers(headers) } -> std::same_as<Status>;
    { c.row(std::move(row)) } -> std::same_as<Status>;
};

Error invalid_data(std::string message);

// Feeds a row source's header list and rows to a consumer.
template <class Rows, TabularConsumer C>
Status feed_consumer(Rows& rows, C& consumer) {
    TRY(consumer.headers(rows.headers()));
    for (;;) {
        json::Value row;
        bool more = TRY(rows.next(row));
        if (!more) return {};
        TRY(consumer.row(std::move(row)));
    }
}

// Rows of a CSV file: every cell a string, members ordered by name, the
// rightmost of repeated column names winning.
class CsvRows {
public:
    static Result<CsvRows> open(const fs::Path& path, char delimiter);
    const HeaderList& headers() const { return headers_; }
    // False at the end of the file.
    Result<bool> next(json::Value& row);
    // The same checks, the row's cells left unread.
    Result<bool> skip();

private:
    CsvRows(fs::Fd fd, char delimiter)
        : reader_(std::make_unique<csv::Reader>(std::move(fd), delimiter, kCsvCellLimit)) {}

    std::unique_ptr<csv::Reader> reader_;
    csv::Record record_;
    HeaderList headers_;
    std::vector<std::pair<std::string, std::size_t>> members_;  // name, column; by name
    std::uint64_t row_ = 0;
};

// How the values of an admitted Parquet column become JSON.
enum class ParquetKind {
    boolean,
    int32,
    uint32,
    int64,
    uint64,
    float32,
    float64,
    float16,
    date,
    time_millis,
    time_micros,
    timestamp_millis,
    timestamp_micros,
    int96,
    decimal_int32,
    decimal_int64,
    decimal_bytes,
    text,
    undecodable,
};

struct ParquetColumn {
    parquet::Field field;
    ParquetKind kind = ParquetKind::undecodable;
    int bit_width = 0;       // narrow integers
    std::int32_t scale = 0;  // decimals
};

// Rows of a flat Parquet file, row group by row group under the decode budget.
class ParquetRows {
public:
    static Result<ParquetRows> open(const fs::Path& path);
    const HeaderList& headers() const { return headers_; }
    Result<bool> next(json::Value& row);

private:
    ParquetRows() = default;
    // Checks, after the header list, that every column chunk can be read.
    Status start_iteration();
    Status start_group(std::size_t group);

    std::unique_ptr<parquet::File> file_;
    std::vector<ParquetColumn> columns_;
    HeaderList headers_;
    std::vector<std::size_t> by_name_;         // column indexes ordered by name
    std::optional<std::size_t> repeated_at_;   // first column whose name came before
    std::vector<std::size_t> slot_of_;         // a column's place among the members
    std::vector<json::Member> blank_members_;  // names in order, values null
    std::unique_ptr<parquet::DecodeBudget> budget_;
    std::vector<parquet::ColumnReader> readers_;
    std::size_t group_ = 0;
    std::int64_t group_rows_left_ = 0;
    bool started_ = false;
    std::uint64_t row_ = 0;
};

inline constexpr std::size_t kJsonlLineLimit = records::kMaxLineBytes;

// A file read by lines.
class BufferedFile {
public:
    explicit BufferedFile(fs::Fd fd) : fd_(std::move(fd)), lines_(fd_, records::LineHashing::none) {}

private:
    friend Result<bool> read_bounded_jsonl_line(BufferedFile& reader, std::string& line);
    fs::Fd fd_;
    records::JsonlLineReader lines_;
};

// Reads the next line (without its line feed) into `line`; false when the
// input ended before any byte of a new line. A line over kJsonlLineLimit
// bytes is refused before it is held whole.
Result<bool> read_bounded_jsonl_line(BufferedFile& reader, std::string& line);

// Rows of a JSONL file: one object per line, every line with the member
// names of the first, which give the header list in byte order.
class JsonlRows {
public:
    static Result<JsonlRows> open(const fs::Path& path);
    const HeaderList& headers() const { return headers_; }
    Result<bool> next(json::Value& row);

private:
    explicit JsonlRows(fs::Fd fd) : file_(std::make_unique<BufferedFile>(std::move(fd))) {}
    // The next line's object, or nothing at the end.
    Result<std::optional<json::Value>> read_object();

    std::unique_ptr<BufferedFile> file_;
    std::string line_;
    std::uint64_t line_number_ = 0;
    HeaderList headers_;
    std::optional<json::Value> first_;
};

template <TabularConsumer C>
Status stream_jsonl(const fs::Path& path, C& consumer) {
    JsonlRows rows = TRY(JsonlRows::open(path));
    return feed_consumer(rows, consumer);
}

// Admission of one top-level field.
Status validate_parquet_field(const parquet::Field& field);
// One value of row n as JSON.
Result<json::Value> parquet_value(const ParquetColumn& column, const parquet::Cell& cell, std::uint64_t row);
// The same, written into `out`.
Status convert_value(const ParquetColumn& column, const parquet::Cell& cell, std::uint64_t row, json::Value& out);
std::string invalid_logical_value(std::uint64_t row);
std::string non_finite_parquet(std::uint64_t row);

template <TabularConsumer C>
Status stream_csv(const fs::Path& path, char delimiter, C& consumer) {
    CsvRows rows = TRY(CsvRows::open(path, delimiter));
    return feed_consumer(rows, consumer);
}

// Reads a CSV file as stream_csv does, calling `row()` once a row instead of
// building it.
template <class F>
Status count_csv_rows(const fs::Path& path, char delimiter, F&& row) {
    CsvRows rows = TRY(CsvRows::open(path, delimiter));
    while (TRY(rows.skip())) TRY(row());
    return {};
}

template <TabularConsumer C>
Status stream_parquet(const fs::Path& path, C& consumer) {
    ParquetRows rows = TRY(ParquetRows::open(path));
    return feed_consumer(rows, consumer);
}

}  // namespace vostrel_core::prepare
