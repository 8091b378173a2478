/*
 * Builds two identical small trees per case, edits only the live one, then scans both under each
 * schema and checks the count that count_changed_files gives.
 */
#include "workspace/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "snapshot/inventory_scan.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Files the scan cannot use as media: schema 2 lists them with their
// content, schema 1 only names them.
TEST(CountChangedFiles, ComparesFilesOrUnsupportedPaths) {
    struct Case {
        const char* name;
        void (*edit)(const stdfs::path& root);
        // A rename counts 2 in either schema, one path gone and one new; a rewrite under the same
        // path counts 0 in schema 1 and 1 in schema 2.
        std::uint64_t schema1;
        std::uint64_t schema2;
    } cases[] = {
        {"unchanged", [](const stdfs::path&) {}, 0, 0},
        {"added", [](const stdfs::path& r) { write_file(r / "train/cat/new.txt", "n"); }, 1, 1},
        {"renamed", [](const stdfs::path& r) { stdfs::rename(r / "train/cat/a.txt", r / "train/cat/b.txt"); }, 2, 2},
        {"rewritten", [](const stdfs::path& r) { write_file(r / "train/cat/a.txt", "other"); }, 0, 1},
        {"removed", [](const stdfs::path& r) { stdfs::remove(r / "train/cat/a.txt"); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* side : {"base", "live"}) {
            stdfs::create_directories(dir / side / "train/cat");
            write_file(dir / side / "train/cat/a.txt", "a");
            // No case edits this file, so it must never add to a count.
            write_file(dir / side / "train/cat/keep.txt", "k");
        }
        c.edit(dir / "live");
        for (std::uint8_t schema : {1, 2}) {
            auto base = snapshot::scan_inventory_for_schema(dir / "base", 1, schema);
            auto live = snapshot::scan_inventory_for_schema(dir / "live", 2, schema);
            // Stops the test before a failed scan is dereferenced below.
            ASSERT_TRUE(base.ok() && live.ok());
            const std::uint64_t want = schema == 1 ? c.schema1 : c.schema2;
            // The cast prints the schema as a number; a uint8_t would stream as a character.
            EXPECT_EQ(count_changed_files(*base, *live), want) << int(schema);
            // Swapped arguments turn an addition into a removal, and the count must not change.
            EXPECT_EQ(count_changed_files(*live, *base), want) << int(schema);
        }
    }
}

}  // namespace
}  // namespace vostrel_core::workspace
