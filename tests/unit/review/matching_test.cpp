/*
 * Checks how the samples of two datasets are paired, by path, then by content, then by perceptual
 * hash, and how a review is requested. The matching tests turn an outcome into one string with
 * summary, and brute_force writes the same format, so the indexed search can be compared with a
 * plain scan of all pairs. The later tests cover the parsing of dataset references and the checks
 * made by review creation, which works on files in a temporary directory.
 */
#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::review {
namespace {

// Owns the strings behind the match records, whose hash is only a string_view.
struct Owned {
    std::string path, content;
    std::optional<std::string> phash;
};

// The returned records borrow from the argument, so it must outlive them, and they must be built
// again after it changes.
std::vector<MatchRecord> view(const std::vector<Owned>& owned) {
    std::vector<MatchRecord> out;
    for (const auto& o : owned)
        out.push_back(
            MatchRecord{o.path, o.content, o.phash ? std::optional<std::string_view>(*o.phash) : std::nullopt});
    return out;
}

// Gives the error text in place of the matches on failure. A match without a distance ends in
// "/-", which keeps it apart from distance 0.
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
    // Length is not the limit, the value is: twenty digits with leading zeros still fit in 64
    // bits. A plus sign is allowed, but a minus sign or a sign without digits is not.
    EXPECT_EQ(usable_phash("0000ffffffffffffffff"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "x1", "1ffffffffffffffff"}) EXPECT_FALSE(usable_phash(bad)) << bad;
    EXPECT_FALSE(usable_phash(std::nullopt));
}

TEST(MatchSamples, PassesInOrder) {
    // The baselines dup1 and dup2 share content H3 with a single candidate, so only the first gets
    // it. The hashes of moved and moved2 are 4 bits apart, yet a content match reports distance 0.
    // The matches come out by baseline path, not in input order.
    std::vector<Owned> b = {{"a", "H1", "0"},     {"moved", "H2", "f0"},
                            {"dup1", "H3", "ff"}, {"dup2", "H3", std::nullopt},
                            {"near", "H4", "0f"}, {"gone", "H5", std::nullopt}};
    std::vector<Owned> c = {{"a", "X", "3"},
                            {"moved2", "H2", "0"},
                            {"dupc", "H3", "1"},
                            {"near2", "H9", "1f"},
                            {"new", "H6", std::nullopt}};
    // Path (distance 2), content (distance 0), then dup2 has no hash, near by phash (distance 1).
    EXPECT_EQ(summary(b, c, 6), "a>a:path/2 dup1>dupc:content/0 moved>moved2:content/0 near>near2:perceptual/1 ");
    auto vb = view(b), vc = view(c);
    auto outcome = match_samples(vb, vc, 6).value();
    // The flags follow the input order: dup2 at index 3 and gone at index 5 stay unmatched.
    EXPECT_EQ(outcome.baseline_matched, (std::vector<bool>{true, true, true, false, true, false}));
    EXPECT_EQ(outcome.candidate_matched, (std::vector<bool>{true, true, true, true, false}));
}

TEST(MatchSamples, GreedyLowestDistanceThenPath) {
    // Two candidates share one hash: the lower path wins; the closer baseline wins over the farther one.
    std::vector<Owned> b = {{"b1", "x1", "3"}, {"b0", "x2", "1"}};
    std::vector<Owned> c = {{"cz", "y1", "0"}, {"ca", "y2", "0"}};
    // Against hash 0, b0 (1) is 1 bit away and b1 (3) is 2 bits away. So b0 is accepted first and
    // takes ca, which leaves cz for b1. Threshold 1 then drops b1, and threshold 0 drops both.
    EXPECT_EQ(summary(b, c, 6), "b0>ca:perceptual/1 b1>cz:perceptual/2 ");
    EXPECT_EQ(summary(b, c, 1), "b0>ca:perceptual/1 ");
    EXPECT_EQ(summary(b, c, 0), "");
}

