/*
 * Patches one physical line of a JSONL dataset with real files in temporary directories. A source
 * is opened, a patched copy is prepared beside the dataset under a lock, and publishing puts the
 * copy in the dataset's place. The tests disturb this path at different points, then check the
 * exact error and which files remain. Separate tests cover the single-line reader, the bound on
 * extended attributes, and the check that a patch changes just the predicted record.
 */
#include "patch/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "records/number.hpp"
#include "records/state.hpp"
#include "platform/fs/attributes.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::patch {
namespace {

namespace stdfs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string records_id(std::string_view bytes) { return core::blake3_content_id(core::kJsonlRecordsetV1, bytes); }

PatchSource source_of(const Path& dataset) {
    auto source = open_patch_source(dataset);
    EXPECT_TRUE(source.ok()) << source.error().render();
    return std::move(source).value();
}

const std::string kData = "{\"id\":1}\n\n{\"id\":2,\"n\":5}\r\n{\"id\":3}";

class Replacement : public ::testing::Test {
protected:
    void SetUp() override { write_file(data(), kData); }
    Path data() const { return dir_ / "data.jsonl"; }
    // Takes the source identity from the bytes on disk at the call, so the whole-file check passes
    // and a refusal must have another cause.
    Result<PreparedPatchReplacement> prepare(std::uint64_t line, std::string_view expected, std::string_view with) {
        return prepare_patch_replacement(source_of(data()), line, expected, with, records_id(read_file(data())));
    }
    TempDir dir_;
};

TEST_F(Replacement, PublishesExactlyOneReplacedLineAndCarriesMetadata) {
    ::chmod(data().c_str(), 0640 | S_ISVTX);
    // Some file systems refuse user attributes; the result decides whether the attribute is
    // checked after publication.
    const bool xattrs = ::setxattr(data().c_str(), "user.origin", "cam", 3, 0) == 0;
    struct stat before{};
    ::stat(data().c_str(), &before);
    {
        auto prepared = prepare(3, "{\"id\":2,\"n\":5}\r\n", "{\"id\":2,\"n\":6}\r\n");
        ASSERT_TRUE(prepared.ok()) << prepared.error().render();
        const std::string expected = "{\"id\":1}\n\n{\"id\":2,\"n\":6}\r\n{\"id\":3}";
        EXPECT_EQ(read_file(prepared->temporary_path()), expected);
        // rfind from position 0 matches just at the start, so this tests a prefix: the dataset's
        // name with a leading dot, the form the stale-file test plants.
        EXPECT_EQ(prepared->temporary_path().filename().string().rfind(".data.jsonl.vostrel-temp_", 0), 0u);
        // The dataset is locked while the replacement waits.
        fs::Fd other = fs::open_read(data()).value();
        // A second open is refused even within the same process, as the lock belongs to the open
        // that took it; no_wait keeps the test from blocking.
        EXPECT_EQ(*fs::flock(other, fs::LockMode::exclusive, fs::LockWait::no_wait), fs::LockOutcome::would_block);
        ASSERT_TRUE(prepared->publish(records_id(expected)).ok());
        EXPECT_EQ(read_file(data()), expected);
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"});
    struct stat after{};
    ::stat(data().c_str(), &after);
    // The mask 07777 keeps the special bits too, so the sticky bit is compared and the expected
    // mode is 01640.
    EXPECT_EQ(after.st_mode & 07777, 0640u | S_ISVTX);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // A different inode shows that a new file took over the name; the old one was not rewritten in
    // place.
    EXPECT_NE(after.st_ino, before.st_ino);
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(data().c_str(), "user.origin", value, sizeof value), 3);
        EXPECT_EQ(std::string(value, 3), "cam");
    }
}

