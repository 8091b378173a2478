// The CSV tabular reader: its dialect as a table of cases, the cell bound,
// and the consumer contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prepare/tabular_source.hpp"
#include "tabular_consumer.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

using testing::data_error_text;
using testing::RecordingConsumer;

struct DialectCase {
    const char* name;
    std::string input;
    char delimiter;
    std::vector<std::string> headers;
    std::vector<std::string> rows;  // compact JSON, members by name
    std::string error;              // empty: success
};

std::vector<std::string> compact_rows(const RecordingConsumer& c) {
    std::vector<std::string> out;
    for (const auto& r : c.rows) out.push_back(json::to_compact(r, json::KeyOrder::insertion));
    return out;
}

TEST(CsvReader, Dialect) {
    const DialectCase cases[] = {
        {"empty file", "", ',', {}, {}, ""},
        {"header only", "a,b\n", ',', {"a", "b"}, {}, ""},
        {"crlf", "a,b\r\n1,2\r\n", ',', {"a", "b"}, {R"({"a":"1","b":"2"})"}, ""},
        {"cr and no final break",
         "a,b\r1,2\r3,4",
         ',',
         {"a", "b"},
         {R"({"a":"1","b":"2"})", R"({"a":"3","b":"4"})"},
         ""},
        {"quoted delimiter, break and quote",
         "a,b\n\"x,\ny\"\"z\",2\n",
         ',',
         {"a", "b"},
         {R"({"a":"x,\ny\"z","b":"2"})"},
         ""},
        {"empty lines skipped", "a\n\n\n1\n\r\n2\n", ',', {"a"}, {R"({"a":"1"})", R"({"a":"2"})"}, ""},
        {"empty lines do not count as rows",
         "a,b\n\n1\n",
         ',',
         {"a", "b"},
         {},
         "invalid CSV record at row 1: record 2 (line 3, byte 5): found 1 fields, expected 2"},
        {"a line of spaces is a record",
         "a,b\n1,2\n  \n",
         ',',
         {"a", "b"},
         {R"({"a":"1","b":"2"})"},
         "invalid CSV record at row 2: record 3 (line 3, byte 8): found 1 fields, expected 2"},
        {"longer record",
         "a\n1,2\n",
         ',',
         {"a"},
         {},
         "invalid CSV record at row 1: record 2 (line 2, byte 2): found 2 fields, expected 1"},
        {"byte-order mark", "\xEF\xBB\xBFid,x\n1,2\n", ',', {"id", "x"}, {R"({"id":"1","x":"2"})"}, ""},
        {"empty cell and leading zeros stay text", "a,b\n,007\n", ',', {"a", "b"}, {R"({"a":"","b":"007"})"}, ""},
        {"fields are not trimmed", "a\n  x \n", ',', {"a"}, {R"({"a":"  x "})"}, ""},
        {"rightmost repeated column wins", "x,y,x\n1,2,3\n", ',', {"x", "y", "x"}, {R"({"x":"3","y":"2"})"}, ""},
        {"members ordered by name", "b,a\n1,2\n", ',', {"b", "a"}, {R"({"a":"2","b":"1"})"}, ""},
        {"semicolon delimiter", "a;b\n1,5;2\n", ';', {"a", "b"}, {R"({"a":"1,5","b":"2"})"}, ""},
        {"tab delimiter", "a\tb\n1\t\"2\t3\"\n", '\t', {"a", "b"}, {R"({"a":"1","b":"2\t3"})"}, ""},
        {"quote inside an unquoted field", "a\nx\"y\n", ',', {"a"}, {R"({"a":"x\"y"})"}, ""},
        {"quoted line break counts lines",
         "a,b\n\"1\r\n2\",3\nx\n",
         ',',
         {"a", "b"},
         {R"({"a":"1\r\n2","b":"3"})"},
         "invalid CSV record at row 2: record 3 (line 4, byte 13): found 1 fields, expected 2"},
        {"record not UTF-8",
         "a,b\nok,\xFF\n",
         ',',
         {"a", "b"},
         {},
         "invalid CSV record at row 1: record 2 (line 2, byte 4): field 2 is not valid UTF-8"},
        {"header not UTF-8",
         "\xC3(\n",
         ',',
         {},
         {},
         "cannot read CSV header: record 1 (line 1, byte 0): field 1 is not valid UTF-8"},
    };
    testing::TempDir dir;
    for (const DialectCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "t.csv";
        testing::write_file(path, c.input);
        RecordingConsumer consumer;
        Status status = stream_csv(path, c.delimiter, consumer);
        EXPECT_EQ(data_error_text(status), c.error.empty() ? "<ok>" : c.error);
        if (c.error.rfind("cannot read CSV header", 0) == 0) {
            EXPECT_TRUE(consumer.header_calls.empty());
            continue;
        }
        ASSERT_EQ(consumer.header_calls.size(), 1u);
        EXPECT_EQ(consumer.header_calls[0], c.headers);
        EXPECT_EQ(compact_rows(consumer), c.rows);
    }
}

TEST(CsvReader, CellBoundHoldsWhileReading) {
    testing::TempDir dir;
    const std::size_t limit = 4194304;
    struct {
        std::string cell;
        bool ok;
    } cases[] = {
        {std::string(limit, 'x'), true},
        {std::string(limit + 1, 'x'), false},
        {"\"" + std::string(limit - 1, 'y') + "\"\"\"", true},  // the doubled quote counts once
        {"\"" + std::string(limit, 'y') + "\"\"\"", false},
    };
    for (const auto& c : cases) {
        auto path = dir / "big.csv";
        testing::write_file(path, "k,v\n1," + c.cell + "\n");
        RecordingConsumer consumer;
        Status status = stream_csv(path, ',', consumer);
        if (c.ok) {
            ASSERT_TRUE(status.ok()) << status.error().render();
            ASSERT_EQ(consumer.rows.size(), 1u);
            EXPECT_EQ(consumer.rows[0].find("v")->as_string().size(), limit);
        } else {
            EXPECT_EQ(data_error_text(status), "CSV row 1 cell exceeds 4194304 bytes");
            EXPECT_TRUE(consumer.rows.empty());
        }
    }
}

TEST(CsvReader, ConsumerRefusalEndsTheStream) {
    testing::TempDir dir;
    auto path = dir / "t.csv";
    // Row 4 is broken: a reader that went on would report it instead.
    testing::write_file(path, "a\n1\n2\n3\n4,4\n");
    testing::expect_refusals_end_stream([&](RecordingConsumer& c) { return stream_csv(path, ',', c); });
}

TEST(CsvReader, UnreadableSourceNamesTheSystemError) {
    testing::TempDir dir;
    RecordingConsumer consumer;
    EXPECT_EQ(data_error_text(stream_csv(dir / "absent.csv", ',', consumer)),
              "cannot read CSV source: No such file or directory");
    EXPECT_TRUE(consumer.header_calls.empty());
}

}  // namespace
}  // namespace vostrel_core::prepare
