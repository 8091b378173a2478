/*
 * Checks how split texts such as train=7 become an export configuration whose weights add up to
 * 10000, and how bad input is refused. make() supplies usual defaults, so a test spells out only
 * what it varies, and stored() flattens the result for comparison. A configuration can arrive by
 * three routes, through create, by changing fields, or from JSON, and the tests cover each. Exact
 * messages are compared, so rewording an error means editing the tables here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/json/record.hpp"
#include "training/export_config.hpp"

namespace vostrel_core::training {
namespace {

using Splits = std::vector<std::pair<std::string, std::uint32_t>>;

// Takes the split texts first so the other arguments can default, whereas create wants the seed
// first.
Result<TrainingExportConfig> make(std::vector<std::string> texts, std::string seed = "vostrel-v1",
                                  std::uint64_t records = 10000, std::uint64_t bytes = 268435456) {
    return TrainingExportConfig::create(std::move(seed), texts, records, bytes);
}

// Pairs compare and print directly, and they keep the stored order, so the sort by name is tested
// too.
Splits stored(const TrainingExportConfig& c) {
    Splits out;
    for (const auto& s : c.splits) out.emplace_back(s.name, s.weight);
    return out;
}

// Each weight is scaled to 10000 and rounded down, then the units left over go to the largest
// remainders, with ties going to the earlier name. For 2, 1, 1, 3 the floors are 2857, 1428, 1428,
// 4285 with remainders 1, 4, 4, 5 out of 7. Two units remain: d takes one, and b beats c for the
// other.
TEST(TrainingExportConfig, NormalisesByLargestRemainderWithNameTieBreak) {
    struct Case {
        std::vector<std::string> texts;
        Splits expected;
    };
    // In a=1, b=10000 the small split has floor 0 but remainder 10000 against 1, so it gets the
    // last unit and survives. A plus sign and leading zeros are accepted, and a lone split becomes
    // 10000.
    const Case cases[] = {
        {{"train=7", "val=2", "test=1"}, {{"test", 1000}, {"train", 7000}, {"val", 2000}}},
        {{"val=20", "test=10", "train=70"}, {{"test", 1000}, {"train", 7000}, {"val", 2000}}},
        {{"a=1", "b=1", "c=1"}, {{"a", 3334}, {"b", 3333}, {"c", 3333}}},
        {{"a=2", "b=1", "c=1", "d=3"}, {{"a", 2857}, {"b", 1429}, {"c", 1428}, {"d", 4286}}},
        {{"a=1", "b=10000"}, {{"a", 1}, {"b", 9999}}},
        {{"x=+07"}, {{"x", 10000}}},
    };
    for (const Case& c : cases) {
        auto config = make(c.texts);
        ASSERT_TRUE(config.ok()) << config.error().render();
        EXPECT_EQ(stored(*config), c.expected);
        EXPECT_TRUE(config->validate().ok());
    }
}

TEST(TrainingExportConfig, CompactFormIsTheIdentityPayload) {
    auto config = make({"train=7", "val=2", "test=1"});
    ASSERT_TRUE(config.ok());
    // The bytes are fixed here: member order, no spaces, splits sorted by name and normalised
    // weights, so 7 appears as 7000.
    EXPECT_EQ(json::encode_compact(*config),
              R"({"format":"jsonl","record_encoding":"source-json-lf-v1","split_algorithm":"typed-id-hash-v1",)"
              R"("order_algorithm":"split-key-v1","seed":"vostrel-v1","splits":[{"name":"test","weight":1000},)"
              R"({"name":"train","weight":7000},{"name":"val","weight":2000}],"max_shard_records":10000,)"
              R"("max_shard_bytes":268435456})");
}

// Some rows are wrong in two ways to pin the order: the seed is reported before the bad name
// Train, and the first split's name before the missing weight of the second.
TEST(TrainingExportConfig, RefusalsInCheckOrder) {
    const std::string hint =
        "; use NAME=WEIGHT with positive relative integers, for example --split train=7 --split val=2 --split test=1";
    // One more than the 16 allowed, with distinct names so that only the count is wrong.
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back("s" + std::to_string(i) + "=1");
    struct Case {
        std::vector<std::string> texts;
        std::string seed;
        std::uint64_t records, bytes;
        std::string message;
        // Marks the errors about splits, which carry the usage hint in the message and a suggested
        // command beside it.
        bool split_error;
    };
    // The text divides at the first equals sign, so train==5 has the weight "=5". 4294967296 is
    // 2^32, one past what 32 bits hold. With a=1, b=20000 the remainders are 10000 and 10001, so b
    // takes the spare unit and a is left with 0.
    const Case cases[] = {
        {{"Train=1"}, "", 1, 1, "export seed must contain 1 to 256 UTF-8 bytes", false},
        {{"a=1"}, std::string(257, 's'), 1, 1, "export seed must contain 1 to 256 UTF-8 bytes", false},
        {{}, "s", 1, 1, "export requires 1 to 16 splits" + hint, true},
        {seventeen, "s", 1, 1, "export requires 1 to 16 splits" + hint, true},
        {{"a=1"}, "s", 0, 1, "max shard records must be between 1 and 250000", false},
        {{"a=1"}, "s", 250001, 1, "max shard records must be between 1 and 250000", false},
        {{"a=1"}, "s", 1, 0, "max shard bytes must be between 1 and 1073741824", false},
        {{"a=1"}, "s", 1, 1073741825, "max shard bytes must be between 1 and 1073741824", false},
        {{"train"}, "s", 1, 1, "split must use the form safe-name=weight" + hint, true},
        {{"Train=1", "x"}, "s", 1, 1, "invalid training split name \"Train\"" + hint, true},
        {{"tr\tain=1"}, "s", 1, 1, "invalid training split name \"tr\\tain\"" + hint, true},
        {{"=1"}, "s", 1, 1, "invalid training split name \"\"" + hint, true},
        {{std::string(65, 'a') + "=1"},
         "s",
         1,
         1,
         "invalid training split name \"" + std::string(65, 'a') + "\"" + hint,
         true},
        {{"train=1", "train=2"}, "s", 1, 1, "duplicate training split name \"train\"" + hint, true},
        {{"train==5"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train=-1"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train= 7"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train=1.5"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train=4294967296"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train=+"}, "s", 1, 1, "training split weight must be a positive integer" + hint, true},
        {{"train=0"}, "s", 1, 1, "training split weight must be positive" + hint, true},
        {{"a=1", "b=20000"}, "s", 1, 1, "training split \"a\" is too small after normalization" + hint, true},
    };
    for (const Case& c : cases) {
        auto config = make(c.texts, c.seed, c.records, c.bytes);
        ASSERT_FALSE(config.ok()) << c.message;
        EXPECT_EQ(config.error().render(), c.message);
        const auto* marker = config.error().find<core::InvalidArgumentError>();
        // Must stop the test on null, because the marker is dereferenced next.
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker->remediation.has_value(), c.split_error) << c.message;
        if (c.split_error) {
            EXPECT_EQ(marker->remediation->command, "export");
            EXPECT_EQ(marker->remediation->args,
                      (std::vector<std::string>{"--split", "train=7", "--split", "val=2", "--split", "test=1"}));
        }
    }
}

TEST(TrainingExportConfig, BoundsAreInclusive) {
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back("s" + std::to_string(i) + "=1");
    std::string seed;
    // 128 characters of two bytes reach the 256-byte limit exactly, so the extra x below is byte
    // 257.
    for (int i = 0; i < 128; ++i) seed += "\xc3\xa9";  // 256 bytes of two-byte characters
    EXPECT_TRUE(make(sixteen, seed, 250000, 1073741824).ok());
    EXPECT_FALSE(make(sixteen, seed + "x", 250000, 1073741824).ok());
    EXPECT_TRUE(make({"a=1"}, "s", 1, 1).ok());
}

TEST(TrainingExportConfig, ValidationRefusesWhatCreateWouldNotGive) {
    // Both weights are 5000, so swapping the entries breaks the name order and nothing else.
    auto base = make({"a=1", "b=1"});
    ASSERT_TRUE(base.ok());
    auto swapped = *base;
    std::swap(swapped.splits[0], swapped.splits[1]);
    auto short_sum = *base;
    // The weights now add up to 9999.
    short_sum.splits[0].weight -= 1;
    auto fixed_text = *base;
    fixed_text.format = "csv";
    for (const auto* bad : {&swapped, &short_sum, &fixed_text})
        EXPECT_EQ(bad->validate().error().render(), "training export configuration is not canonical");
    auto duplicate = *base;
    duplicate.splits[1].name = "a";
    EXPECT_TRUE(duplicate.validate().error().render().starts_with("duplicate training split name \"a\""));
    auto zero = *base;
    // The sum is wrong as well, but the zero weight is what gets reported.
    zero.splits[0].weight = 0;
    EXPECT_TRUE(zero.validate().error().render().starts_with("training split weight must be positive"));
}

TEST(TrainingExportConfig, ReaderAcceptsBothFormsAndRefusesUnknownMembers) {
    auto base = make({"a=1"});
    ASSERT_TRUE(base.ok());
    auto back = json::decode<TrainingExportConfig>(json::encode_pretty(*base));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *base);
    // Arrays list the values in member order, and a nested split may be an array too.
    auto positional = json::decode<TrainingExportConfig>(
        R"(["jsonl","source-json-lf-v1","typed-id-hash-v1","split-key-v1","s",[["a",10000]],1,1])");
    ASSERT_TRUE(positional.ok()) << positional.error().render();
    EXPECT_EQ(positional->splits[0].name, "a");
    auto unknown = json::decode<TrainingSplitConfig>(R"({"name":"a","weight":1,"x":2})");
    // Column 26 is the closing quote of the unknown name, so the reader stops before looking at
    // its value.
    EXPECT_EQ(unknown.error().render(), "unknown field `x`, expected `name` or `weight` at line 1 column 26");
    auto short_array = json::decode<TrainingExportConfig>(R"(["jsonl"])");
    EXPECT_EQ(short_array.error().render(),
              "invalid length 1, expected struct TrainingExportConfig with 8 elements at line 1 column 9");
}

}  // namespace
}  // namespace vostrel_core::training
