/*
 * Builds small training bundle manifests in memory and checks how they are summarised, validated,
 * serialised and read back. The fixture goes through the normal create calls, so each test starts
 * from a manifest with agreeing totals and a matching bundle_id. Validation cases edit one aspect
 * of a fresh copy and compare the full error text, which also fixes which check reports first.
 * Reading cases edit the JSON text or the struct, and the last one leaves the old bundle_id in
 * place so that only recomputing it exposes the change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/json/value.hpp"
#include "platform/json/reader.hpp"
#include "sample_ids.hpp"
#include "training/bundle_manifest.hpp"

namespace vostrel_core::training {
namespace {

using testing::sample_id;

// The defaults of 2 records and 20 bytes sit exactly on the limits that manifest() configures, so
// raising either by one makes a shard invalid.
TrainingShard shard(std::string split, std::uint64_t index, std::uint64_t records = 2, std::uint64_t bytes = 20) {
    return {shard_path(split, index), split, index, records, bytes, sample_id("shard", 'b')};
}

// Train holds 2 + 1 records and val holds 2, while test has a weight but no shard. The expected
// numbers in the tests below depend on this layout.
TrainingBundleManifest manifest() {
    auto source =
        TrainingSourceBinding::create(sample_id("ds", 'b'), sample_id("rev", 'b'), sample_id("recordstate", 'b'),
                                      sample_id("records", 'b'), "id", std::nullopt, std::nullopt)
            .value();
    auto config = TrainingExportConfig::create("s", {"train=1", "val=1", "test=1"}, 2, 20).value();
    return TrainingBundleManifest::create(source, std::nullopt, config,
                                          {shard("train", 0), shard("train", 1, 1, 5), shard("val", 0)})
        .value();
}

TEST(TrainingBundleManifest, SummariesAndEmptySplits) {
    auto m = manifest();
    EXPECT_EQ(m.records, 5u);
    EXPECT_EQ(m.bytes, 45u);
    // Records, bytes and shards in that order: 2 + 1, 20 + 5, and two files. The test split still
    // gets an entry, with zeros.
    EXPECT_EQ(m.splits.at("train"), (TrainingSplitSummary{3, 25, 2}));
    EXPECT_EQ(m.splits.at("test"), (TrainingSplitSummary{0, 0, 0}));
    EXPECT_EQ(shard_path("train", 7), "train/part-00007.jsonl");
    // Five digits are a minimum width; a longer index is written whole rather than cut.
    EXPECT_EQ(shard_path("train", 123456), "train/part-123456.jsonl");
}

TEST(TrainingBundleManifest, ValidationRefusesBadShardLists) {
    const std::string invalid = "training bundle contains an invalid shard descriptor";
    struct Case {
        std::string name;
        std::function<void(TrainingBundleManifest&)> edit;
        std::string message;
    };
    // Some edits upset the totals too, yet the descriptor error is expected: zeroing the last
    // shard's records leaves a sum of 3 against a total of 5. Shard checks therefore have to come
    // before the aggregate comparison.
    const Case cases[] = {
        {"split order", [](auto& m) { std::swap(m.shards[1], m.shards[2]); }, invalid},
        {"repeated path", [](auto& m) { m.shards[1] = m.shards[0]; }, invalid},
        {"first index 1", [](auto& m) { m.shards[2] = shard("val", 1); }, invalid},
        {"unpadded path",
         [](auto& m) {
             // The index stays correct here, so the missing zero padding in the path is the only
             // defect.
             m.shards[2].index = 0;
             m.shards[2].path = "val/part-0.jsonl";
         },
         invalid},
        {"no records", [](auto& m) { m.shards[2].records = 0; }, invalid},
        {"no bytes", [](auto& m) { m.shards[2].bytes = 0; }, invalid},
        {"two records over the byte limit", [](auto& m) { m.shards[2].bytes = 21; }, invalid},
        {"too many records", [](auto& m) { m.shards[2].records = 3; }, invalid},
        {"unknown split", [](auto& m) { m.shards[2].split = "dev"; }, "training shard names an unknown split"},
        {"shard id", [](auto& m) { m.shards[2].shard_id = "shard_X"; },
         "training shard_id must contain a 64-character lowercase hexadecimal digest"},
        {"one record over the byte limit is fine, totals are not", [](auto& m) { m.shards[1].bytes = 500; },
         "training bundle aggregate summaries do not match its shards"},
        {"missing split summary", [](auto& m) { m.splits.erase("test"); },
         "training bundle split summaries do not match configuration"},
        {"extra split summary", [](auto& m) { m.splits["dev"] = {}; },
         "training bundle split summaries do not match configuration"},
        {"record limit", [](auto& m) { m.records = 250001; }, "training bundle exceeds its record or shard limit"},
        {"byte limit", [](auto& m) { m.bytes = 8590184593; }, "training bundle exceeds its record or shard limit"},
        {"schema", [](auto& m) { m.schema_version = 2; }, "unsupported training bundle manifest identity or schema"},
        {"bundle id", [](auto& m) { m.bundle_id = "bundle_" + std::string(64, 'B'); },
         "training bundle_id must contain a 64-character lowercase hexadecimal digest"},
        {"config", [](auto& m) { m.config.splits[0].weight += 1; }, "training export configuration is not canonical"},
    };
    for (const Case& c : cases) {
        // A fresh manifest for each case keeps one edit from hiding or causing the next error.
        auto m = manifest();
        c.edit(m);
        Status st = m.validate();
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().render(), c.message) << c.name;
    }
    // A single record may exceed the byte limit when the totals agree.
    auto source = manifest().source;
    auto config = manifest().config;
    // 500 bytes against a limit of 20 is accepted because the shard holds one record, which cannot
    // be split further.
    EXPECT_TRUE(TrainingBundleManifest::create(source, std::nullopt, config, {shard("val", 0, 1, 500)}).ok());
}

TEST(TrainingBundleManifest, ReadingRecomputesTheIdentity) {
    auto m = manifest();
    const std::string text = m.to_json().value();
    EXPECT_FALSE(text.ends_with("\n"));
    auto back = parse_training_bundle_manifest(text);
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(back->bundle_id, m.bundle_id);

    // Other whitespace, member order and a null view keep the identity.
    json::Value doc = json::parse(text).value();
    doc.as_object().set("view", json::Value());
    auto reordered = parse_training_bundle_manifest(json::to_compact(doc));
    ASSERT_TRUE(reordered.ok()) << reordered.error().render();
    EXPECT_EQ(reordered->bundle_id, m.bundle_id);

    struct Case {
        std::string text;
        std::string message;
    };
    std::string bytes_changed = text;
    // Only the bundle total is 45; shards hold 20, 5 and 20 and the train summary 25, so the
    // search cannot hit another count.
    bytes_changed.replace(bytes_changed.find("\"bytes\": 45"), 11, "\"bytes\": 46");
    std::string schema = text;
    // 256 is one past the largest u8, so the failure comes from decoding the field, before any
    // comparison with the supported version.
    schema.replace(schema.find("\"schema_version\": 1"), 19, "\"schema_version\": 256");
    std::string duplicate = text;
    duplicate.replace(duplicate.find("\"seed\": \"s\""), 11, "\"seed\": \"s\", \"seed\": \"s\"");
    const Case cases[] = {
        {"\xff", "training bundle manifest is not valid UTF-8: invalid utf-8 sequence from index 0"},
        {bytes_changed, "training bundle aggregate summaries do not match its shards"},
        {schema, "invalid training bundle manifest: invalid value: integer `256`, expected u8"},
        {duplicate, "invalid training bundle manifest: invalid JSON: duplicate JSON object member \"seed\""},
    };
    for (const Case& c : cases) {
        auto read = parse_training_bundle_manifest(c.text);
        ASSERT_FALSE(read.ok()) << c.message;
        EXPECT_TRUE(read.error().render().starts_with(c.message)) << read.error().render();
    }
    // A shard's bytes changed consistently with every summary: only the identity tells.
    auto edited = m;
    // Shard 20 to 19, split 25 to 24 and bundle 45 to 44 keep every sum in agreement, while
    // bundle_id still belongs to the old numbers.
    edited.shards[0].bytes -= 1;
    edited.splits["train"].bytes -= 1;
    edited.bytes -= 1;
    auto refused = parse_training_bundle_manifest(edited.to_json().value());
    EXPECT_EQ(refused.error().render(), "training bundle identity does not match its manifest");
}

}  // namespace
}  // namespace vostrel_core::training