// The prepared object owns its temporary file, so leaving the scope without publish must delete
// it.
TEST_F(Replacement, DroppedUnpublishedLeavesNothing) {
    {
        auto prepared = prepare(1, "{\"id\":1}\n", "{\"id\":1,\"x\":0}\n");
        ASSERT_TRUE(prepared.ok());
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"});
    EXPECT_EQ(read_file(data()), kData);
}

TEST_F(Replacement, PreparationRefusals) {
    struct Case {
        const char* name;
        std::uint64_t line;
        std::string expected_line;
        std::string source_id;  // empty: the file's own
        std::string message;
    };
    const Case cases[] = {
        {"line zero", 0, "", "", "JSONL patch line must be positive"},
        {"target bytes", 1, "{\"id\":9}\n", "", "JSONL patch target bytes changed after verification"},
        {"target gone", 9, "x\n", "", "JSONL patch target line disappeared after verification"},
        {"other bytes", 1, "{\"id\":1}\n", records_id("other"), "JSONL patch source bytes changed after verification"},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_patch_replacement(source_of(data()), c.line, c.expected_line, "y\n",
                                                  c.source_id.empty() ? records_id(kData) : c.source_id);
        ASSERT_FALSE(prepared.ok()) << c.name;
        EXPECT_EQ(prepared.error().render(), c.message) << c.name;
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"}) << c.name;
    }
}

TEST_F(Replacement, SourceMustBeAGuardedFile) {
    stdfs::create_symlink(data(), dir_ / "link.jsonl");
    // A link as the last path component gets through opening and is refused by the preparation. A
    // linked parent directory is refused earlier, by open_patch_source.
    auto linked =
        prepare_patch_replacement(source_of(dir_ / "link.jsonl"), 1, "{\"id\":1}\n", "x\n", records_id(kData));
    EXPECT_EQ(linked.error().render(), "cannot open guarded JSONL patch source");
    const std::string refusal =
        "guarded JSONL patch source must be a direct, singly linked regular file without set-ID bits";
    stdfs::create_hard_link(data(), dir_ / "second");
    EXPECT_EQ(prepare(1, "{\"id\":1}\n", "x\n").error().render(), refusal);
    // Back to one hard link, so that the next refusal comes from the set-group-ID bit and not from
    // the link count.
    stdfs::remove(dir_ / "second");
    ::chmod(data().c_str(), 0644 | S_ISGID);
    EXPECT_EQ(prepare(1, "{\"id\":1}\n", "x\n").error().render(), refusal);
}

// Even a shared lock makes preparation fail, because it needs exclusive access. It returns busy
// while the holder still has the lock, without waiting for it.
TEST_F(Replacement, HeldLockIsBusy) {
    fs::Fd holder = fs::open_read(data()).value();
    ASSERT_EQ(*fs::flock(holder, fs::LockMode::shared, fs::LockWait::no_wait), fs::LockOutcome::acquired);
    auto prepared = prepare(1, "{\"id\":1}\n", "x\n");
    ASSERT_FALSE(prepared.ok());
    EXPECT_TRUE(prepared.error().is<core::WorkspaceBusyError>());
}

// Preparation sweeps leftovers picked by name: the dataset's name, 64 hex digits of either case,
// then .tmp.jsonl. Names that come close must stay.
TEST_F(Replacement, StaleReplacementsOfThisDatasetAreRemoved) {
    const std::string hex(64, 'a');
    const std::vector<std::string> stale = {".data.jsonl.vostrel-temp_" + hex + ".tmp.jsonl",
                                            ".data.jsonl.vostrel-temp_" + std::string(64, 'A') + ".tmp.jsonl"};
    // In order: 63 digits; 64 characters ending in g, which is not a hex digit; another dataset's
    // name; and a name without the final .jsonl.
    const std::vector<std::string> kept = {".data.jsonl.vostrel-temp_" + hex.substr(1) + ".tmp.jsonl",
                                           ".data.jsonl.vostrel-temp_" + hex.substr(1) + "g.tmp.jsonl",
                                           ".other.jsonl.vostrel-temp_" + hex + ".tmp.jsonl",
                                           ".data.jsonl.vostrel-temp_" + hex + ".tmp"};
    for (const auto& name : stale) write_file(dir_ / name, "x");
    for (const auto& name : kept) write_file(dir_ / name, "x");
    // The prepared object dies within this statement, so its own copy is gone before the directory
    // is listed. A new line equal to the old one is accepted.
    ASSERT_TRUE(prepare(1, "{\"id\":1}\n", "{\"id\":1}\n").ok());
    std::vector<std::string> expected = kept;
    expected.push_back("data.jsonl");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_.path()), expected);

    // The sweep has freed this name. A link under a matching name stops the preparation instead of
    // being removed.
    stdfs::create_symlink(data(), dir_ / stale[0]);
    EXPECT_EQ(prepare(1, "{\"id\":1}\n", "x\n").error().render(),
              "stale patch replacement must be a direct, singly linked regular file");
}

TEST_F(Replacement, PublicationRechecksTheDatasetAndTheCopy) {
    const std::string expected = "{\"id\":1,\"x\":0}\n\n{\"id\":2,\"n\":5}\r\n{\"id\":3}";
    {
        auto prepared = prepare(1, "{\"id\":1}\n", "{\"id\":1,\"x\":0}\n");
        ASSERT_TRUE(prepared.ok());
        // UTIME_OMIT leaves the access time alone and the second entry sets the modification time
        // to 12345 seconds. That change alone must stop publication.
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ::utimensat(AT_FDCWD, data().c_str(), times, 0);  // same bytes, new time
        auto published = prepared->publish(records_id(expected));
        EXPECT_EQ(published.error().render(), "JSONL patch source identity changed before publication");
    }
    EXPECT_EQ(read_file(data()), kData);
    {
        // Preparing again works because the refused object released its lock when its scope
        // closed.
        auto prepared = prepare(1, "{\"id\":1}\n", "{\"id\":1,\"x\":0}\n");
        ASSERT_TRUE(prepared.ok());
        EXPECT_EQ(prepared->publish(records_id("other")).error().render(),
                  "JSONL patch replacement bytes changed before publication");
    }
    EXPECT_EQ(read_file(data()), kData);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"});
}

