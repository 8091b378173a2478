// The JSONL tabular reader: its line rules as a table, the line bound and
// the consumer contract.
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

TEST(JsonlReader, LineRules) {
    struct {
        const char* name;
        std::string input;
        std::vector<std::string> headers;  // checked when the reader got that far
        // Rows expected before the stream ended. A later error does not take them back, so a case
        // can have both rows and an error.
        std::vector<std::string> rows;
        // Empty means the stream must succeed; the check below then expects the text "<ok>".
        std::string error;
        // Needed beside the header list because a first line of {} makes a header call with no
        // names. An empty list alone could not tell that from no call at all.
        bool headers_called;
    } cases[] = {
        {"zero bytes", "", {}, {}, "JSONL source has no records", false},
        {"one line feed", "\n", {}, {}, "JSONL line 1 must not be blank", false},
        {"no final line feed", "{\"a\":1}\n{\"a\":2}", {"a"}, {R"({"a":1})", R"({"a":2})"}, "", true},
        {"final line feed ends the last line", "{\"a\":1}\n", {"a"}, {R"({"a":1})"}, "", true},
        {"two final line feeds make a blank line",
         "{\"a\":1}\n\n",
         {"a"},
         {R"({"a":1})"},
         "JSONL line 2 must not be blank",
         true},
        {"whitespace line is blank",
         "{\"a\":1}\n \t\f\r\n",
         {"a"},
         {R"({"a":1})"},
         "JSONL line 2 must not be blank",
         true},
        {"crlf lines", "{\"a\":1}\r\n{\"a\":2}\r\n", {"a"}, {R"({"a":1})", R"({"a":2})"}, "", true},
        {"header list in byte order",
         "{\"b\":1,\"a\":2}\n{\"a\":3,\"b\":4}\n",
         {"a", "b"},
         {R"({"a":2,"b":1})", R"({"a":3,"b":4})"},
         "",
         true},
        {"extra member",
         "{\"a\":1}\n{\"a\":1,\"b\":2}\n",
         {"a"},
         {R"({"a":1})"},
         "JSONL line 2 does not match the file schema",
         true},
        {"missing member",
         "{\"a\":1,\"b\":2}\n{\"a\":1}\n",
         {"a", "b"},
         {R"({"a":1,"b":2})"},
         "JSONL line 2 does not match the file schema",
         true},
        {"renamed member",
         "{\"a\":1}\n{\"c\":1}\n",
         {"a"},
         {R"({"a":1})"},
         "JSONL line 2 does not match the file schema",
         true},
        {"nested duplicate",
         "{\"a\":{\"x\":1,\"x\":2}}\n",
         {},
         {},
         "JSONL line 1 contains duplicate object members",
         false},
        {"syntax error", "{\"a\":1}\n{\"a\":}\n", {"a"}, {R"({"a":1})"}, "JSONL line 2 is invalid JSON", true},
        {"trailing text", "{\"a\":1} x\n", {}, {}, "JSONL line 1 is invalid JSON", false},
        {"array line", "[1]\n", {}, {}, "JSONL line 1 must be a top-level object", false},
        {"number line", "{\"a\":1}\n5\n", {"a"}, {R"({"a":1})"}, "JSONL line 2 must be a top-level object", true},
        {"not UTF-8", "{\"a\":\"\xFF\"}\n", {}, {}, "JSONL line 1 is not valid UTF-8", false},
        {"empty objects", "{}\n{}\n", {}, {"{}", "{}"}, "", true},
        {"empty object then a member",
         "{}\n{\"a\":1}\n",
         {},
         {"{}"},
         "JSONL line 2 does not match the file schema",
         true},
        {"number text kept",
         "{\"n\":1.50,\"m\":-0,\"e\":1E400}\n",
         {"e", "m", "n"},
         {R"({"e":1E400,"m":-0,"n":1.50})"},
         "",
         true},
        {"nested values pass unchanged",
         "{\"o\":{\"b\":[1,{\"z\":null}],\"a\":true}}\n",
         {"o"},
         {R"({"o":{"a":true,"b":[1,{"z":null}]}})"},
         "",
         true},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "t.jsonl";
        testing::write_file(path, c.input);
        RecordingConsumer consumer;
        Status status = stream_jsonl(path, consumer);
        EXPECT_EQ(data_error_text(status), c.error.empty() ? "<ok>" : c.error);
        // This must stop the test on a mismatch, because the next check indexes the first header
        // call.
        ASSERT_EQ(consumer.header_calls.size(), c.headers_called ? 1u : 0u);
        if (c.headers_called) {
            EXPECT_EQ(consumer.header_calls[0], c.headers);
        }
        std::vector<std::string> rows;
        // Insertion order prints the members as the consumer got them. The input {"b":1,"a":2}
        // must come out as {"a":2,"b":1}, which shows that the reader did the ordering and not
        // this encoder.
        for (const auto& r : consumer.rows) rows.push_back(json::to_compact(r, json::KeyOrder::insertion));
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(JsonlReader, LineBound) {
    testing::TempDir dir;
    // 16 MiB, or 16 * 1024 * 1024. The bound counts the line without its line feed: the first line
    // below has exactly this many bytes plus a line feed and still passes.
    const std::size_t limit = 16777216;
    // Builds a one-member object of exactly the given length. The prefix takes 6 bytes and the
    // suffix 2, so the limit leaves 16777208 letters. A length under 8 would wrap the unsigned
    // subtraction.
    auto line_of = [](std::size_t bytes) {
        std::string prefix = "{\"v\":\"", suffix = "\"}";
        return prefix + std::string(bytes - prefix.size() - suffix.size(), 'x') + suffix;
    };
    auto path = dir / "big.jsonl";
    // The second line ends at the end of the file instead of at a line feed, so both ways of
    // ending a line are tried at the full length.
    testing::write_file(path, line_of(limit) + "\n" + line_of(limit));
    RecordingConsumer consumer;
    Status status = stream_jsonl(path, consumer);
    EXPECT_TRUE(status.ok()) << status.error().render();
    EXPECT_EQ(consumer.rows.size(), 2u);

    // The short first line shows that the bound applies to a single line, and that the row before
    // the long one is still delivered.
    testing::write_file(path, "{\"v\":\"a\"}\n" + line_of(limit + 1) + "\n");
    RecordingConsumer over;
    EXPECT_EQ(data_error_text(stream_jsonl(path, over)), "JSONL line exceeds 16777216 bytes");
    EXPECT_EQ(over.rows.size(), 1u);
}

TEST(JsonlReader, ConsumerRefusalEndsTheStream) {
    testing::TempDir dir;
    auto path = dir / "t.jsonl";
    // The last line is not valid JSON, so a reader that went on after a refusal would run into a
    // syntax error there.
    testing::write_file(path, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n[broken\n");
    testing::expect_refusals_end_stream([&](RecordingConsumer& c) { return stream_jsonl(path, c); });

    RecordingConsumer missing;
    EXPECT_EQ(data_error_text(stream_jsonl(dir / "absent.jsonl", missing)), "cannot open JSONL source");
}

}  // namespace
}  // namespace vostrel_core::prepare
