/*
 * Checks how a change to one field of one JSONL line is prepared: the replacement text, the
 * identity of the patch and the reasons for refusing it. A request is bound to a record by digests
 * of its ID and content, while a target names the file, line and field. Each test writes d.jsonl
 * into its temporary directory first, because the line on disk is compared with what the request
 * was bound to. Success gives the old line, the new line and a preview; refusal gives an
 * InvalidArgumentError with a fixed message.
 */
#include "patch/prepare.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "records/number.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::patch {
namespace {

using testing::TempDir;
using testing::write_file;

// The digest is dereferenced unchecked, so pass only IDs that jsonl_record_id_digest accepts.
std::string rid(const json::Value& id) { return records::record_id_text(*records::jsonl_record_id_digest(id)); }
// The line is parsed before it is digested, so spacing between members does not affect the result.
// It must be valid JSON.
std::string content(std::string_view line) {
    return records::record_content_text(records::canonical_record_digest(*json::parse_data(line)));
}

// A request bound to the record on `line` of the text, changing "n".
JsonlPatchRequest request_for(std::string_view record_line, std::optional<json::Value> before,
                              std::optional<json::Value> after) {
    // ID and content come from the record text, but `before` is whatever the caller passes, which
    // lets a test state a wrong one. std::nullopt stands for an absent member, json::Value() for a
    // null one.
    json::Value record = *json::parse_data(record_line);
    return *JsonlPatchRequest::new_bound("review_" + std::string(64, 'a'), "recordstate_" + std::string(64, 'b'),
                                         "fnd_0123456789abcdef0123_0001", rid(*record.find("id")), content(record_line),
                                         before, after);
}

// GoogleTest builds a new fixture object for each test, so each gets its own TempDir.
class Prepare : public ::testing::Test {
protected:
    // Lines count from one. This only describes the target; the test has to write the file itself.
    PatchTarget target(std::uint64_t line, std::string field = "n") {
        return PatchTarget{dir_ / "d.jsonl", "id",          "JSONL_POLICY_RANGE", std::move(field), line,
                           "chg_x",          "changeset_y", "records_z"};
    }
    TempDir dir_;
};

TEST_F(Prepare, ReplacementKeepsTerminatorAndNormalisesTheRecord) {
    // The three lines end differently: a newline, a carriage return with newline, and nothing.
    write_file(dir_ / "d.jsonl",
               "{\"id\":1,\"n\":5}\n{\"b\": 1, \"id\": 2, \"a\": 1.50, \"n\": 5}\r\n{\"id\":3,\"n\":5}");
    // No `after` value means the member is removed. The rewritten record has its keys sorted and
    // its spaces dropped, yet 1.50 keeps its digits and the "\r\n" is carried over.
    auto second = prepare_jsonl_patch(
        request_for("{\"b\": 1, \"id\": 2, \"a\": 1.50, \"n\": 5}", json::Value::number_text("5"), std::nullopt),
        target(2));
    ASSERT_TRUE(second.ok()) << second.error().render();
    EXPECT_EQ(second->source_line, "{\"b\": 1, \"id\": 2, \"a\": 1.50, \"n\": 5}\r\n");
    EXPECT_EQ(second->replacement_line, "{\"a\":1.50,\"b\":1,\"id\":2}\r\n");
    EXPECT_EQ(second->preview.predicted_record_content_id, content("{\"a\":1.50,\"b\":1,\"id\":2}"));

    // The last line has no terminator, so the replacement gets none either.
    auto last = prepare_jsonl_patch(request_for("{\"id\":3,\"n\":5}", json::Value::number_text("5"), json::Value("c")),
                                    target(3, "n"));
    ASSERT_TRUE(last.ok()) << last.error().render();
    EXPECT_EQ(last->replacement_line, "{\"id\":3,\"n\":\"c\"}");
}

TEST_F(Prepare, PatchIdentityBindsLineAndCodeButNotSelectors) {
    write_file(dir_ / "d.jsonl", "{\"id\":1,\"n\":5}\n");
    JsonlPatchRequest r = request_for("{\"id\":1,\"n\":5}", json::Value::number_text("5"), json::Value());
    std::string id = prepare_jsonl_patch(r, target(1))->preview.patch_id;
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(id.rfind("patch_", 0), 0u);
    PatchTarget other = target(1);
    other.change_id = "chg_other";
    other.changeset_id = "changeset_other";
    EXPECT_EQ(prepare_jsonl_patch(r, other)->preview.patch_id, id);
    // The first two calls each change one input, the code or the line number, and must give
    // another ID; the third repeats the original inputs and must reproduce it.
    EXPECT_NE(patch_identity(r, "JSONL_POLICY_TYPE", "n", 1, content("{\"id\":1,\"n\":null}")), id);
    EXPECT_NE(patch_identity(r, "JSONL_POLICY_RANGE", "n", 2, content("{\"id\":1,\"n\":null}")), id);
    EXPECT_EQ(patch_identity(r, "JSONL_POLICY_RANGE", "n", 1, content("{\"id\":1,\"n\":null}")), id);
    // Removing the member differs from setting it to null.
    JsonlPatchRequest removal = request_for("{\"id\":1,\"n\":5}", json::Value::number_text("5"), std::nullopt);
    auto removed = prepare_jsonl_patch(removal, target(1));
    EXPECT_NE(removed->preview.patch_id, id);
    EXPECT_NE(removed->preview.predicted_record_content_id,
              prepare_jsonl_patch(r, target(1))->preview.predicted_record_content_id);
}

TEST_F(Prepare, Refusals) {
    const std::string big(16777217, ' ');
    // `file` is what is on disk and `record` what the request was bound to; most later rows fail
    // because the two differ. The first four rows write an empty file yet expect field or
    // line-number messages, so those checks take precedence over the missing line.
    struct Case {
        const char* name;
        std::string file;
        std::string record;  // the line the request is bound to
        std::optional<json::Value> before;
        std::uint64_t line;
        std::string field;
        std::string message;
    };
    // Numbers compare by their text, which is why 1 does not match 1.0 in the table.
    const json::Value five = json::Value::number_text("5");
    const Case cases[] = {
        {"id field", "", "{\"id\":1,\"n\":5}", five, 1, "id", "JSONL patch cannot modify the ID field"},
        {"empty field", "", "{\"id\":1,\"n\":5}", five, 1, "", "JSONL patch field is invalid"},
        {"long field", "", "{\"id\":1,\"n\":5}", five, 1, std::string(1025, 'f'), "JSONL patch field is invalid"},
        {"line zero", "", "{\"id\":1,\"n\":5}", five, 0, "n", "JSONL patch line must be positive"},
        {"past end", "{\"id\":1,\"n\":5}\n", "{\"id\":1,\"n\":5}", five, 2, "n",
         "JSONL patch line does not exist in the verified source"},
        {"blank", "\n", "{\"id\":1,\"n\":5}", five, 1, "n", "JSONL patch target is not valid JSON"},
        {"long line before", big + "\n{\"id\":1,\"n\":5}\n", "{\"id\":1,\"n\":5}", five, 2, "n",
         "JSONL patch target line is too large"},
        {"blank id", "{\"id\":\" \",\"n\":5}\n", "{\"id\":1,\"n\":5}", five, 1, "n",
         "JSONL patch target has an invalid record ID"},
        {"other id", "{\"id\":2,\"n\":5}\n", "{\"id\":1,\"n\":5}", five, 1, "n",
         "JSONL patch record ID does not match the verified target"},
        {"edited record", "{\"id\":1,\"n\":5,\"x\":0}\n", "{\"id\":1,\"n\":5}", five, 1, "n",
         "JSONL patch record content does not match the verified target"},
        {"1 against 1.0", "{\"id\":1,\"n\":1.0}\n", "{\"id\":1,\"n\":1.0}", json::Value::number_text("1"), 1, "n",
         "JSONL patch before state does not match the verified target"},
        {"absent against null", "{\"id\":1,\"n\":null}\n", "{\"id\":1,\"n\":null}", std::nullopt, 1, "n",
         "JSONL patch before state does not match the verified target"},
        {"repeated member", "{\"id\":1,\"n\":4,\"n\":5}\n", "{\"id\":1,\"n\":5}", five, 1, "n",
         "JSONL patch target repeats a member name"},
        {"not an object", "[1]\n", "{\"id\":1,\"n\":5}", five, 1, "n", "JSONL patch target is not an object record"},
    };
    for (const Case& c : cases) {
        write_file(dir_ / "d.jsonl", c.file);
        auto prepared = prepare_jsonl_patch(request_for(c.record, c.before, json::Value("z")), target(c.line, c.field));
        // Stops before error() is called on a successful result.
        ASSERT_FALSE(prepared.ok()) << c.name;
        EXPECT_EQ(prepared.error().render(), c.message) << c.name;
        EXPECT_TRUE(prepared.error().is<core::InvalidArgumentError>()) << c.name;
    }
}

TEST_F(Prepare, FieldOfExactlyTheLimitIsAccepted) {
    // The letter takes one byte, so the name is exactly kMaxPatchFieldBytes long, the largest
    // length that must still pass.
    const std::string field(kMaxPatchFieldBytes, 'f');
    const std::string line = "{\"id\":1,\"" + field + "\":1}";
    write_file(dir_ / "d.jsonl", line + "\n");
    auto prepared =
        prepare_jsonl_patch(request_for(line, json::Value::number_text("1"), json::Value(2)), target(1, field));
    EXPECT_TRUE(prepared.ok()) << prepared.error().render();
}

}  // namespace
}  // namespace vostrel_core::patch
