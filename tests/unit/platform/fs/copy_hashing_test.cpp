/*
 * Copies a file larger than two chunks through copy_hashing and checks that the callback and the
 * new file both receive the source's exact bytes, with either writeback mode and with limits at
 * and just below the size.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fs/copy_hashing.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::read_file;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

TEST(CopyHashing, CopiesAndHandsOverEveryByteInEitherWriteback) {
    TempDir dir;
    std::string bytes;
    // Two full chunks and a partial one; the running numbers make a lost, repeated or swapped
    // chunk show in the comparison.
    for (std::size_t i = 0; bytes.size() < 2 * fs::kCopyChunkBytes + 12345; ++i) bytes += std::to_string(i) + "\n";
    write_file(dir / "source", bytes);
    struct Case {
        fs::Writeback writeback;
        std::uint64_t limit;
        bool over_limit;
    };
    // A limit equal to the size passes, one byte less sets over_limit.
    for (auto [writeback, limit, over] :
         {Case{fs::Writeback::lazy, UINT64_MAX, false}, Case{fs::Writeback::eager, UINT64_MAX, false},
          Case{fs::Writeback::eager, bytes.size(), false}, Case{fs::Writeback::eager, bytes.size() - 1, true}}) {
        auto source = fs::open_read(dir / "source");
        ASSERT_TRUE(source.ok());
        (void)std::remove((dir / "copy").c_str());
        auto copy = fs::create_new(dir / "copy", 0600);
        ASSERT_TRUE(copy.ok());
        std::string hashed;
        auto copied =
            fs::copy_hashing(*source, &*copy, [&](std::string_view chunk) { hashed += chunk; }, limit, {}, writeback);
        ASSERT_TRUE(copied.ok());
        EXPECT_EQ(copied->over_limit, over) << limit;
        // Past the limit only the flag is checked, not the partial copy.
        if (over) continue;
        EXPECT_EQ(copied->bytes, bytes.size());
        EXPECT_EQ(hashed, bytes);
        EXPECT_EQ(read_file(dir / "copy"), bytes);
    }
}
