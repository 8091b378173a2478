// The apply's temporary output: its name, exhaustion of names, and
// publication that never replaces an output.
#include "prepare/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks how write_output_new writes rows to a temporary beside the output, then publishes it
// under the final name only if that name is free. temp_name rebuilds the expected name from output
// name, process id and attempt number. One test steps through a taken attempt, an existing output,
// exhausted attempts and a missing directory, and later steps rely on files left by earlier ones.
std::string temp_name(int attempt) {
    return ".rows.jsonl." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".prepare.tmp";
}

TEST(PrepareCommands, OutputTemporaryNamesAndPublication) {
    TempDir dir;
    const auto output = dir / "rows.jsonl";
    write_file(dir / temp_name(0), "");
    const auto rows = [](std::string_view bytes) {
        return [bytes](const fs::Fd& fd) { return fs::write_all(fd, bytes); };
    };
    std::vector<std::string> seen;
    // The listing is taken inside the callback, before publication: attempt 0 is occupied, so
    // attempt 1 is in use and rows.jsonl does not exist yet.
    ASSERT_TRUE(write_output_new(output, [&](const fs::Fd& fd) {
                    seen = names_in(dir.path());
                    return fs::write_all(fd, "{\"id\":1}\n");
                }).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{temp_name(0), temp_name(1)}));
    EXPECT_EQ(read_file(output), "{\"id\":1}\n");

    auto replaced = write_output_new(output, rows("x"));
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().messages().front(), "cannot atomically publish preparation output");
    EXPECT_EQ(read_file(output), "{\"id\":1}\n");
    // The refused publication removed its own temporary but left the foreign attempt 0 alone.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{temp_name(0), "rows.jsonl"}));

    // With attempt 0 already present, this occupies all 100 names, 0 to 99.
    for (int i = 1; i < 100; ++i) write_file(dir / temp_name(i), "");
    auto other_output = write_output_new(dir / "new.jsonl", rows("x"));
    ASSERT_TRUE(other_output.ok());  // another output's temporaries do not count
    auto full = write_output_new(output, rows("x"));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().render(), "cannot allocate preparation output temporary");

    auto missing_dir = write_output_new(dir / "gone" / "rows.jsonl", rows("x"));
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().messages().front(), "cannot create preparation output temporary");
    EXPECT_TRUE(missing_dir.error().has_os_error());
}

}  // namespace
}  // namespace vostrel_core::prepare
