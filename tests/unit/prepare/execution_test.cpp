// The preparation execution: counts, key checks, the written lines and
// their identity, and the row and size bounds.
#include "prepare/execution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hash/blake3.hpp"
#include "platform/json/reader.hpp"

namespace vostrel_core::prepare {
namespace {

// Runs PrepareExecution on small in-memory inputs and checks its counts, output lines, content
// identity and refusals. Rows go in through headers, then row, then finish, and the accepted lines
// collect in a writer that the caller owns and the execution refers to. StringWriter keeps those
// bytes so that a test can compare them or hash them again; recipe_with and execute_rows supply
// the recipe and drive the calls.
struct StringWriter {
    std::string bytes;
    Status write(std::string_view b) {
        bytes.append(b);
        return {};
    }
    Status flush() { return {}; }
};

// Only the steps and the id field vary; the rest of the recipe is fixed and valid. steps must be
// the text of a JSON array, since it is pasted in without quoting.
PrepareRecipe recipe_with(std::string_view steps, std::string id = "id") {
    std::string text = R"({"namespace":"vostrel","kind":"prepare","schema_version":1,"source":{"format":"jsonl"},)"
                       R"("output":{"format":"jsonl"},"id_field":")" +
                       id + R"(","steps":)" + std::string(steps) + "}";
    auto recipe = json::decode<PrepareRecipe>(text);
    EXPECT_TRUE(recipe.ok()) << recipe.error().render();
    return std::move(recipe).value();
}

struct Outcome {
    std::string error;  // empty on success
    PrepareExecutionSummary summary;
    std::string bytes;
};

// Stops at the first refusal and skips finish after one, so error holds the earliest failure and
// summary keeps its default values. The bytes are copied either way, including those written
// before a refusal.
Outcome execute_rows(const PrepareRecipe& recipe, const HeaderList& headers, const std::vector<std::string>& rows) {
    StringWriter writer;
    PrepareExecution<StringWriter> x(recipe, writer);
    Outcome out;
    Status st = x.headers(headers);
    for (const std::string& r : rows) {
        if (!st.ok()) break;
        st = x.row(json::parse_data(r).value());
    }
    if (st.ok()) {
        auto summary = x.finish();
        if (summary.ok())
            out.summary = *summary;
        else
            st = std::move(summary).error();
    }
    if (!st.ok()) out.error = st.error().render();
    out.bytes = writer.bytes;
    return out;
}

TEST(PrepareExecution, CountsLinesAndIdentity) {
    PrepareRecipe recipe = recipe_with(
        R"([{"op":"filter","field":"keep","predicate":"eq","value":true},{"op":"dedupe","by":["g"],"keep":"first"}])");
    // Row 1 is kept. Row 2 repeats g 1 and is a duplicate. Row 3 is filtered out before dedupe
    // sees it, so it does not claim g 2 and row 4 is kept. That gives 4 source rows = 2 output + 1
    // filtered + 1 duplicate.
    Outcome o = execute_rows(recipe, {"id", "keep", "g"},
                             {R"({"b":1,"g":1,"id":5,"keep":true})", R"({"g":1,"id":6,"keep":true})",
                              R"({"g":2,"id":"5","keep":false})", R"({"g":2,"id":"5","keep":true})"});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.bytes, "{\"b\":1,\"g\":1,\"id\":5,\"keep\":true}\n{\"g\":2,\"id\":\"5\",\"keep\":true}\n");
    EXPECT_EQ(o.summary.source_rows, 4u);
    EXPECT_EQ(o.summary.output_rows, 2u);
    EXPECT_EQ(o.summary.filtered_rows, 1u);
    EXPECT_EQ(o.summary.duplicate_rows, 1u);
    // The identity hashes a tag, a zero byte and the exact output, newlines included. A change to
    // the line format therefore changes this id.
    EXPECT_EQ(o.summary.output_content_id,
              "prepared_" + blake3::hash_hex(std::string("vostrel-prepared-jsonl-v1") + '\0' + o.bytes));

    // With no rows the identity is still defined: the hash covers just the tag and the zero byte.
    Outcome empty = execute_rows(recipe, {"id", "keep", "g"}, {});
    EXPECT_EQ(empty.summary.output_content_id,
              "prepared_" + blake3::hash_hex(std::string("vostrel-prepared-jsonl-v1") + '\0'));
}

