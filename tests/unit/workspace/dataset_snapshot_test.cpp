/*
 * Checks where private copies of a dataset live: a snapshot directory that exists as long as its
 * JsonlDatasetSnapshot object, and the copy that the receipt checks stage into a directory given
 * by the caller.
 */
#include "workspace/dataset_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "temp_dir.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(JsonlDatasetSnapshot, PrivateFromCreationAndGoneWhenDropped) {
    TempDir dir;
    const mode_t previous = ::umask(0);  // a wide mask must not widen the directory
    // Outlives the inner block, so the path is still known once the snapshot object is destroyed.
    std::optional<Path> created;
    {
        auto snapshot = JsonlDatasetSnapshot::create(dir.path());
        ::umask(previous);
        ASSERT_TRUE(snapshot.ok()) << snapshot.error().render();
        created = snapshot->directory();
        EXPECT_EQ(created->parent_path(), dir.path());
        EXPECT_EQ(created->filename().string().rfind(".vostrel-snapshot-", 0), 0u);
        struct stat st{};
        ASSERT_EQ(::stat(created->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // With a file inside, the check after the block shows that a non-empty directory is
        // removed too.
        testing::write_file(*created / "copy.jsonl", "{}\n");
    }
    EXPECT_FALSE(stdfs::exists(*created));
}

TEST(TransformReceiptChecks, StageTheDatasetAsAPrivateCopy) {
    testing::TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path());
    testing::write_file(root / "data.jsonl", "{\"id\":1}\n");
    stdfs::create_directory(root / "private");
    auto staged = transform_receipt_checks().stage(root / "data.jsonl", root / "private");
    ASSERT_TRUE(staged.ok()) << staged.error().render();
    EXPECT_EQ(*staged, root / "private" / "00-dataset.jsonl");
    EXPECT_EQ(testing::read_file(*staged), "{\"id\":1}\n");
    // A dataset that does not exist is an error, although the target directory still holds the
    // copy from the call above.
    EXPECT_FALSE(transform_receipt_checks().stage(root / "missing.jsonl", root / "private").ok());
}

}  // namespace
}  // namespace vostrel_core::workspace
