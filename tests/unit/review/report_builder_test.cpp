/*
 * Checks the report built from two inventories: its matches, findings, policy status, distribution
 * changes and metadata. Inventories are made in memory, with rec deriving split and label from a
 * path and inv sorting the records and assembling them. The tests then read the resulting JSON,
 * often through findings_of, which flattens each finding to one string so that order and content
 * are compared together. The last test sends a report through the reader and expects the same text
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <tuple>

#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

namespace vostrel_core::review {
namespace {

using snapshot::DatasetInventory;
using snapshot::InventoryFinding;
using snapshot::InventoryRecord;

InventoryRecord rec(const std::string& path, const std::string& content,
                    std::optional<std::string> phash = std::nullopt) {
    auto parsed = snapshot::parse_imagefolder_path(path).value();
    InventoryRecord r;
    r.content_hash = content + std::string(64 - content.size(), '0');
    r.label = parsed.label;
    r.logical_path = parsed.logical_path;
    r.relative_path = path;
    r.split = parsed.split;
    r.perceptual_hash = std::move(phash);
    r.size = 3;
    r.snapshot = std::make_shared<const std::string>("/root");
    return r;
}

DatasetInventory inv(std::vector<InventoryRecord> records, std::vector<InventoryFinding> findings = {}) {
    // Counted before the records are moved into from_parts.
    auto n = records.size();
    // Sorting here lets the tests list records in any order.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    auto made = DatasetInventory::from_parts(std::make_shared<const std::string>("/root"), std::move(records),
                                             std::move(findings), {}, n);
    // ASSERT_TRUE can only be used in functions that return void, so this helper uses the
    // non-fatal check.
    EXPECT_TRUE(made.ok()) << made.error().render();
    return std::move(made).value();
}

// "CODE:severity:ids:evidence" per finding, in report order.
std::vector<std::string> findings_of(const json::Value& report) {
    std::vector<std::string> out;
    for (const auto& f : report.find("findings")->as_array()) {
        std::string ids;
        for (const auto& id : f.find("sample_ids")->as_array()) ids += (ids.empty() ? "" : ",") + id.as_string();
        out.push_back(f.find("code")->as_string() + ":" + f.find("severity")->as_string() + ":" + ids + ":" +
                      json::to_compact(*f.find("evidence")));
    }
    return out;
}

std::string status_of(const json::Value& report) { return report.find("policy")->find("status")->as_string(); }

// The reports here are built with threshold 6, which puts k3 within reach of this hash and kFar
// beyond it.
const std::string k0 = "0000000000000000";
const std::string k3 = "0000000000000007";    // 3 bits from k0
const std::string kFar = "00000000000003ff";  // 10 bits from k0

TEST(BuildReport, PerMatchAndUnmatchedFindings) {
    // Each file name says what happens to the sample. The files moved and relabel keep their
    // content under a new path and so match by content; near, far and nohash keep their path and
    // match by it; gone and new have no counterpart.
    auto base =
        inv({rec("train/cat/moved.jpg", "a"), rec("train/cat/relabel.jpg", "b"), rec("train/cat/near.jpg", "c", k0),
             rec("train/cat/far.jpg", "d", k0), rec("train/cat/nohash.jpg", "e"), rec("test/cat/gone.jpg", "f")});
    auto cand = inv({rec("val/cat/moved.jpg", "a"), rec("train/dog/relabel.jpg", "b"),
                     rec("train/cat/near.jpg", "c1", k3), rec("train/cat/far.jpg", "d1", kFar),
                     rec("train/cat/nohash.jpg", "e1", k0), rec("test/cat/new.jpg", "9")});
    json::Value report = build_report(base, cand, 6).value();
    std::vector<std::string> per_sample;
    // The moved and relabelled samples also shift the label and split shares, so distribution
    // findings are left out here.
    for (const auto& f : findings_of(report))
        if (f.find("DISTRIBUTION") == std::string::npos) per_sample.push_back(f);
    EXPECT_EQ(per_sample, (std::vector<std::string>{
                              "CONTENT_CHANGED:info:train/cat/far.jpg:{\"perceptual_distance\":10}",
                              "CONTENT_CHANGED:info:train/cat/nohash.jpg:{}",
                              "LABEL_CHANGED:info:train/cat/relabel.jpg,train/dog/relabel.jpg:{}",
                              "PROBABLE_REENCODE:info:train/cat/near.jpg:{\"perceptual_distance\":3}",
                              "SAMPLE_ADDED:info:test/cat/new.jpg:{}",
                              "SAMPLE_REMOVED:info:test/cat/gone.jpg:{}",
                              "SPLIT_CHANGED:info:train/cat/moved.jpg,val/cat/moved.jpg:{}",
                          }));
    const auto& matches = report.find("matches")->as_array();
    ASSERT_EQ(matches.size(), 5u);
    // Matches are ordered by baseline id. A path match stands even at 10 bits, beyond the
    // threshold: the distance only decides between PROBABLE_REENCODE and CONTENT_CHANGED. Changed
    // content makes the confidence probable.
    EXPECT_EQ(
        json::to_compact(matches[0]),
        R"({"baseline_id":"train/cat/far.jpg","candidate_id":"train/cat/far.jpg","confidence":"probable","distance":10,"method":"path"})");
    // Equal content gives distance 0 and exact confidence although neither record has a perceptual
    // hash.
    EXPECT_EQ(
        json::to_compact(matches[1]),
        R"({"baseline_id":"train/cat/moved.jpg","candidate_id":"val/cat/moved.jpg","confidence":"exact","distance":0,"method":"content"})");
    EXPECT_TRUE(matches[3].find("distance")->is_null());  // nohash: one side has no usable hash
}

TEST(BuildReport, PolicyStatus) {
    auto finding = [](std::string_view code, std::string_view severity) {
        return InventoryFinding::create(code, severity, "m", {"train/cat/a.jpg"}).value();
    };
    // Builds new records on each call, because inv takes them over.
    auto plain = [] { return std::vector<InventoryRecord>{rec("train/cat/a.jpg", "a"), rec("val/cat/b.jpg", "b")}; };
    struct Case {
        const char* name;
        DatasetInventory base, cand;
        // The expected code lists are written as compact JSON. One failure makes the status fail;
        // warnings alone make it warn.
        std::string status, failures, warnings;
    };
    // The two sides are not treated alike. A decode failure in the baseline fails the review,
    // while a duplicate group found only in the baseline changes nothing.
    const Case cases[] = {
        {"identical", inv(plain()), inv(plain()), "pass", "[]", "[]"},
        {"decode failure in the baseline only", inv(plain(), {finding("IMAGE_DECODE_FAILED", "error")}), inv(plain()),
         "fail", "[\"IMAGE_DECODE_FAILED\"]", "[]"},
        {"channels warning", inv(plain()), inv(plain(), {finding("UNEXPECTED_CHANNELS", "warning")}), "warn", "[]",
         "[\"UNEXPECTED_CHANNELS\"]"},
        {"duplicates in one split", inv(plain()),
         inv({rec("train/cat/a.jpg", "a"), rec("train/cat/c.jpg", "a"), rec("val/cat/b.jpg", "b")}), "warn", "[]",
         "[\"EXACT_DUPLICATE_GROUP\"]"},
        {"duplicates across splits", inv(plain()),
         inv({rec("train/cat/a.jpg", "a"), rec("val/cat/b.jpg", "a"), rec("val/cat/c.jpg", "a")}), "fail",
         "[\"CROSS_SPLIT_EXACT_LEAKAGE\"]", "[\"EXACT_DUPLICATE_GROUP\"]"},
        {"duplicates only in the baseline", inv({rec("train/cat/a.jpg", "a"), rec("val/cat/b.jpg", "a")}),
         inv({rec("train/cat/a.jpg", "a"), rec("val/cat/b.jpg", "b")}), "pass", "[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value report = build_report(c.base, c.cand, 6).value();
        const json::Value& policy = *report.find("policy");
        EXPECT_EQ(status_of(report), c.status);
        EXPECT_EQ(json::to_compact(*policy.find("failures")), c.failures);
        EXPECT_EQ(json::to_compact(*policy.find("warnings")), c.warnings);
        // The effective policy has ten entries in each case, whatever findings the report holds.
        EXPECT_EQ(policy.find("effective_policy")->as_object().size(), 10u);
    }
    auto leak = build_report(inv(plain()), inv({rec("train/cat/a.jpg", "a"), rec("val/cat/b.jpg", "a")}), 6).value();
    auto all = findings_of(leak);
    const std::string evidence = R"({"content_hash":"a)" + std::string(63, '0') + R"(","group_size":2})";
    // One duplicate group that spans two splits gives both a leakage and a duplicate finding. The
    // third finding is the path match of val/cat/b.jpg, whose content changed. They come out in
    // code order, so the info finding stands before the error.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "CONTENT_CHANGED:info:val/cat/b.jpg:{}");
    EXPECT_EQ(all[1], "CROSS_SPLIT_EXACT_LEAKAGE:error:train/cat/a.jpg,val/cat/b.jpg:" + evidence);
    EXPECT_EQ(all[2], "EXACT_DUPLICATE_GROUP:warning:train/cat/a.jpg,val/cat/b.jpg:" + evidence);
}

TEST(DistributionDeltas, BucketsAndThresholds) {
    // Label cat: 5 of 10 -> 4 of 10 stays below 0.1 in binary floating point; dog 1 of 10 -> 0 is exactly 0.1.
    std::vector<InventoryRecord> base, cand;
    for (int i = 0; i < 10; ++i) {
        // The baseline has 5 cat, 1 dog and 4 owl; the candidate has 4 cat, 5 owl and 1 emu. Owl
        // moves from 0.4 to 0.5, which, like cat, falls just short of 0.1 in binary.
        std::string label = i < 5 ? "cat" : i == 5 ? "dog" : "owl";
        base.push_back(rec("train/" + label + "/" + std::to_string(i) + ".jpg", "a" + std::to_string(i)));
        std::string label2 = i < 4 ? "cat" : i < 6 ? "owl" : i == 6 ? "emu" : "owl";
        // The file name gets a "c" and the content a "b", so no path or content is shared with the
        // baseline.
        cand.push_back(rec("train/" + label2 + "/c" + std::to_string(i) + ".jpg", "b" + std::to_string(i)));
    }
    cand[0].width = 640;
    // A height of zero still counts in the lowest height bucket but allows no aspect ratio, so
    // this record is one of the nine under aspect_ratio/unknown.
    cand[0].height = 0;
    cand[1].width = 1000;
    cand[1].height = 800;
    auto rows = distribution_deltas(base, cand);
    std::map<std::string, review::DistributionDelta> by;
    for (const auto& r : rows) by[r.dimension + "/" + r.key] = r;
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.dimension + "/" + r.key);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.dimension, a.key) < std::tie(b.dimension, b.key);
    }));
    // The change is relative to the old share, here about -20 percent. The expected value repeats
    // the arithmetic because the comparison is exact.
    EXPECT_EQ(by["label/cat"].percentage_delta, (0.4 - 0.5) / 0.5 * 100.0);
    EXPECT_EQ(by["label/emu"].before_count, 0);
    EXPECT_EQ(by["label/emu"].before_proportion, 0.0);
    // With an old share of zero there is nothing to divide by, so the percentage is absent, unlike
    // the 0.0 for the unchanged train split below.
    EXPECT_FALSE(by["label/emu"].percentage_delta);
    EXPECT_EQ(by["label/dog"].after_proportion, 0.0);
    EXPECT_EQ(by["height/<256"].after_count, 1);
    EXPECT_EQ(by["width/512-1023"].after_count, 2);
    EXPECT_EQ(by["width/>=1024"].after_count, 0);
    // This is the 1000 by 800 record: a ratio of 1.25 still counts as square.
    EXPECT_EQ(by["aspect_ratio/square"].after_count, 1);
    EXPECT_EQ(by["aspect_ratio/unknown"].after_count, 9);
    EXPECT_EQ(by["channels/unknown"].before_count, 10);
    EXPECT_EQ(by["format/unknown"].after_proportion, 1.0);
    EXPECT_EQ(by["split/train"].percentage_delta, 0.0);

    json::Value report = build_report(inv(base), inv(cand), 6).value();
    // Nothing matches: every sample is added or removed; the rest are distribution findings.
    std::vector<std::string> messages;
    // Only distribution findings name no samples, so an empty id list picks them out.
    for (const auto& f : report.find("findings")->as_array())
        if (f.find("sample_ids")->as_array().empty()) messages.push_back(f.find("message")->as_string());
    // Square rises from 0 to 0.1 and is reported, but aspect_ratio/unknown falls from 1.0 to 0.9,
    // a difference just under 0.1 in binary, and is not. Width unknown falls by 0.2. Keys sort by
    // byte, so "512-1023" comes before "<256".
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "label distribution changed for dog",
                            "label distribution changed for emu",
                            "aspect_ratio distribution changed for square",
                            "height distribution changed for 512-1023",
                            "height distribution changed for <256",
                            "height distribution changed for unknown",
                            "width distribution changed for 512-1023",
                            "width distribution changed for unknown",
                        }));
    EXPECT_EQ(
        findings_of(report).front(),
        R"(LABEL_DISTRIBUTION_CHANGED:warning::{"after_proportion":0.0,"before_proportion":0.1,"dimension":"label","key":"dog"})");
}

TEST(FindingSortKey, ListsCompareElementwise) {
    // The keys borrow from their findings, which must outlive them.
    std::deque<json::Value> findings;
    // A deque keeps references to its elements valid as more are added; a vector would move them
    // and leave earlier keys dangling.
    auto key = [&](std::vector<std::string> ids) {
        return finding_sort_key(findings.emplace_back(finding("C", "info", "m", std::move(ids), {})));
    };
    EXPECT_LT(key({}), key({"a.jpg"}));
    EXPECT_LT(key({"a.jpg"}), key({"a.jpg", "b.jpg"}));
    // The ids are sorted before they are compared, so b, a is read as a, b and comes before b
    // alone.
    EXPECT_LT(key({"b.jpg", "a.jpg"}), key({"b.jpg"}));
    // Repeated ids are dropped as well.
    EXPECT_EQ(key({"b", "a", "b"}).sample_ids, (std::vector<std::string_view>{"a", "b"}));
    // Values of the wrong type do not fail the key: a numeric code reads as empty, and an id that
    // is not a string is skipped.
    json::Object odd;
    odd.push_back("code", 1);
    odd.push_back("sample_ids", json::Array{"x", 2});
    const json::Value odd_finding(std::move(odd));
    auto k = finding_sort_key(odd_finding);
    EXPECT_EQ(k.code, "");
    EXPECT_EQ(k.sample_ids, (std::vector<std::string_view>{"x"}));
}

TEST(BuildReport, RoundTripsThroughTheReader) {
    auto base = inv({rec("train/cat/a.jpg", "a", k0), rec("train/cat/b.jpg", "b"), rec("val/dog/c.jpg", "c", kFar)});
    // Shares its content with val/dog/c.jpg, so the two match across different splits and file
    // names.
    auto d = rec("test/dog/d.jpg", "c", k0);
    d.channels = 4;
    d.width = 70000;
    d.height = 1;
    d.media_format = "PNG";
    // This is -(2^100), far beyond 64 bits, so the time survives only if no step narrows it.
    d.mtime_ns = -(static_cast<__int128>(1) << 100);
    auto cand = inv({rec("train/cat/a.jpg", "a1", k3), rec("val/cat/b.jpg", "b"), d},
                    {InventoryFinding::create("UNEXPECTED_CHANNELS", "warning", "w", {"val/cat/b.jpg"}).value()});
    json::Value value = build_report(base, cand, 6).value();
    std::string text = review::to_report_text(value);
    auto parsed = review::ReviewReport::from_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().render();
    // Equal text shows that the reader loses nothing the writer puts out, including the very large
    // time above.
    EXPECT_EQ(review::to_report_text(*parsed), text);
    ASSERT_EQ(parsed->samples.size(), 6u);
    const auto& samples = value.find("samples")->as_array();
    // Samples of both inventories form one list sorted by path, so the first one comes from the
    // candidate.
    EXPECT_EQ(json::to_compact(samples[0]), json::to_compact(cand.records()[0].to_value()));  // test/dog/d.jpg
    EXPECT_EQ(parsed->policy.status, review::ReviewStatus::Warn);
    EXPECT_EQ(parsed->metadata_string("review_engine"), std::string(kReviewEngine));
    // The report names its baseline by content id; the quotes are there because to_compact writes
    // the string as JSON.
    EXPECT_EQ(json::to_compact(*value.find("metadata")->find("baseline_inventory_id")),
              "\"" + base.content_id().value() + "\"");
}

}  // namespace
}  // namespace vostrel_core::review
