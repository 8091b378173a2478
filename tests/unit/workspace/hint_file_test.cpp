/*
 * Tests the packed form in which proven files, each an object identity with its stat fingerprint,
 * are kept in a byte string. One test packs files of six kinds and reads them back through
 * PackedFiles, which parses the bytes once and is then asked by index. The other test checks that
 * files that do not fit the form are not packed, and that damaged bytes are not read.
 */
#include "workspace/hint_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity.hpp"

namespace vostrel_core::workspace {
namespace {

// The digest is 64 characters long: 32 times `digit`, then 32 times 'f'. Passing 'A' therefore
// gives an identity of the right length that is not lowercase hexadecimal.
std::string identity(const store::ObjectKind& kind, char digit) {
    return std::string(kind.prefix) + "_" + std::string(32, digit) + std::string(32, 'f');
}

ProvenFile proven(const store::ObjectKind& kind, char digit, std::uint64_t n) {
    ProvenFile file = object_read(kind, identity(kind, digit));
    // Neighbouring fields get different values, one of them negative and one beyond 32 bits: n = 7
    // gives 7, 8, 9, -10 and 7 * 2^40. Swapped or narrowed fields would show up in the comparison.
    file.set({n, n + 1, n + 2, -static_cast<std::int64_t>(n) - 3, static_cast<std::int64_t>(n) << 40});
    return file;
}

TEST(PackedFiles, ReadInPlaceAsPacked) {
    const std::vector<ProvenFile> files{proven(store::kRevisions, '1', 7),     proven(store::kReviews, '2', 1u << 31),
                                        proven(store::kRecordStates, '3', 0),  proven(store::kRecordPages, 'a', 9),
                                        proven(store::kJsonlPolicies, '0', 5), proven(store::kInventories, '9', 11)};
    std::string bytes;
    for (const ProvenFile& file : files) ASSERT_TRUE(pack_file(bytes, file));
    const std::optional<PackedFiles> packed = PackedFiles::of(bytes);
    ASSERT_TRUE(packed);
    ASSERT_EQ(packed->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(packed->kind(i).directory, files[i].kind);
        EXPECT_EQ(packed->fingerprint(i), files[i].fingerprint());
        EXPECT_TRUE(packed->names(i, packed->kind(i), files[i].id));
        // Another identity or another kind is another file.
        EXPECT_FALSE(packed->names(i, packed->kind(i), identity(packed->kind(i), 'e')));
        // The first file is a revision, so it is asked for as a review, and the others are asked
        // for as revisions.
        const store::ObjectKind& other = i == 0 ? store::kReviews : store::kRevisions;
        EXPECT_FALSE(packed->names(i, other, files[i].id));
    }
    // The tail is numbered anew: index 0 of from(2) is index 2 of the whole.
    EXPECT_EQ(packed->from(2).size(), files.size() - 2);
    EXPECT_TRUE(packed->from(2).names(0, store::kRecordStates, files[2].id));
}

TEST(PackedFiles, NothingElseIsPackedOrRead) {
    std::string bytes;
    EXPECT_FALSE(pack_file(bytes, proven(store::kChangesets, '1', 1)));
    ProvenFile upper = proven(store::kRevisions, '1', 1);
    upper.id = identity(store::kRevisions, 'A');
    EXPECT_FALSE(pack_file(bytes, upper));
    ProvenFile prefix = proven(store::kRevisions, '1', 1);
    prefix.id = identity(store::kReviews, '1');
    EXPECT_FALSE(pack_file(bytes, prefix));
    // The three refusals above left the output as it was, without a partial entry.
    EXPECT_EQ(bytes, "");

    ASSERT_TRUE(pack_file(bytes, proven(store::kRevisions, '1', 1)));
    ASSERT_TRUE(PackedFiles::of(bytes));
    // One byte short of a whole entry.
    EXPECT_FALSE(PackedFiles::of(bytes.substr(1)));
    std::string kind = bytes;
    // The first byte of an entry tells its kind, and 0x7f is not one that is accepted.
    kind[0] = '\x7f';
    EXPECT_FALSE(PackedFiles::of(kind));
    std::string padding = bytes;
    // A padding byte must be zero; a different value makes the whole string unreadable.
    padding[3] = '\x01';
    EXPECT_FALSE(PackedFiles::of(padding));
}

}  // namespace
}  // namespace vostrel_core::workspace
