#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::review {
namespace {

struct Owned {
    std::string path, content;
    std::optional<std::string> phash;
};

std::vector<MatchRecord> view(const std::vector<Owned>& owned) {
    std::vector<MatchRecord> out;
    for (const auto& o : owned)
        out.push_back(MatchRecord{o.path, o.content, o.phash ? std::optional<std::string_view>(*o.phash) : std::nullopt});
    return out;
}

std::string summary(const std::vector<Owned>& b, const std::vector<Owned>& c, unsigned threshold) {
    auto vb = view(b), vc = view(c);
    auto outcome = match_samples(vb, vc, threshold);
    if (!outcome.ok()) return outcome.error().render();
    std::string s;
    for (const auto& m : outcome->matches) {
        s += b[m.baseline].path + ">" + c[m.candidate].path + ":" + std::string(method_text(m.method));
        s += m.distance ? "/" + std::to_string(*m.distance) : "/-";
        s += " ";
    }
    return s;
}

TEST(UsablePhash, Forms) {
    EXPECT_EQ(usable_phash("00000000000000ff"), 255u);
    EXPECT_EQ(usable_phash("+FF"), 255u);
    EXPECT_EQ(usable_phash("0000ffffffffffffffff"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "x1", "1ffffffffffffffff"}) EXPECT_FALSE(usable_phash(bad)) << bad;
    EXPECT_FALSE(usable_phash(std::nullopt));
}

TEST(MatchSamples, PassesInOrder) {
    std::vector<Owned> b = {{"a", "H1", "0"}, {"moved", "H2", "f0"}, {"dup1", "H3", "ff"}, {"dup2", "H3", std::nullopt},
                            {"near", "H4", "0f"}, {"gone", "H5", std::nullopt}};
    std::vector<Owned> c = {{"a", "X", "3"}, {"moved2", "H2", "0"}, {"dupc", "H3", "1"}, {"near2", "H9", "1f"},
                            {"new", "H6", std::nullopt}};
    // Path (distance 2), content (distance 0), then dup2 has no hash, near by phash (distance 1).
    EXPECT_EQ(summary(b, c, 6), "a>a:path/2 dup1>dupc:content/0 moved>moved2:content/0 near>near2:perceptual/1 ");
    auto vb = view(b), vc = view(c);
    auto outcome = match_samples(vb, vc, 6).value();
    EXPECT_EQ(outcome.baseline_matched, (std::vector<bool>{true, true, true, false, true, false}));
    EXPECT_EQ(outcome.candidate_matched, (std::vector<bool>{true, true, true, true, false}));
}

TEST(MatchSamples, GreedyLowestDistanceThenPath) {
    // Two candidates share one hash: the lower path wins; the closer baseline wins over the farther one.
    std::vector<Owned> b = {{"b1", "x1", "3"}, {"b0", "x2", "1"}};
    std::vector<Owned> c = {{"cz", "y1", "0"}, {"ca", "y2", "0"}};
    EXPECT_EQ(summary(b, c, 6), "b0>ca:perceptual/1 b1>cz:perceptual/2 ");
    EXPECT_EQ(summary(b, c, 1), "b0>ca:perceptual/1 ");
    EXPECT_EQ(summary(b, c, 0), "");
}

TEST(MatchSamples, PairCap) {
    std::vector<Owned> b, c;
    for (int i = 0; i < 1000; ++i) b.push_back({"b" + std::to_string(i), "hb" + std::to_string(i), "0"});
    for (int i = 0; i < 1000; ++i) c.push_back({"c" + std::to_string(i), "hc" + std::to_string(i), "ffffffffffffffff"});
    auto vb = view(b), vc = view(c);
    auto ok = match_samples(vb, vc, 64);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->matches.size(), 1000u);
    c.push_back({"extra", "hx", "1"});
    vc = view(c);
    EXPECT_EQ(match_samples(vb, vc, 64).error().render(),
              "perceptual matching exceeds 1000000 candidate pairs; lower the pHash threshold");
}

TEST(DatasetReference, Parse) {
    using K = DatasetReference::Kind;
    const std::pair<const char*, DatasetReference> good[] = {
        {"path:x:y", {K::Path, "x:y"}},       {"inventory:i.json", {K::Inventory, "i.json"}},
        {"./x:y", {K::Path, "./x:y"}},        {"a b:c", {K::Path, "a b:c"}},
        {":x", {K::Path, ":x"}},              {"plain/dir", {K::Path, "plain/dir"}},
    };
    for (const auto& [text, want] : good) EXPECT_EQ(DatasetReference::parse(text).value(), want) << text;
    const std::string unsupported = "unsupported dataset reference; expected path:<directory> or inventory:<file>";
    const std::pair<const char*, std::string> bad[] = {
        {"", "dataset reference must not be empty"},
        {"path:", "path dataset reference must include a path"},
        {"inventory:", "inventory dataset reference must include a path"},
        {"s3://bucket/set", unsupported},
        {"C:\\data", unsupported},
        {"data:v2", unsupported},
        {"PATH:x", unsupported},
        {"git+ssh.v-1:x", unsupported},
    };
    for (const auto& [text, message] : bad) EXPECT_EQ(DatasetReference::parse(text).error().render(), message) << text;
}

TEST(CreateReview, ExtraMetadataAndOrderOfChecks) {
    testing::TempDir dir;
    auto empty = snapshot::DatasetInventory::from_parts(std::make_shared<const std::string>("/r"), {}, {}, {}, 0);
    testing::write_file(dir / "i.json", empty->to_json().value());
    const std::string ref = "inventory:" + (dir / "i.json").string();
    auto review = [&](const MetadataPairs& extra, std::size_t threads = 1, std::size_t threshold = 6) {
        return create_review_internal(ref, ref, dir / "r.json", threads, threshold, extra, 7);
    };
    // The inventory schema is never examined without a directory reference.
    auto made = review({{"workspace", "w1"}});
    ASSERT_TRUE(made.ok()) << made.error().render();
    auto parsed = review::load_report(dir / "r.json").value();
    EXPECT_EQ(parsed.metadata_string("workspace"), "w1");
    EXPECT_EQ(made->status, "pass");

    EXPECT_EQ(review({{"phash_threshold", "1"}}).error().render(), "review metadata key \"phash_threshold\" is reserved");
    EXPECT_EQ(review({{"k", "1"}, {"k", "2"}}).error().render(), "review metadata key \"k\" is reserved");
    auto threads = review({}, 9);
    EXPECT_TRUE(threads.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(threads.error().render(), "threads must be between 1 and 8");
    EXPECT_EQ(review({}, 1, 65).error().render(), "phash threshold must be between 0 and 64");
    EXPECT_EQ(create_review_internal(ref, "path:" + (dir / "none").string(), dir / "r.json", 1, 6, {}, 3)
                  .error()
                  .render(),
              "unsupported inventory schema 3");
    EXPECT_EQ(create_review(ref, ref, "", 1, 6).error().render(), "cannot make an empty path absolute");
    EXPECT_EQ(create_review(ref, ref, dir / "i.json", 1, 6).error().render(),
              "review output must not replace an input inventory");
}

}  // namespace
}  // namespace vostrel_core::review
