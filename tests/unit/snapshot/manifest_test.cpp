/*
 * Checks snapshot manifests, and the diffs taken between them, against fixed texts and identities.
 * The first half builds entries, gathers them into a manifest, writes it as JSON and reads it
 * back, then edits that JSON to see which check refuses it and with what message. The second half
 * feeds small manifests to the diff, flattens the resulting rows to short strings for comparison,
 * and cuts pages from the result. Fixtures are built through the fallible factories themselves, so
 * they obey the same path, digest and ordering rules that the tests probe.
 */
#include "snapshot/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

#include <tuple>

#include "platform/json/int128.hpp"
#include "snapshot/manifest_diff.hpp"

namespace vostrel_core::snapshot {
namespace {

// Digests and identities below come from the blake3 Python package.
const std::string kHello = "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f";
const std::string kEmpty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// The text after << is evaluated only when the check fails, so error() is not asked of a good
// result. EXPECT is needed here because a failing ASSERT returns void, which a function with a
// result cannot do.
ManifestEntry entry(std::string path, std::uint64_t size, std::string hash) {
    auto e = ManifestEntry::create(std::move(path), size, std::move(hash));
    EXPECT_TRUE(e.ok()) << e.error().render();
    return std::move(e).value();
}

SnapshotManifest make(std::vector<ManifestEntry> entries) {
    auto m = SnapshotManifest::create(std::move(entries));
    EXPECT_TRUE(m.ok()) << m.error().render();
    return std::move(m).value();
}

TEST(ManifestPath, CanonicalFormAndLength) {
    const std::string canonical = "manifest path must be canonical and relative";
    // The last path is 5004 bytes long and also holds a "." segment. It must draw the canonical
    // message, so the form has to be checked ahead of the length. A byte that is not UTF-8 falls
    // under the same message.
    for (std::string bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "a\\b",
                                                    "\xff/x", std::string(5000, 'a') + "/./b"}) {
        auto s = validate_manifest_path(bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_EQ(s.error().render(), canonical) << bad;
    }
    for (std::string good : {"a", "a b/c d", "é/ü.txt", ".hidden", ".../x"})
        EXPECT_TRUE(validate_manifest_path(good).ok());
    // 2047 + 1 + 2048 = 4096 bytes, the longest path accepted; the extra "c" below makes 4097.
    std::string at_limit = std::string(2047, 'a') + "/" + std::string(2048, 'b');
    EXPECT_TRUE(validate_manifest_path(at_limit).ok());
    EXPECT_EQ(validate_manifest_path(at_limit + "c").error().render(), "manifest path exceeds 4096 UTF-8 bytes");
}

TEST(ManifestEntry, RefusesNonCanonicalDigests) {
    // One digest is a character short, one a character long, and one has the right length but an
    // uppercase letter, which is refused rather than folded to lowercase.
    for (std::string bad :
         std::vector<std::string>{std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a')}) {
        auto e = ManifestEntry::create("a", 1, bad);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().render(), "manifest content_hash must be 64 lowercase hex characters");
    }
}

TEST(SnapshotManifest, IdentityMatchesIndependentEncoding) {
    // An empty manifest has an identity too. Both literals pin the hashed encoding, so a change to
    // it breaks them even if writing and reading still agree.
    EXPECT_EQ(make({}).snapshot_id(), "snap_10acf7238ae8cd536b12087f03c499564fed868edef546779f9720eafdc2ec9b");
    // Given out of order: create sorts by path bytes before hashing.
    SnapshotManifest m = make({entry("é.txt", 0, kEmpty), entry("a/b.txt", 5, kHello)});
    // In UTF-8 "é" starts with 0xC3, above "a" at 0x61, so a/b.txt is hashed first.
    EXPECT_EQ(m.snapshot_id(), "snap_7bce8fcd70ff680b466eb485ab1e46356ddbe1e011e4f5f8fce6fb79f97f3910");
    EXPECT_EQ(m.summary().total_files, 2u);
    EXPECT_EQ(m.summary().total_bytes, 5u);
}

TEST(SnapshotManifest, SortsByBytesAndRefusesRepeats) {
    // The bytes "-", "." and "/" are 0x2d, 0x2e and 0x2f. Comparing whole path components instead
    // would put a/b first, because "a" is a prefix of the other two names.
    SnapshotManifest m = make({entry("a/b", 1, kHello), entry("a.b", 1, kHello), entry("a-b", 1, kHello)});
    ASSERT_EQ(m.entries().size(), 3u);
    EXPECT_EQ(m.entries()[0].path(), "a-b");
    EXPECT_EQ(m.entries()[1].path(), "a.b");
    EXPECT_EQ(m.entries()[2].path(), "a/b");
    // Size and digest differ here; the equal path alone makes the repeat.
    auto dup = SnapshotManifest::create({entry("x", 1, kHello), entry("x", 2, kEmpty)});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().render(), "manifest entry paths must be unique");
    // All 250001 entries share one path and so break the uniqueness rule as well. The count
    // message must win.
    std::vector<ManifestEntry> many(kMaxManifestEntries + 1, entry("x", 1, kHello));
    EXPECT_EQ(SnapshotManifest::create(std::move(many)).error().render(), "manifest exceeds 250000 entries");
}

TEST(SnapshotManifest, PrettyDocumentBytes) {
    // Pins the whole layout: two-space indent, members in alphabetical order, an empty array on
    // one line and no final newline.
    EXPECT_EQ(*make({}).to_json(),
              "{\n  \"entries\": [],\n  \"schema_version\": 1,\n  \"snapshot_id\": "
              "\"snap_10acf7238ae8cd536b12087f03c499564fed868edef546779f9720eafdc2ec9b\",\n"
              "  \"summary\": {\n    \"total_bytes\": 0,\n    \"total_files\": 0\n  }\n}");
    SnapshotManifest m = make({entry("a/\"q\".txt", 5, kHello)});
    std::string text = *m.to_json();
    EXPECT_NE(text.find("  \"entries\": [\n    {\n      \"content_hash\": \"" + kHello +
                        "\",\n      \"path\": \"a/\\\"q\\\".txt\",\n      \"size\": 5\n    }\n  ],"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::u128_text(~u128{0}), "340282366920938463463374607431768211455");
}

TEST(SnapshotManifest, ReadsBackAndRefusesTamperedDocuments) {
    // With sizes 5 and 0, the size and total that the edits below look for each occur once in the
    // text.
    SnapshotManifest m = make({entry("a", 5, kHello), entry("b", 0, kEmpty)});
    std::string text = *m.to_json();
    auto back = SnapshotManifest::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(*back->to_json(), text);

    // Starts from a fresh copy each time, so edits do not pile up, and changes the first match
    // only. If the text is absent, the check records it and replace then throws std::out_of_range,
    // since npos lies past the end.
    auto edit = [&](std::string from, std::string to) {
        std::string t = text;
        auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct Case {
        std::string doc;
        std::string message;
    };
    // Marks failures of the JSON reading itself. Cases without this prefix are read in full and
    // refused by a later check on the values.
    const std::string invalid = "invalid manifest JSON: ";
    // Schema 2 fits a u8 and reaches the version check, while 256 fails during reading. Columns
    // count from 1 and here name the last byte of the offending token: the digits of 256 fill
    // columns 21 to 23. Renaming path a to c breaks the order before b, and renaming it to b makes
    // a repeat. The out-of-range total is 2^128, one above the largest u128. The last case hands
    // the array to a member "y" so that the text stays well-formed JSON.
    std::vector<Case> cases = {
        {edit("\"total_files\": 2", "\"total_files\": 3"), "manifest summary does not match entries"},
        {edit("\"total_bytes\": 5", "\"total_bytes\": 6"), "manifest summary does not match entries"},
        {edit("\"snap_", "\"snap_0"), "snapshot_id does not match manifest entries"},
        {edit("\"schema_version\": 1", "\"schema_version\": 2"), "unsupported manifest schema 2"},
        {edit("\"schema_version\": 1", "\"schema_version\": 256"),
         invalid + "invalid value: integer `256`, expected u8 at line 14 column 23"},
        {edit("\"size\": 5", "\"size\": 5.0"),
         invalid + "invalid type: floating point `5.0`, expected u64 at line 6 column 17"},
        {edit("\"size\": 5", "\"size\": 5, \"x\": 1"),
         invalid + "unknown field `x`, expected one of `content_hash`, `path`, `size` at line 6 column 20"},
        {edit("\"schema_version\": 1", "\"schema_version\": 1, \"schema_version\": 1"),
         invalid + "duplicate field `schema_version` at line 14 column 39"},
        {edit("\"path\": \"a\"", "\"path\": \"c\""), "manifest entries must be sorted by unique path"},
        {edit("\"path\": \"a\"", "\"path\": \"b\""), "manifest entries must be sorted by unique path"},
        {edit("\"path\": \"a\"", "\"path\": \"./a\""), "manifest path must be canonical and relative"},
        {edit("\"total_bytes\": 5", "\"total_bytes\": 5.5"),
         invalid + "invalid type: floating point `5.5`, expected u128 at line 17 column 22"},
        {edit("\"total_bytes\": 5", "\"total_bytes\": -5"),
         invalid + "invalid value: integer `-5`, expected u128 at line 17 column 21"},
        {edit("\"total_bytes\": 5", "\"total_bytes\": 340282366920938463463374607431768211456"),
         invalid + "number out of range at line 17 column 58"},
        {edit("\"total_bytes\": 5", "\"total_bytes\": \"5\""),
         invalid + "invalid type: string \"5\", expected u128 at line 17 column 22"},
        {edit("\"entries\": [", "\"entries\": \"x\", \"y\": ["),
         invalid + "invalid type: string \"x\", expected a bounded manifest entry array at line 2 column 16"},
    };
    for (const auto& c : cases) {
        auto r = SnapshotManifest::from_json(c.doc);
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error().render(), c.message);
    }
    // The entry past the bound is read before it is refused.
    std::string too_many = "{\"entries\":[";
    // The <= yields 250001 entries of 40 bytes. With 12 opening bytes and 250000 commas they end
    // at column 10250052, and the error points one past that. The digest "h" is malformed and the
    // path repeats, yet the bound is what gets reported.
    for (std::size_t i = 0; i <= kMaxManifestEntries; ++i)
        too_many += (i ? "," : "") + std::string("{\"content_hash\":\"h\",\"path\":\"p\",\"size\":1}");
    EXPECT_EQ(SnapshotManifest::from_json(too_many + "], \"schema_version\":1}").error().render(),
              "invalid manifest JSON: manifest exceeds 250000 entries at line 1 column 10250053");
    // Reformatting and member order do not matter.
    std::string compact = "{\"summary\":{\"total_files\":0,\"total_bytes\":0},\"snapshot_id\":\"" +
                          make({}).snapshot_id() + "\",\"schema_version\":1,\"entries\":[]}";
    EXPECT_TRUE(SnapshotManifest::from_json(compact).ok());
    // 128-bit totals survive the round trip.
    std::vector<ManifestEntry> big;
    // Three sizes of 2^64 - 1 add up to 55340232221128654845, which no 64-bit total could hold.
    for (int i = 0; i < 3; ++i) big.push_back(entry("f" + std::to_string(i), ~std::uint64_t{0}, kHello));
    SnapshotManifest huge = make(std::move(big));
    EXPECT_EQ(*SnapshotManifest::from_json(*huge.to_json()), huge);
    EXPECT_EQ(json::u128_text(huge.summary().total_bytes), "55340232221128654845");
    // One byte over 128 MiB. Blank text is not valid JSON either, so the size has to be checked
    // before parsing.
    EXPECT_EQ(SnapshotManifest::from_json(std::string(kMaxManifestBytes + 1, ' ')).error().render(),
              "manifest is too large (max 134217728 bytes)");
}

TEST(LoadManifest, FilesLinksDirectoriesAndEncoding) {
    testing::TempDir tmp;
    std::string text = *make({entry("a", 5, kHello)}).to_json();
    testing::write_file(tmp / "m.json", text);
    std::filesystem::create_symlink(tmp / "m.json", tmp / "link.json");
    EXPECT_TRUE(snapshot::load_manifest(tmp / "link.json").ok());
    EXPECT_EQ(snapshot::load_manifest(tmp / "missing.json").error().render(),
              "cannot open manifest: No such file or directory (os error 2)");
    // Linux lets a directory be opened for reading and fails the read instead, so the test asks
    // only that a system error is carried, not for a fixed text.
    auto dir = snapshot::load_manifest(tmp.path());
    ASSERT_FALSE(dir.ok());
    EXPECT_TRUE(dir.error().has_os_error());
    // The brace at index 0 is valid and 0xff at index 1 is not; encoding is judged before JSON
    // syntax.
    testing::write_file(tmp / "bad.json", "{\xff}");
    EXPECT_EQ(snapshot::load_manifest(tmp / "bad.json").error().render(),
              "manifest must contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace vostrel_core::snapshot

namespace vostrel_core::snapshot {
namespace {

using snapshot::ManifestEntry;
using snapshot::SnapshotManifest;

// Well-formed digests of no particular content. The parentheses matter: with braces, std::string
// would take 64 and 'a' as a list of two characters.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

SnapshotManifest manifest_of(std::vector<std::tuple<std::string, std::uint64_t, std::string>> rows) {
    std::vector<ManifestEntry> entries;
    for (auto& [p, s, h] : rows) entries.push_back(ManifestEntry::create(p, s, h).value());
    return SnapshotManifest::create(std::move(entries)).value();
}

// Renders a row as kind:before>after with "-" for a missing side, so "added:->b" reads as added,
// no path before, b after.
std::vector<std::string> rows(const ManifestDiff& d) {
    std::vector<std::string> out;
    for (const auto& c : d.changes)
        out.push_back(c.kind + ":" + c.before_path.value_or("-") + ">" + c.after_path.value_or("-"));
    return out;
}

// Rows are expected grouped as modified, renamed, removed, then added. Unchanged files give no row
// and appear only in the count.
TEST(ManifestDiff, KindsOrderAndRenamePairing) {
    struct Case {
        const char* name;
        SnapshotManifest before, after;
        std::vector<std::string> expected;
        std::uint64_t unchanged;
    };
    std::vector<Case> cases;
    cases.push_back({"identical", manifest_of({{"a", 1, kA}}), manifest_of({{"a", 1, kA}}), {}, 1});
    cases.push_back(
        {"empty baseline", manifest_of({}), manifest_of({{"a", 1, kA}, {"b", 1, kB}}), {"added:->a", "added:->b"}, 0});
    cases.push_back({"empty candidate", manifest_of({{"a", 1, kA}}), manifest_of({}), {"removed:a>-"}, 0});
    // An equal digest is not enough to be unchanged; the size must match as well.
    cases.push_back({"size only", manifest_of({{"a", 1, kA}}), manifest_of({{"a", 2, kA}}), {"modified:a>a"}, 0});
    cases.push_back({"moved", manifest_of({{"a", 1, kA}}), manifest_of({{"z", 1, kA}}), {"renamed:a>z"}, 0});
    cases.push_back({"moved and edited",
                     manifest_of({{"a", 1, kA}}),
                     manifest_of({{"z", 1, kB}}),
                     {"removed:a>-", "added:->z"},
                     0});
    // Three removed and two added files share one content. They pair off in path order, and the
    // one left over stays a removal.
    cases.push_back({"zip within one content",
                     manifest_of({{"a", 1, kA}, {"b", 1, kA}, {"c", 1, kA}}),
                     manifest_of({{"x", 1, kA}, {"y", 1, kA}}),
                     {"renamed:a>x", "renamed:b>y", "removed:c>-"},
                     0});
    // Sorted by the old path, b comes before z, although z's new path "a" would sort first.
    cases.push_back({"renames by before path",
                     manifest_of({{"z", 1, kA}, {"b", 1, kC}}),
                     manifest_of({{"a", 1, kA}, {"y", 1, kC}}),
                     {"renamed:b>y", "renamed:z>a"},
                     0});
    // "gone" and "new" share a digest but differ in size, so they are not paired as a rename. Path
    // m takes on r's content, yet it exists on both sides and therefore counts as modified,
    // leaving r free to pair with r2.
    cases.push_back({"all kinds",
                     manifest_of({{"m", 1, kA}, {"r", 1, kB}, {"gone", 1, kC}, {"same", 3, kA}}),
                     manifest_of({{"m", 1, kB}, {"r2", 1, kB}, {"new", 9, kC}, {"same", 3, kA}}),
                     {"modified:m>m", "renamed:r>r2", "removed:gone>-", "added:->new"},
                     1});
    for (const auto& c : cases) {
        ManifestDiff d = diff_manifests(c.before, c.after);
        EXPECT_EQ(rows(d), c.expected) << c.name;
        EXPECT_EQ(d.unchanged, c.unchanged) << c.name;
        EXPECT_EQ(d.before_snapshot_id, c.before.snapshot_id());
    }
}

TEST(ManifestDiff, RowIdentityIsStableAndAsciiEscaped) {
    const std::string hello = "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f";
    auto a = ManifestEntry::create("a", 5, hello).value();
    auto x = ManifestEntry::create("x", 5, hello).value();
    // The emoji lies outside the 16-bit range, so ASCII escaping has to write it as a surrogate
    // pair, while "é" takes a single escape.
    auto emoji = ManifestEntry::create("é/\xF0\x9F\x98\x80.txt", 5, hello).value();
    // Expected identities from the blake3 and json Python packages (ensure_ascii).
    EXPECT_EQ(change(kRenamed, &a, &x).id, "chg_4ed08787390cf9fc3fc2116b4267a1075f11cfda09efe642bbd641598a271913");
    ManifestChange added = change(kAdded, nullptr, &emoji);
    EXPECT_EQ(added.id, "chg_effd71f3b92184ad3e367e9df8a69423b023b72b1e334600e38f09a0ab22f9f0");
    EXPECT_EQ(*added.after_path, emoji.path());  // the row keeps UTF-8
    EXPECT_FALSE(added.before_path.has_value());
}

TEST(ManifestDiffPage, ArgumentsPagingAndBudget) {
    // Arguments are refused even for an empty diff. The limit range includes both ends: 0 and 201
    // fail, and 200 is used successfully below.
    EXPECT_EQ(manifest_diff_page({}, -1, 10).error().render(), "offset must be non-negative");
    EXPECT_EQ(manifest_diff_page({}, 0, 0).error().render(), "limit must be between 1 and 200");
    EXPECT_EQ(manifest_diff_page({}, 0, 201).error().render(), "limit must be between 1 and 200");

    std::vector<std::tuple<std::string, std::uint64_t, std::string>> after;
    for (int i = 0; i < 5; ++i) after.emplace_back("f" + std::to_string(i), 1, kA);
    ManifestDiff d = diff_manifests(manifest_of({}), manifest_of(after));
    // Offset 3 of 5 rows leaves 2, however large the limit. The summary still counts all 5, as it
    // describes the diff and not the page.
    ManifestDiffPage p = manifest_diff_page(d, 3, 200).value();
    EXPECT_EQ(p.page, (ManifestDiffPageInfo{3, 200, 2, 5, false}));
    EXPECT_EQ(p.summary.added, 5u);
    p = manifest_diff_page(d, 1, 2).value();
    EXPECT_EQ(p.page, (ManifestDiffPageInfo{1, 2, 2, 5, true}));
    // An offset past the end gives an empty page, not an error.
    p = manifest_diff_page(d, 9, 2).value();
    EXPECT_EQ(p.page, (ManifestDiffPageInfo{9, 2, 0, 5, false}));
    EXPECT_TRUE(p.changes.empty());
    EXPECT_EQ(p.to_json().substr(0, 45), "{\"agent_api_version\":1,\"kind\":\"manifest_diff\"");

    // Long paths: the page is cut from the end to fit the budget.
    after.clear();
    // Adding 100 keeps every suffix at three digits, so all paths are 4003 bytes long, under the
    // 4096 limit, and sort in numeric order.
    for (int i = 0; i < 40; ++i) after.emplace_back(std::string(4000, 'p') + std::to_string(100 + i), 1, kA);
    d = diff_manifests(manifest_of({}), manifest_of(after));
    // The limit of 50 exceeds the 40 rows, so only the byte budget can shorten this page.
    p = manifest_diff_page(d, 0, 50).value();
    EXPECT_TRUE(p.budget_truncated);
    EXPECT_LE(p.to_json().size(), kPageByteBudget);
    EXPECT_GT(p.page.returned, 0u);
    EXPECT_EQ(p.page.returned, p.changes.size());
    EXPECT_TRUE(p.page.has_more);
    // Since the page starts at offset 0, its row count is also the index of the next row in the
    // diff. Adding that row shows the cut was no earlier than needed.
    p.changes.push_back(d.changes[p.changes.size()]);
    p.page.returned += 1;
    EXPECT_GT(p.to_json().size(), kPageByteBudget);  // one more row would not fit
}

}  // namespace
}  // namespace vostrel_core::snapshot
