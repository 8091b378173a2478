/*
 * Writes small JSONL datasets into temporary directories, evaluates them against policies parsed
 * from JSON text, and compares the findings, counters and error texts with values worked out by
 * hand. The helpers at the top feed the tests: policy() parses the rules, Dataset puts bytes on
 * disk beside their content ID, and group() builds an expected finding. The evaluator takes a path
 * and a content ID separately, so a mismatch is staged by pairing one dataset's path with
 * another's ID.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "records/number.hpp"
#include "records/quality.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

namespace {

// The field rules are raw JSON object text and the mode is pasted in unescaped, so a slip in
// either surfaces as a parse error here. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value.
JsonlQualityPolicy policy(const std::string& mode, const std::string& fields) {
    auto p = JsonlQualityPolicy::from_json(R"({"namespace":"vostrel","schema_version":1,"adapter":"jsonl","mode":")" +
                                           mode + R"(","fields":)" + fields + "}");
    EXPECT_TRUE(p.ok()) << p.error().render();
    return p.value();
}

blake3::Digest id_of(int id) { return *jsonl_record_id_digest(json::Value(id)); }

// The "rid_" texts of numeric ids, ascending.
std::vector<std::string> rids(std::vector<int> ids) {
    std::vector<std::string> out;
    for (int id : ids) out.push_back(record_id_text(id_of(id)));
    // The texts come from digests, so their order is unrelated to the numeric order of the ids.
    std::sort(out.begin(), out.end());
    return out;
}

struct Dataset {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from dir.
    TempDir dir;
    stdfs::path path = dir / "data.jsonl";
    std::string content_id;
    explicit Dataset(const std::string& bytes) {
        write_file(path, bytes);
        content_id = core::blake3_content_id(core::kJsonlRecordsetV1, bytes);
    }
};

// Sets both counters to the number of ids and leaves the truncation flag off, so a test whose
// counts differ has to adjust the result. The parameters run field, rule, code while the struct is
// filled code, rule, field; swapped strings would still compile.
JsonlQualityFinding group(std::string field, std::string rule, std::string code, std::vector<int> ids) {
    JsonlQualityFinding f{std::move(code), std::move(rule), std::move(field), ids.size(), ids.size(), rids(ids), false};
    return f;
}

}  // namespace

TEST(JsonlQualityEvaluation, FullModeGroupsEveryViolationByFieldAndRule) {
    // One bad value does not trip every rule of its field: record 2's null label breaks only the
    // null rule, and its text score only the type rule, not enum or range. Record 3 has no code
    // and gets no finding for it, since that field is not required.
    Dataset data(
        "{\"id\":1,\"label\":\"cat\",\"score\":0.3,\"code\":\"a1\",\"key\":1}\n"
        "   \n"
        "{\"id\":2,\"label\":null,\"score\":\"high\",\"code\":\"b\",\"key\":1.0}\n"
        "{\"id\":3,\"label\":\"cow\",\"score\":0.30000000000000001,\"key\":\"1\"}\n"
        "{\"id\":4,\"label\":\"dog\",\"score\":5,\"code\":\"xa\",\"key\":true}");
    const JsonlQualityPolicy p = policy("full", R"({
        "label":{"required":true,"types":["string"],"enum":["cat","dog"]},
        "score":{"types":["number"],"enum":[0.1,0.3],"maximum":0.3},
        "code":{"types":["string"],"pattern":"^a"},
        "key":{"types":["boolean","number","string"],"unique":true},
        "extra":{"required":false}})");
    auto r = evaluate_jsonl_quality(data.path, "id", data.content_id, p, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().render();

    // The comparison is ordered: findings come sorted by field name, then by rule name, as in
    // enum, range, type for score.
    const std::vector<JsonlQualityFinding> expected = {
        group("code", "pattern", "JSONL_POLICY_PATTERN", {2, 4}),
        group("key", "unique", "JSONL_POLICY_UNIQUE", {1, 2}),  // 1 and 1.0; not "1" or true
        group("label", "enum", "JSONL_POLICY_ENUM", {3}),
        group("label", "null", "JSONL_POLICY_NULL", {2}),
        group("score", "enum", "JSONL_POLICY_ENUM", {3, 4}),
        group("score", "range", "JSONL_POLICY_RANGE", {3, 4}),  // 0.30000000000000001 > 0.3
        group("score", "type", "JSONL_POLICY_TYPE", {2}),
    };
    EXPECT_EQ(r->findings, expected);
    EXPECT_EQ(r->policy_id, p.policy_id);
    EXPECT_EQ(r->mode, "full");
    EXPECT_EQ(r->evaluated_records, 4u);  // the blank line is not a record
    // The sum over the groups above: 2 + 2 + 1 + 1 + 2 + 2 + 1. A record counts once for each rule
    // it breaks, so record 4 adds three: code pattern, score enum and score range.
    EXPECT_EQ(r->total_violations, 11u);
    EXPECT_EQ(r->gated_violations, 11u);

    // A missing required field.
    Dataset missing("{\"id\":1}\n");
    // The record also lacks score, code, key and extra, yet only label is declared required, so a
    // single finding comes back.
    auto m = evaluate_jsonl_quality(missing.path, "id", missing.content_id, p, std::nullopt);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->findings.size(), 1u);
    EXPECT_EQ(m->findings[0], group("label", "required", "JSONL_POLICY_REQUIRED", {1}));
}

// Only record 2 is marked as changed. It shares key 7 with records 1 and 3, so the whole group of
// three is gated although two of its members did not change.
TEST(JsonlQualityEvaluation, ChangedOnlyGatesChangedRecordsAndTheirUniqueGroups) {
    Dataset data(
        "{\"id\":1,\"key\":7,\"n\":1}\n{\"id\":2,\"key\":7,\"n\":1}\n{\"id\":3,\"key\":7.0,\"n\":1}\n"
        "{\"id\":4,\"key\":8,\"n\":\"x\"}\n{\"id\":5,\"key\":9,\"n\":1}\n{\"id\":6,\"key\":9,\"n\":1}\n");
    const JsonlQualityPolicy p =
        policy("changed_only", R"({"key":{"types":["number"],"unique":true},"n":{"types":["number"]}})");
    auto r = evaluate_jsonl_quality(data.path, "id", data.content_id, p, RecordIdSet{id_of(2)});
    ASSERT_TRUE(r.ok()) << r.error().render();
    // Record 4's type violation and the unchanged pair 5/6 count but gate nothing.
    ASSERT_EQ(r->findings.size(), 1u);
    JsonlQualityFinding expected = group("key", "unique", "JSONL_POLICY_UNIQUE", {1, 2, 3});
    // The total covers the whole file: three records sharing 7 plus two sharing 9. group() had set
    // it to 3, which stays right for the gated count alone.
    expected.total_violations = 5;
    EXPECT_EQ(r->findings[0], expected);
    EXPECT_EQ(r->evaluated_records, 6u);
    EXPECT_EQ(r->total_violations, 6u);
    EXPECT_EQ(r->gated_violations, 3u);

    // Nothing changed: nothing gated, no finding.
    auto none = evaluate_jsonl_quality(data.path, "id", data.content_id, p, RecordIdSet{});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->findings.empty());
    // An empty set is a valid answer to what changed, unlike an absent one, which the refusal test
    // below shows being rejected. The totals still cover the whole file: five unique violations
    // and one type violation.
    EXPECT_EQ(none->total_violations, 6u);
    EXPECT_EQ(none->gated_violations, 0u);
}

// Runs at the limit and beyond it: 20 records fit without the truncation flag, 25 set it. The
// empty rule object for n is enough for a null value to be a violation.
TEST(JsonlQualityEvaluation, KeepsTheTwentySmallestSamples) {
    for (int count : {20, 25}) {
        std::string bytes;
        for (int id = 1; id <= count; ++id) bytes += "{\"id\":" + std::to_string(id) + ",\"n\":null}\n";
        Dataset data(bytes);
        auto r = evaluate_jsonl_quality(data.path, "id", data.content_id, policy("full", R"({"n":{}})"), std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().render();
        ASSERT_EQ(r->findings.size(), 1u);
        std::vector<int> ids(count);
        for (int i = 0; i < count; ++i) ids[i] = i + 1;
        std::vector<std::string> smallest = rids(ids);
        // Cut only after sorting all the ids, so the expected samples are the smallest texts of
        // the whole file, not those of its first twenty lines.
        smallest.resize(20);
        EXPECT_EQ(r->findings[0].samples, smallest) << count;
        EXPECT_EQ(r->findings[0].samples_truncated, count > 20);
        // The cap applies to samples only; the counter still reaches 25.
        EXPECT_EQ(r->findings[0].gated_violations, static_cast<std::uint64_t>(count));
    }
}

TEST(JsonlQualityEvaluation, RefusesInputsItCannotJudge) {
    const JsonlQualityPolicy full = policy("full", R"({"n":{}})");
    const JsonlQualityPolicy changed = policy("changed_only", R"({"n":{}})");
    TempDir dir;
    const std::string absent = (dir / "absent.jsonl").string();
    // Refused before the file is looked at.
    for (const auto& [p, set] : {std::pair{&full, std::optional<RecordIdSet>(RecordIdSet{})},
                                 std::pair{&changed, std::optional<RecordIdSet>()}}) {
        // The set must be present exactly when the mode is changed_only. Both wrong pairings give
        // the same message, even the full policy with a set that is empty.
        auto r = evaluate_jsonl_quality(absent, "id", "records_x", *p, set);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(r.error().render(), "changed-only policy evaluation requires the changed record identities");
    }

    Dataset duplicate("{\"id\":1}\n{\"id\":1}\n");
    // The content ID matches here, so the refusal comes from the repeated id and not from a
    // content mismatch.
    auto d = evaluate_jsonl_quality(duplicate.path, "id", duplicate.content_id, full, std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(d.error().render(), "quality evaluation requires a structurally valid JSONL dataset");

    Dataset moved("{\"id\":1}\n");
    // A valid file judged under the other dataset's ID; the error type differs from the one for
    // bad structure.
    auto s = evaluate_jsonl_quality(moved.path, "id", duplicate.content_id, full, std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(s.error().render(), "JSONL content does not match the staged quality candidate");
}

TEST(JsonlQualityEvaluation, AnInspectedCopyIsJudgedInOnePassThatStillComparesItsContent) {
    Dataset data("{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":\"x\"}\n");
    const JsonlQualityPolicy p = policy("full", R"({"n":{"types":["number"]}})");
    auto full = evaluate_jsonl_quality(data.path, "id", data.content_id, p, std::nullopt);
    auto inspected = evaluate_inspected_jsonl_quality(data.path, "id", data.content_id, p, std::nullopt);
    ASSERT_TRUE(full.ok() && inspected.ok());
    EXPECT_EQ(*inspected, *full);
    EXPECT_EQ(inspected->total_violations, 1u);

    // Bytes that are not the proven content are refused by the pass itself.
    Dataset other("{\"id\":1,\"n\":1}\n");
    // The wording differs from the mismatch message of evaluate_jsonl_quality, so the two entry
    // points can be told apart by their errors.
    auto refused = evaluate_inspected_jsonl_quality(other.path, "id", data.content_id, p, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(refused.error().render(), "JSONL changed during quality evaluation");
    // The pairing rule of mode and set holds on this entry point too: a full policy with an empty
    // set is refused.
    auto unpaired = evaluate_inspected_jsonl_quality(data.path, "id", data.content_id, p, RecordIdSet{});
    ASSERT_FALSE(unpaired.ok());
    EXPECT_EQ(unpaired.error().render(), "changed-only policy evaluation requires the changed record identities");
}

}  // namespace vostrel_core::records