// A derived replacement is published on its fingerprint and derived
// identity; bytes written into it after the derivation are refused.
TEST_F(Replacement, ADerivedReplacementIsHeldByItsFingerprint) {
    const std::string expected = "{\"id\":1,\"x\":0}\n\n{\"id\":2,\"n\":5}\r\n{\"id\":3}";
    {
        auto prepared = prepare(1, "{\"id\":1}\n", "{\"id\":1,\"x\":0}\n");
        ASSERT_TRUE(prepared.ok());
        auto derived = prepared->derive_state("id");
        ASSERT_TRUE(derived.ok()) << derived.error().render();
        EXPECT_EQ(derived->state().dataset_content_id, records_id(expected));
        // A refused publish does not use up the prepared object; the call below gets as far as the
        // identity check.
        EXPECT_EQ(prepared->publish(records_id("other")).error().render(),
                  "JSONL patch replacement bytes changed before publication");
        // One more byte goes into the copy after the derivation. The caller still passes the
        // identity of the earlier bytes, so the refusal is about the file's identity rather than
        // its content.
        write_file(prepared->temporary_path(), expected + "\n");
        EXPECT_EQ(prepared->publish(records_id(expected)).error().render(),
                  "JSONL patch replacement identity changed before publication");
    }
    EXPECT_EQ(read_file(data()), kData);
    {
        auto prepared = prepare(1, "{\"id\":1}\n", "{\"id\":1,\"x\":0}\n");
        ASSERT_TRUE(prepared.ok());
        ASSERT_TRUE(prepared->derive_state("id").ok());
        ASSERT_TRUE(prepared->publish(records_id(expected)).ok());
    }
    EXPECT_EQ(read_file(data()), expected);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"});
}

// The line a copy meets is what the repair sees; its refusal is the
// preparation's, and nothing is left behind.
TEST_F(Replacement, TheCopyRepairsTheLineItMeets) {
    // This overload takes a function in place of the expected and new lines. It records its
    // argument and then fails, so both the line it was given and the passing on of its error can
    // be checked.
    std::string seen;
    auto repair = [&](std::string_view line) -> Result<std::string> {
        seen = std::string(line);
        return make_error("cannot repair");
    };
    auto refused = prepare_patch_replacement(source_of(data()), 3, repair, records_id(kData));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().render(), "cannot repair");
    EXPECT_EQ(seen, "{\"id\":2,\"n\":5}\r\n");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"data.jsonl"});
}

TEST(ReplacementDirectory, ALinkInPlaceOfTheDatasetsDirectoryIsRefused) {
    TempDir dir;
    stdfs::create_directory(dir / "ds");
    write_file(dir / "ds/data.jsonl", kData);
    stdfs::create_directory_symlink(dir / "ds", dir / "alias");
    auto linked = open_patch_source(dir / "alias/data.jsonl");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().render(),
              "cannot open guarded patch source parent: symbolic link where a directory is "
              "expected: " +
                  (dir / "alias").string() + ": Too many levels of symbolic links (os error 40)");
}

// Swapped for a link after preparation, whether to a copy or to the moved
// directory itself, the directory fails publication; the replacement is
// removed from the directory actually held, and the link's target keeps its
// bytes.
TEST(ReplacementDirectory, SwappedForALinkBeforePublicationNothingIsWrittenThroughIt) {
    const std::string patched = "{\"id\":1,\"x\":0}\n\n{\"id\":2,\"n\":5}\r\n{\"id\":3}";
    // With copy, the link leads to another directory holding equal bytes; with moved, it leads
    // back to the very directory held since preparation. Comparing contents, or the directory
    // reached through the link, would therefore not be enough: the link itself must be noticed.
    for (const char* target : {"copy", "moved"}) {
        TempDir dir;
        stdfs::create_directory(dir / "ds");
        write_file(dir / "ds/data.jsonl", kData);
        {
            auto prepared = prepare_patch_replacement(source_of(dir / "ds/data.jsonl"), 1, "{\"id\":1}\n",
                                                      "{\"id\":1,\"x\":0}\n", records_id(kData));
            ASSERT_TRUE(prepared.ok()) << prepared.error().render();
            stdfs::rename(dir / "ds", dir / "moved");
            if (std::string(target) == "copy") {
                stdfs::create_directory(dir / "copy");
                write_file(dir / "copy/data.jsonl", kData);
            }
            stdfs::create_directory_symlink(dir / target, dir / "ds");
            auto published = prepared->publish(records_id(patched));
            ASSERT_FALSE(published.ok()) << target;
            EXPECT_EQ(published.error().render(), "JSONL patch source parent changed before publication") << target;
            EXPECT_TRUE(published.error().is<core::ConcurrentModificationError>());
        }
        // The map holds paths and contents, so a leftover temporary file would fail the comparison
        // just as a changed byte would.
        const std::map<std::string, std::string> untouched{{"data.jsonl", kData}};
        EXPECT_EQ(testing::files_below(dir / "moved"), untouched) << target;
        EXPECT_EQ(testing::files_below(dir / target), untouched) << target;
    }
}