TEST(PrepareExecution, Refusals) {
    PrepareRecipe plain = recipe_with("[]");
    // Row numbers in the messages count from 1. An id must be a number or a non-blank string.
    // Numbers are compared by value, so 1 and 1.0 collide, while the number 5 and the string "5"
    // are different ids.
    struct Case {
        std::vector<std::string> rows;
        std::string error;
    } cases[] = {
        {{R"({"id":""})"}, "prepared row 1 has an invalid id field"},
        {{R"({"id":1})", R"({"id":"  "})"}, "prepared row 2 has an invalid id field"},
        {{R"({"id":null})"}, "prepared row 1 has an invalid id field"},
        {{R"({"id":true})"}, "prepared row 1 has an invalid id field"},
        {{R"({"id":[1]})"}, "prepared row 1 has an invalid id field"},
        {{R"({"id":{}})"}, "prepared row 1 has an invalid id field"},
        {{R"({"x":1})"}, R"(prepared row 1 is missing id field "id")"},
        {{R"({"id":"a"})", R"({"id":"b"})", R"({"id":"a"})"}, "prepared output contains duplicate id at source row 3"},
        {{R"({"id":1})", R"({"id":1.0})"}, "prepared output contains duplicate id at source row 2"},
        {{R"({"id":5})", R"({"id":"5"})"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(execute_rows(plain, {"id"}, c.rows).error, c.error) << c.rows.back();

    // A filter that drops a row keeps its key out of the seen ids.
    PrepareRecipe filtered = recipe_with(R"([{"op":"filter","field":"k","predicate":"eq","value":"y"}])");
    // Both rows have id 1, but the first has k "n" and is dropped, so the second is no duplicate.
    EXPECT_EQ(execute_rows(filtered, {"id", "k"}, {R"({"id":1,"k":"n"})", R"({"id":1,"k":"y"})"}).error, "");

    StringWriter writer;
    PrepareExecution<StringWriter> twice(plain, writer);
    ASSERT_TRUE(twice.headers({"id"}).ok());
    // The schema may be reported once per execution, even if the second report is identical.
    EXPECT_EQ(twice.headers({"id"}).error().render(), "preparation source reported its schema more than once");
    PrepareExecution<StringWriter> none(plain, writer);
    // finish without a prior headers call is an error, unlike a source that has a schema and no
    // rows.
    EXPECT_EQ(none.finish().error().render(), "preparation source has no schema");
}

TEST(PrepareExecution, RowSizeBound) {
    PrepareRecipe plain = recipe_with("[]");
    const std::string frame = R"({"id":1,"v":""})";
    // The frame is 15 bytes long, so 16777216 - 15 = 16777201 filler bytes make a row of exactly
    // the limit.
    std::string exact(kMaxPreparedRowBytes - frame.size(), 'x');
    std::string row = R"({"id":1,"v":")" + exact + "\"}";
    Outcome ok = execute_rows(plain, {"id", "v"}, {row});
    EXPECT_EQ(ok.error, "");
    // The extra byte is the newline, which the row limit does not count.
    EXPECT_EQ(ok.bytes.size(), kMaxPreparedRowBytes + 1);
    // The additional x in the prefix makes the row one byte too long.
    row = R"({"id":1,"v":"x)" + exact + "\"}";
    EXPECT_EQ(execute_rows(plain, {"id", "v"}, {row}).error, "prepared output row exceeds 16777216 bytes");
}

TEST(PrepareExecution, SourceRowBoundCountsDroppedRows) {
    PrepareRecipe recipe = recipe_with(R"([{"op":"filter","field":"k","predicate":"eq","value":"y"}])");
    DiscardWriter sink;
    PrepareExecution<DiscardWriter> x(recipe, sink);
    ASSERT_TRUE(x.headers({"id", "k"}).ok());
    auto row = [](std::uint64_t i, const char* k) {
        json::Value v = json::Value::object();
        v.as_object().push_back("id", json::Value(i));
        v.as_object().push_back("k", json::Value(k));
        return v;
    };
    // Odd ids pass the filter and even ones are dropped, so only 2500000 of the 5000000 rows reach
    // the output.
    for (std::uint64_t i = 1; i <= kMaxPrepareRows; ++i) ASSERT_TRUE(x.row(row(i, i % 2 ? "y" : "n")).ok());
    // This row would be dropped too, yet it is refused: the bound applies to rows read, not to
    // rows written.
    EXPECT_EQ(x.row(row(0, "n")).error().render(), "preparation source exceeds 5000000 rows");
}

}  // namespace
}  // namespace vostrel_core::prepare
