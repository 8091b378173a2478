// The apply's temporary output: its name, exhaustion of names, and
// publication that never replaces an output.
#include "prepare/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string temp_name(int attempt) {
    return ".rows.jsonl." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".prepare.tmp";
}

TEST(PrepareCommands, OutputTemporaryNamesAndPublication) {
    TempDir dir;
    const auto output = dir / "rows.jsonl";
    write_file(dir / temp_name(0), "");
    auto temp = allocate_output_temp(output);
    ASSERT_TRUE(temp.ok()) << temp.error().render();
    EXPECT_EQ(temp->path, dir / temp_name(1));
    ASSERT_TRUE(fs::write_all(temp->fd, "{\"id\":1}\n").ok());
    temp->fd = fs::Fd();
    ASSERT_TRUE(publish_temp_new(temp->path, output).ok());
    EXPECT_EQ(read_file(output), "{\"id\":1}\n");

    write_file(dir / "other.tmp", "x");
    auto replaced = publish_temp_new(dir / "other.tmp", output);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().messages().front(), "cannot atomically publish preparation output");
    EXPECT_EQ(read_file(output), "{\"id\":1}\n");

    for (int i = 1; i < 100; ++i) write_file(dir / temp_name(i), "");
    auto exhausted = allocate_output_temp(output);
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error().render(), "cannot allocate preparation output temporary");

    auto missing_dir = allocate_output_temp(dir / "gone" / "rows.jsonl");
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().messages().front(), "cannot create preparation output temporary");
    EXPECT_TRUE(missing_dir.error().has_os_error());
}

}  // namespace
}  // namespace vostrel_core::prepare
