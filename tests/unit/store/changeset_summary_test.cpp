/*
 * Checks how ChangesetSummary::derive turns two inventories into counts of added, removed,
 * replaced and moved entries. Small in-memory inventories stand in for the real type, since derive
 * needs just four accessors. Paths found on both sides are compared first, and what is left over
 * is paired by hash and size into moves. The coverage strings decide which lists are read: files
 * if both sides are all_files_v2, otherwise records and unsupported paths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/inventory.hpp"
#include "store/changeset_summary.hpp"

namespace vostrel_core::store {

namespace {

// The path is the key; hash and size together tell whether two entries hold the same content.
struct Entry {
    std::string relative_path;
    std::string content_hash;
    std::uint64_t size = 0;
};

// The members derive reads of an inventory.
struct FakeInventory {
    // The tests fill this type by position, so the member order must stay coverage, files,
    // records, unsupported.
    std::string coverage_ = "all_files_v2";
    std::vector<Entry> files_;
    std::vector<Entry> records_;
    std::vector<std::string> unsupported_;

    const std::string& coverage() const { return coverage_; }
    const std::vector<Entry>& files() const { return files_; }
    const std::vector<Entry>& records() const { return records_; }
    const std::vector<std::string>& unsupported_paths() const { return unsupported_; }
};

FakeInventory all_files(std::vector<Entry> files) { return {"all_files_v2", std::move(files), {}, {}}; }
// Leaves files empty, so the counts can come from the records and unsupported paths alone.
FakeInventory media(std::vector<Entry> records, std::vector<std::string> unsupported) {
    return {"supported_media_v1", {}, std::move(records), std::move(unsupported)};
}

}  // namespace

TEST(ChangesetSummaryDerive, CountsOfTwoInventories) {
    struct Case {
        const char* name;
        FakeInventory base, candidate;
        ChangesetSummary expected;  // added, removed, replaced, moved
    };
    // Moves are counted per copy: two base files with h1/5 against one new path with h1/5 give one
    // move and one removal. A path present on both sides is used up by its own comparison, so its
    // old content turning up at a new path counts as an addition. Unsupported paths act as a set:
    // x.txt listed twice and then gone is one removal.
    const std::vector<Case> cases = {
        {"equal entries",
         all_files({{"train/cat/a.jpg", "h1", 5}}),
         all_files({{"train/cat/a.jpg", "h1", 5}}),
         {0, 0, 0, 0}},
        {"renamed to another label",
         all_files({{"train/cat/a.jpg", "h1", 5}}),
         all_files({{"train/dog/a.jpg", "h1", 5}}),
         {0, 0, 0, 1}},
        {"two copies, one moved",
         all_files({{"train/cat/a.jpg", "h1", 5}, {"train/cat/b.jpg", "h1", 5}}),
         all_files({{"val/cat/c.jpg", "h1", 5}}),
         {0, 1, 0, 1}},
        {"a path on both sides never moves",
         all_files({{"train/cat/a.jpg", "h1", 5}}),
         all_files({{"train/cat/a.jpg", "h2", 5}, {"train/cat/c.jpg", "h1", 5}}),
         {1, 0, 1, 0}},
        {"same hash, other size: no move", all_files({{"a", "h1", 5}}), all_files({{"b", "h1", 6}}), {1, 1, 0, 0}},
        {"size change alone replaces", all_files({{"a", "h1", 5}}), all_files({{"a", "h1", 6}}), {0, 0, 1, 0}},
        {"hash that is a prefix of another",
         all_files({{"a", "h1", 5}, {"b", "h12", 5}}),
         all_files({{"c", "h12", 5}, {"d", "h1", 5}}),
         {0, 0, 0, 2}},
        {"empty base", all_files({}), all_files({{"a", "h1", 1}, {"b", "h2", 1}, {"c", "h3", 1}}), {3, 0, 0, 0}},
        {"list order does not matter",
         all_files({{"b", "h2", 1}, {"a", "h1", 1}}),
         all_files({{"a", "h1", 1}, {"c", "h2", 1}}),
         {0, 0, 0, 1}},
        {"one more unsupported path",
         media({{"a", "h1", 1}}, {"notes.txt"}),
         media({{"a", "h1", 1}}, {"notes.txt", "extra.txt"}),
         {1, 0, 0, 0}},
        {"unsupported path gone, duplicates collapse",
         media({}, {"x.txt", "x.txt", "y.txt"}),
         media({}, {"y.txt"}),
         {0, 1, 0, 0}},
        {"media records moved and removed",
         media({{"train/a/1.png", "p", 3}, {"train/a/2.png", "q", 3}}, {}),
         media({{"val/a/1.png", "p", 3}}, {}),
         {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        // Names the table row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChangesetSummary::derive(c.base, c.candidate), c.expected);
    }
}

TEST(ChangesetSummaryDerive, MixedCoverageComparesMediaRecordsNotFiles) {
    // The files lists differ completely; only the records and unsupported
    // paths count once either side is not an all-files inventory.
    FakeInventory base{"all_files_v2", {{"a", "h1", 1}, {"z", "hz", 1}}, {{"train/c/a.png", "p", 2}}, {"n.txt"}};
    // The record at train/c/a.png changes hash, which is one replacement, and m.txt is new, which
    // is one addition. Reading the files lists instead would give two removals.
    FakeInventory candidate{"supported_media_v1", {}, {{"train/c/a.png", "p2", 2}}, {"n.txt", "m.txt"}};
    EXPECT_EQ(ChangesetSummary::derive(base, candidate), (ChangesetSummary{1, 0, 1, 0}));
    // Swapping the sides turns the addition into a removal, while a replacement stays a
    // replacement.
    EXPECT_EQ(ChangesetSummary::derive(candidate, base), (ChangesetSummary{0, 1, 1, 0}));

    // With both all-files, unsupported paths and records are not looked at.
    FakeInventory b2{"all_files_v2", {{"a", "h1", 1}}, {{"r", "x", 1}}, {"u1"}};
    // The record hashes x and y and the paths u1 and u2 differ, so a nonzero count here would mean
    // that one of those lists had been read.
    FakeInventory c2{"all_files_v2", {{"a", "h1", 1}}, {{"r", "y", 1}}, {"u2"}};
    EXPECT_EQ(ChangesetSummary::derive(b2, c2), (ChangesetSummary{0, 0, 0, 0}));
}

TEST(ChangesetSummaryDerive, AcceptsTheMediaInventory) {
    // The cast picks the form of derive that takes the real inventory type, so a mismatch between
    // derive and DatasetInventory stops the build. The runtime check only gives the test something
    // to assert.
    auto derive =
        static_cast<ChangesetSummary (*)(const snapshot::DatasetInventory&, const snapshot::DatasetInventory&)>(
            &ChangesetSummary::derive);
    EXPECT_NE(derive, nullptr);
}

}  // namespace vostrel_core::store
