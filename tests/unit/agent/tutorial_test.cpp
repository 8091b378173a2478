/*
 * Runs the guided example into temporary directories and checks what it leaves on disk.
 * `run_tutorial` creates the output directory, goes through the life cycle from init to export and
 * returns the paths and IDs. The later tests cover which output paths are refused, and how
 * `TutorialOutput` cleans up a directory that was not persisted.
 */
#include "agent/tutorial.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(Tutorial, WalksTheWholeLifeCycle) {
    TempDir dir;
    // The parents "a" and "b" do not exist yet, so the run has to create them too.
    auto artifact = run_tutorial(dir / "a/b/demo");
    ASSERT_TRUE(artifact) << artifact.error().render();
    // The artifact reports resolved paths, so the expected one must be resolved as well in case
    // the temporary directory is behind a link.
    stdfs::path out = stdfs::canonical(dir.path()) / "a/b/demo";
    EXPECT_EQ(artifact->output_dir, out.native());
    EXPECT_EQ(artifact->dataset_path, (out / "dataset.jsonl").native());
    EXPECT_EQ(testing::read_file(out / "dataset.jsonl"),
              "{\"id\":\"paper-1\",\"score\":0.9,\"title\":\"Reviewed draft\"}\n"
              "{\"id\":\"paper-2\",\"score\":0.8,\"title\":\"New evidence\"}\n");
    EXPECT_TRUE(stdfs::exists(artifact->manifest_path));
    // The order of the steps is checked along with their names.
    EXPECT_EQ(artifact->completed, (std::vector<std::string>{"init", "changeset-begin", "edit", "changeset-stage",
                                                             "check", "seal", "export"}));
    EXPECT_TRUE(artifact->revision_id.starts_with("rev_"));
    EXPECT_TRUE(artifact->bundle_id.starts_with("bundle_"));

    // A second run into the same place leaves the first example intact.
    auto again = run_tutorial(dir / "a/b/demo");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), "tutorial output must not already exist");
    EXPECT_TRUE(stdfs::exists(artifact->manifest_path));
}

TEST(Tutorial, OutputPathRules) {
    TempDir dir;
    // "x/.." creates x, which stays, and names no new directory.
    auto dotdot = run_tutorial(dir / "x/..");
    ASSERT_FALSE(dotdot);
    EXPECT_EQ(dotdot.error().render(), "tutorial output must name a new directory");
    // The parent is created before the final name is judged, so a refused run can still leave
    // directories behind.
    EXPECT_TRUE(stdfs::is_directory(dir / "x"));

    // Existing entries of every kind are refused as arguments, untouched.
    stdfs::create_directory(dir / "empty");
    testing::write_file(dir / "file", "x");
    // A link without a target looks absent to a test that follows links, but the name is taken.
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"empty", "file", "dangling"}) {
        auto r = run_tutorial(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>()) << name;
    }
    EXPECT_EQ(testing::read_file(dir / "file"), "x");

    // "demo/." creates and fills demo.
    auto dot = run_tutorial(dir / "demo/.");
    ASSERT_TRUE(dot) << dot.error().render();
    // The trailing dot is dropped from the reported path.
    EXPECT_EQ(dot->output_dir, (stdfs::canonical(dir.path()) / "demo").native());
}

TEST(Tutorial, GuardRemovesUnlessPersisted) {
    TempDir dir;
    stdfs::create_directories(dir / "dropped/inner");
    testing::write_file(dir / "dropped/inner/f", "x");
    {
        // The end of this scope runs the destructor, which removes the directory with its nested
        // content.
        TutorialOutput guard(dir / "dropped");
    }
    EXPECT_FALSE(stdfs::exists(dir / "dropped"));
    stdfs::create_directory(dir / "kept");
    {
        TutorialOutput guard(dir / "kept");
        // `persist` is called on an rvalue, marking the guard as used up. Its destructor still
        // runs at the end of the scope and must then leave the directory alone.
        std::move(guard).persist();
    }
    EXPECT_TRUE(stdfs::exists(dir / "kept"));
}

}  // namespace
}  // namespace vostrel_core::agent
