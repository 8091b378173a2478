// The tabular readers of prepare, tabular inspect and transform staging:
// CSV and Parquet files as they are read from disk (the readers take a
// path; fuzz/scratch.hpp holds the input in a file).
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/parquet/file.hpp"
#include "prepare/tabular_inspect.hpp"
#include "prepare/tabular_source.hpp"

using namespace vostrel_core;

namespace {

// A few bytes of Parquet can declare billions of null rows; reading them
// all is linear and bounded, but not within one run.
constexpr std::uint64_t kRowLimit = 20000;
constexpr std::string_view kRowLimitText = "the fuzz target's row limit";

// What prepare's consumers see: the header list once, then rows, each
// written as the compact JSON line the output would hold.
struct Rows {
    std::uint64_t rows = 0;
    bool members_match = true;  // every row has one member per distinct header, in name order

    Status headers(const prepare::HeaderList& headers) {
        distinct = headers;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        return {};
    }
    Status row(json::Value row) {
        if (++rows > kRowLimit) return make_error(std::string(kRowLimitText));
        (void)json::to_compact(row);
        const json::Object& members = row.as_object();
        if (members.size() != distinct.size()) members_match = false;
        for (std::size_t i = 0; members_match && i < members.size(); ++i)
            if (members.members()[i].key != distinct[i]) members_match = false;
        return {};
    }

    prepare::HeaderList distinct;
};

// prepare sums up the Parquet reader's faults ("cannot read Parquet
// source", "invalid Parquet row 12"); the reader's own first error tells
// them apart, so that each kind of fault makes its own outcome.
std::string parquet_detail(const fs::Path& path) {
    auto fd = fs::open_read(path);
    if (!fd.ok()) return fuzz::outcome(fd.error());
    auto file = parquet::File::open(std::move(fd).value());
    if (!file.ok()) return fuzz::outcome(file.error());
    for (std::size_t g = 0; g < file->metadata().row_groups.size(); ++g) {
        parquet::DecodeBudget budget(prepare::kParquetRowGroupBudget);
        const std::int64_t rows = file->metadata().row_groups[g].num_rows;
        for (const parquet::Field& field : file->fields()) {
            auto reader = file->column(g, field, budget);
            if (!reader.ok()) return fuzz::outcome(reader.error());
            parquet::Cell cell;
            for (std::int64_t r = 0; r < rows; ++r) {
                if (static_cast<std::uint64_t>(r) >= kRowLimit) return std::string(kRowLimitText);
                if (Status st = reader->next(cell); !st.ok()) return fuzz::outcome(st.error());
            }
        }
    }
    return "values read";
}

}  // namespace

// The first byte is the delimiter (its low seven bits: a recipe admits any
// ASCII byte), the rest the file. Streaming (prepare, tabular inspect) and
// counting (transform staging) read the same file alike; an accepted file
// goes on to the inspection.
VOSTREL_FUZZ_TARGET(csv, Shape::bytes) {
    if (input.empty()) return "no delimiter";
    const char delimiter = static_cast<char>(input[0] & 0x7f);
    const fs::Path& path = fuzz::scratch_file("source.csv", input.substr(1));
    Rows rows;
    Status streamed = prepare::stream_csv(path, delimiter, rows);
    std::uint64_t counted = 0;
    Status count = prepare::count_csv_rows(path, delimiter, [&]() -> Status {
        if (++counted > kRowLimit) return make_error(std::string(kRowLimitText));
        return {};
    });
    if (streamed.ok() != count.ok() || counted != rows.rows ||
        (!streamed.ok() && streamed.error().render() != count.error().render()))
        return "counting and streaming disagree";
    if (!rows.members_match) return "row members do not match the header list";
    // Whole: a CSV fault's kind follows its position, past what outcome keeps by default.
    if (!streamed.ok()) return fuzz::outcome(streamed.error(), std::numeric_limits<std::size_t>::max());
    auto inspection = prepare::inspect_tabular(path, "id", std::string_view(&delimiter, 1));
    if (inspection.ok()) (void)json::encode_compact(*inspection);
    return "read; inspection " + fuzz::outcome(inspection);
}

// Footer, schema admission, pages, codecs, encodings and value conversion,
// as prepare and transform staging stream a file.
VOSTREL_FUZZ_TARGET(parquet, Shape::bytes) {
    const fs::Path& path = fuzz::scratch_file("source.parquet", input);
    Rows rows;
    Status streamed = prepare::stream_parquet(path, rows);
    if (!rows.members_match) return "row members do not match the header list";
    if (streamed.ok()) return "ok";
    return fuzz::outcome(streamed.error()) + "; " + parquet_detail(path);
}