TEST(MatchSamples, PairCap) {
    std::vector<Owned> b, c;
    // Every baseline hash is 64 bits from every candidate hash, so threshold 64 admits all 1000 x
    // 1000 pairs, exactly the cap, which is still allowed.
    for (int i = 0; i < 1000; ++i) b.push_back({"b" + std::to_string(i), "hb" + std::to_string(i), "0"});
    for (int i = 0; i < 1000; ++i) c.push_back({"c" + std::to_string(i), "hc" + std::to_string(i), "ffffffffffffffff"});
    auto vb = view(b), vc = view(c);
    auto ok = match_samples(vb, vc, 64);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->matches.size(), 1000u);
    // One more candidate adds 1000 pairs. The result is an error, not a shortened list of matches.
    c.push_back({"extra", "hx", "1"});
    // The old view has neither the new element nor, if the vector reallocated, valid pointers.
    vc = view(c);
    EXPECT_EQ(match_samples(vb, vc, 64).error().render(),
              "perceptual matching exceeds 1000000 candidate pairs; lower the pHash threshold");
}

// The digits argument is a minimum width, so 1 gives the shortest form and 16 the padded one. The
// buffer holds 16 digits and the terminator.
std::string hex(std::uint64_t v, int digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// Every pair within the threshold, sorted and accepted greedily, by comparing
// all pairs: what the indexed search must reproduce.
std::string brute_force(const std::vector<Owned>& b, const std::vector<Owned>& c, unsigned threshold) {
    struct P {
        unsigned d;
        std::size_t b, c;
    };
    std::vector<P> pairs;
    for (std::size_t i = 0; i < b.size(); ++i)
        for (std::size_t j = 0; j < c.size(); ++j) {
            auto x = usable_phash(b[i].phash), y = usable_phash(c[j].phash);
            if (!x || !y) continue;
            auto d = static_cast<unsigned>(std::popcount(*x ^ *y));
            if (d <= threshold) pairs.push_back({d, i, j});
        }
    // Ties in distance fall to the lower baseline path and then the lower candidate path, which
    // makes the greedy choice independent of input order.
    std::sort(pairs.begin(), pairs.end(), [&](const P& x, const P& y) {
        return std::tie(x.d, b[x.b].path, c[x.c].path) < std::tie(y.d, b[y.b].path, c[y.c].path);
    });
    std::vector<bool> fb(b.size()), fc(c.size());
    std::vector<std::pair<std::size_t, std::size_t>> accepted;
    for (const auto& p : pairs)
        if (!fb[p.b] && !fc[p.c]) fb[p.b] = fc[p.c] = true, accepted.push_back({p.b, p.c});
    // Pairs were accepted by distance; sorting them by path restores the order in which summary
    // lists them.
    std::sort(accepted.begin(), accepted.end(), [&](auto x, auto y) {
        return std::tie(b[x.first].path, c[x.second].path) < std::tie(b[y.first].path, c[y.second].path);
    });
    std::string s;
    for (auto [i, j] : accepted) {
        auto d = std::popcount(*usable_phash(b[i].phash) ^ *usable_phash(c[j].phash));
        s += b[i].path + ">" + c[j].path + ":perceptual/" + std::to_string(d) + " ";
    }
    return s;
}

TEST(MatchSamples, PerceptualPassAgreesWithAllPairs) {
    // Spread-out hashes, hashes confined to a few bits, and many repeats, at
    // thresholds that select every search plan from one block to a full scan.
    struct Shape {
        const char* name;
        std::uint64_t mask;
        // Zero means a fresh random hash on each draw; otherwise hashes are drawn from a pool of
        // this size, which produces many equal distances.
        unsigned distinct;
    };
    const Shape shapes[] = {{"spread", ~0ull, 0}, {"few bits", 0x8000'0000'0f00'00f1ull, 0}, {"repeats", ~0ull, 7}};
    // The fixed seed makes each run draw the same hashes, so a failure can be repeated.
    std::mt19937_64 rng(11);
    for (const Shape& shape : shapes)
        for (unsigned threshold : {0u, 1u, 3u, 6u, 10u, 20u, 40u, 64u}) {
            std::vector<std::uint64_t> pool;
            for (unsigned i = 0; i < shape.distinct; ++i) pool.push_back(rng() & shape.mask);
            auto next = [&] { return pool.empty() ? rng() & shape.mask : pool[rng() % pool.size()]; };
            std::vector<Owned> b, c;
            for (int i = 0; i < 300; ++i) {
                std::uint64_t h = next();
                // The random number makes path order differ from input order, and the index keeps
                // paths unique. Paths and contents differ between the sides, so only the
                // perceptual pass can match. Every 13th baseline has no hash.
                b.push_back({"b" + std::to_string(rng() % 1000) + "_" + std::to_string(i), "hb" + std::to_string(i),
                             i % 13 == 0 ? std::nullopt : std::optional<std::string>(hex(h, 16))});
                // Near copies of baseline hashes, up to just past the threshold.
                std::uint64_t near = h;
                // Flips at most threshold + 1 bits. The same bit may be drawn twice and cancel
                // out, so the real distance can be smaller.
                for (unsigned k = rng() % (threshold + 2); k > 0; --k) near ^= 1ull << (rng() % 64);
                // About three candidates in four are near copies, the rest unrelated draws. They
                // are written without padding, so hashes of different lengths are compared too.
                c.push_back({"c" + std::to_string(rng() % 1000) + "_" + std::to_string(i), "hc" + std::to_string(i),
                             hex(rng() % 4 ? near & shape.mask : next(), 1)});
            }
            EXPECT_EQ(summary(b, c, threshold), brute_force(b, c, threshold)) << shape.name << " " << threshold;
        }
}

TEST(DatasetReference, Parse) {
    using K = DatasetReference::Kind;
    // A known scheme ends at the first colon, so "path:x:y" names "x:y". Where the text before the
    // colon is empty or holds a slash or a space, the whole text is a path.
    const std::pair<const char*, DatasetReference> good[] = {
        {"path:x:y", {K::Path, "x:y"}}, {"inventory:i.json", {K::Inventory, "i.json"}},
        {"./x:y", {K::Path, "./x:y"}},  {"a b:c", {K::Path, "a b:c"}},
        {":x", {K::Path, ":x"}},        {"plain/dir", {K::Path, "plain/dir"}},
    };
    for (const auto& [text, want] : good) EXPECT_EQ(DatasetReference::parse(text).value(), want) << text;
    const std::string unsupported = "unsupported dataset reference; expected path:<directory> or inventory:<file>";
    // Text that looks like a scheme but is not a known one is refused, not taken as a path. This
    // covers drive letters and upper-case PATH; a directory named data:v2 has to be written as
    // path:data:v2.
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

    EXPECT_EQ(review({{"phash_threshold", "1"}}).error().render(),
              "review metadata key \"phash_threshold\" is reserved");
    // A repeated key gives the same message as a key the review reserves for itself.
    EXPECT_EQ(review({{"k", "1"}, {"k", "2"}}).error().render(), "review metadata key \"k\" is reserved");
    auto threads = review({}, 9);
    EXPECT_TRUE(threads.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(threads.error().render(), "threads must be between 1 and 8");
    EXPECT_EQ(review({}, 1, 65).error().render(), "phash threshold must be between 0 and 64");
    // The directory "none" was never created, yet the schema is what gets reported, so that check
    // comes before the directory is read.
    EXPECT_EQ(
        create_review_internal(ref, "path:" + (dir / "none").string(), dir / "r.json", 1, 6, {}, 3).error().render(),
        "unsupported inventory schema 3");
    EXPECT_EQ(create_review(ref, ref, "", 1, 6).error().render(), "cannot make an empty path absolute");
    // Here the output path is also the input inventory, which writing the report would overwrite.
    EXPECT_EQ(create_review(ref, ref, dir / "i.json", 1, 6).error().render(),
              "review output must not replace an input inventory");
}

}  // namespace
}  // namespace vostrel_core::review