// Lines count from 1 and keep their terminators, so the blank line reads as \n. Both 0 and 5 fall
// outside the four lines.
TEST_F(Replacement, PhysicalLineReader) {
    EXPECT_EQ(*read_physical_line(data(), 2), "\n");
    EXPECT_EQ(*read_physical_line(data(), 3), "{\"id\":2,\"n\":5}\r\n");
    EXPECT_EQ(*read_physical_line(data(), 4), "{\"id\":3}");
    for (std::uint64_t line : {0, 5}) {
        auto missing = read_physical_line(data(), line);
        EXPECT_EQ(missing.error().render(), "patch target line no longer exists");
        EXPECT_TRUE(missing.error().is<core::PatchConflictError>());
    }
    write_file(dir_ / "big.jsonl", std::string(16777217, ' ') + "\n{}\n");
    EXPECT_EQ(read_physical_line(dir_ / "big.jsonl", 2).error().render(), "JSONL patch target line is too large");
    EXPECT_EQ(read_physical_line(dir_ / "absent", 1).error().render(), "cannot open guarded JSONL patch source");
}

// The file gets 257 attributes, a0 to a256. Where the file system cannot hold that many, the bound
// cannot be reached and the test skips.
TEST(TransferableMetadata, TooManyAttributesAreRefused) {
    TempDir dir;
    write_file(dir / "f", "x");
    fs::Fd fd = fs::open_read(dir / "f").value();
    if (::fsetxattr(fd.get(), "user.a0", "v", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    for (int i = 1; i <= 256; ++i) {
        std::string name = "user.a" + std::to_string(i);
        if (::fsetxattr(fd.get(), name.c_str(), "v", 1, 0) != 0) GTEST_SKIP() << "file system holds too few";
    }
    struct stat st = *fs::fstat(fd);
    EXPECT_EQ(capture_transferable_metadata(fd, st).error().render(),
              "JSONL patch source has too many extended attributes");
}

}  // namespace
}  // namespace vostrel_core::patch

namespace vostrel_core::patch {
namespace {

TEST(PatchDelta, OnlyThePredictedRecordMayChange) {
    TempDir dir;
    auto state_of = [&](std::string_view name, std::string_view bytes) {
        write_file(dir / name, bytes);
        return records::build_jsonl_record_state(dir / name, "id").value().bundle();
    };
    const auto source = state_of("a.jsonl", "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":9}\n{\"id\":3}\n");
    // The record is identified by the digest of its id value, the number 2, and not by its line.
    const std::string rid = records::record_id_text(*records::jsonl_record_id_digest(json::Value(2)));
    PreparedJsonlPatch patch;
    patch.preview.line = 2;
    patch.preview.predicted_record_content_id =
        records::record_content_text(records::canonical_record_digest(*json::parse_data("{\"id\":2,\"n\":4}")));
    struct Case {
        std::string replacement;
        std::string message;
    };
    // The first case passes. The second sets n to 5 where 4 was predicted. The third has the
    // predicted content but swaps the first two records, and the fourth also changes record 3;
    // both fail the count of modified records.
    const Case cases[] = {
        {"{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":4}\n{\"id\":3}\n", ""},
        {"{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":5}\n{\"id\":3}\n",
         "guarded patch result does not match its predicted record identity"},
        {"{\"id\":2,\"n\":4}\n{\"id\":1,\"n\":1}\n{\"id\":3}\n",
         "guarded patch result does not contain exactly one modified record"},
        {"{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":4}\n{\"id\":3,\"x\":0}\n",
         "guarded patch result does not contain exactly one modified record"},
    };
    for (const Case& c : cases) {
        Status st = validate_patch_delta(source, state_of("b.jsonl", c.replacement), rid, patch);
        EXPECT_EQ(st.ok() ? "" : st.error().render(), c.message) << c.replacement;
        if (!st.ok()) {
            EXPECT_TRUE(st.error().is<core::PatchConflictError>());
        }
    }
}

}  // namespace
}  // namespace vostrel_core::patch
