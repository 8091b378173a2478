// Preparation plans and receipts: the identity payload, strict reading with
// fixed messages, the size bound and publication without replacing.
#include "prepare/plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks that a preparation plan is bound to its contents by a hashed id, that reading refuses
// altered or malformed text with fixed messages, and that saving does not overwrite a file. sample
// supplies a consistent plan; the tests encode it, edit single places with replaced, and load the
// result. Receipts go through the same steps and are also matched against the plan they were made
// from.
PreparePlan sample() {
    PreparePlan p{"vostrel",
                  "prepare_plan",
                  1,
                  "",
                  "/s/data.csv",
                  "source_" + std::string(64, 'a'),
                  "/r.json",
                  "recipe_" + std::string(64, 'b'),
                  "id",
                  "/o/rows.jsonl",
                  "prepared_" + std::string(64, 'c'),
                  4,
                  2,
                  1,
                  1};
    // The id is computed last because it covers the fields filled in above; a field changed
    // afterwards no longer fits it.
    p.plan_id = plan_identity(p);
    return p;
}

// Changes the first match only. The expectation guards against an edit that finds nothing, which
// would leave a test case checking unmodified text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(PreparePlan, IdentityPayload) {
    PreparePlan p = sample();
    // The payload is compact JSON in a fixed field order. It leaves out namespace, kind and
    // plan_id, so changes to the first two have to be caught by a check of their own.
    const std::string payload =
        R"({"schema_version":1,"source_path":"/s/data.csv","source_content_id":"source_)" + std::string(64, 'a') +
        R"(","recipe_path":"/r.json","recipe_id":"recipe_)" + std::string(64, 'b') +
        R"(","id_field":"id","output_path":"/o/rows.jsonl","output_content_id":"prepared_)" + std::string(64, 'c') +
        R"(","source_rows":4,"output_rows":2,"filtered_rows":1,"duplicate_rows":1})";
    EXPECT_EQ(p.plan_id, "prep_" + blake3::hash_hex(std::string("vostrel-prepare-plan-v1") + '\0' + payload));
}

TEST(PreparePlan, ReadingRefusesTamperingWithFixedMessages) {
    TempDir dir;
    const std::string good = json::encode_pretty(sample());
    ASSERT_EQ(good.back(), '}');
    write_file(dir / "plan.json", good);
    auto loaded = load_plan(dir / "plan.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_EQ(loaded->plan_id, sample().plan_id);

    const std::string invalid = "preparation plan is invalid";
    const std::string unsupported = "unsupported preparation plan identity or schema";
    const std::string identity = "preparation plan identity is invalid";
    // Three stages refuse in different ways. Text that does not decode is invalid: a repeated,
    // unknown or absent field, 4.0 or -4 as a count, or version 256. Text that decodes with a
    // foreign namespace, kind or version 2 is unsupported. What remains well formed but no longer
    // matches its hash, such as output_rows 3 under the old plan_id, has an invalid identity.
    struct Case {
        std::string text, message;
    } cases[] = {
        {replaced(good, "\"output_rows\": 2", "\"output_rows\": 3"), identity},
        {replaced(good, "/o/rows.jsonl", "/o/other.jsonl"), identity},
        {replaced(good, "\"kind\": \"prepare_plan\"", "\"kind\": \"prepare_receipt\""), unsupported},
        {replaced(good, "\"namespace\": \"vostrel\"", "\"namespace\": \"other\""), unsupported},
        {replaced(good, "\"schema_version\": 1", "\"schema_version\": 2"), unsupported},
        {replaced(good, "\"schema_version\": 1", "\"schema_version\": 256"), invalid},
        {replaced(good, "\"source_rows\": 4", "\"source_rows\": 4.0"), invalid},
        {replaced(good, "\"source_rows\": 4", "\"source_rows\": -4"), invalid},
        {replaced(good, "\"source_rows\": 4", "\"source_rows\": 4, \"source_rows\": 4"), invalid},
        {replaced(good, "\"source_rows\": 4", "\"source_rows\": 4, \"extra\": 1"), invalid},
        {replaced(good, "\"source_rows\": 4,", ""), invalid},
        {"[" + good + "]", invalid},
        {good + "\xFF", "preparation plan is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        write_file(dir / "plan.json", c.text);
        auto r = load_plan(dir / "plan.json");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().render(), c.message) << c.text;
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
    }

    // Trailing spaces are legal JSON whitespace, so the file can be filled to exactly 262144 bytes
    // and still load; one more space is refused.
    std::string padded = good + std::string(kPlanByteLimit - good.size(), ' ');
    write_file(dir / "plan.json", padded);
    EXPECT_TRUE(load_plan(dir / "plan.json").ok());
    write_file(dir / "plan.json", padded + " ");
    auto big = load_plan(dir / "plan.json");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().render(), "preparation plan exceeds 262144 bytes");
    // Exceeding the size is not reported as an invalid argument, unlike the refusals above.
    EXPECT_FALSE(big.error().is<core::InvalidArgumentError>());
}

TEST(PreparePlan, ReceiptRoundTripAndRefusals) {
    TempDir dir;
    const PreparePlan plan = sample();
    const std::filesystem::path receipt = receipt_path(dir / "rows.jsonl");
    EXPECT_EQ(receipt, dir / "rows.jsonl.vostrel.json");
    // The byte FF is not valid UTF-8 and turns into the replacement character U+FFFD, encoded EF
    // BF BD, before the suffix is added.
    EXPECT_EQ(receipt_path("/o/r\xFF.jsonl").native(), "/o/r\xEF\xBF\xBD.jsonl.vostrel.json");
    ASSERT_TRUE(save_receipt(plan, receipt).ok());
    const std::string stored = read_file(receipt);
    // Receipts are stored as indented JSON with no newline at the end.
    EXPECT_EQ(stored.substr(0, 2), "{\n");
    EXPECT_NE(stored.back(), '\n');
    auto loaded = load_receipt(receipt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    // A receipt binds only to a plan with the same values: a different output_rows is enough to
    // break the match, although other still carries the old plan_id.
    EXPECT_TRUE(loaded->binds(plan));
    PreparePlan other = plan;
    other.output_rows = 3;
    EXPECT_FALSE(loaded->binds(other));

    // Never replaced.
    EXPECT_FALSE(save_receipt(other, receipt).ok());
    EXPECT_EQ(read_file(receipt), stored);
    // save_plan obeys the same rule, even when the file in the way is a receipt.
    EXPECT_FALSE(save_plan(plan, receipt).ok());
    EXPECT_EQ(read_file(receipt), stored);

    // Receipts are read as strictly as plans: a count given as a string and an unknown field are
    // both refused, and a plan's kind is not accepted in place of a receipt's.
    struct Case {
        std::string text, message;
    } cases[] = {
        {replaced(stored, "\"output_rows\": 2", "\"output_rows\": \"2\""), "preparation receipt is invalid"},
        {replaced(stored, "\"output_rows\": 2", "\"output_rows\": 2, \"more\": 1"), "preparation receipt is invalid"},
        {replaced(stored, "prepare_receipt", "prepare_plan"), "unsupported preparation receipt identity or schema"},
    };
    for (const Case& c : cases) {
        write_file(dir / "r.json", c.text);
        auto r = load_receipt(dir / "r.json");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().render(), c.message);
    }
}

}  // namespace
}  // namespace vostrel_core::prepare
