/*
 * Runs the staging step on real files and checks both the staged copies and the refusals. A test
 * writes inputs into one scratch directory, passes specs, a staging directory and limits to
 * stage_transform_sources, then reads the result and lists the staging directory. Inputs and
 * copies live in separate directories, so an empty staging directory after a refusal means that no
 * copy was left behind. Refusals are compared by their full rendered text or its fixed prefix, so
 * a change of wording in the staging code must be matched here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/identity.hpp"
#include "temp_dir.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Format = TransformSourceFormat;

namespace {

// The real path of a scratch directory, so no link lies on its way.
struct RealDir {
    // Must stay declared before `real`: members are initialized in declaration order, and `real`
    // reads `dir`.
    TempDir dir;
    std::filesystem::path real = std::filesystem::canonical(dir.path());
    std::filesystem::path operator/(std::string_view name) const { return real / name; }
};

// The result of make is dereferenced unchecked, so callers pass only aliases that it accepts. A
// refused alias is tested by calling make directly.
TransformInputSpec input(std::string alias, std::filesystem::path path, Format format = Format::csv) {
    return *TransformInputSpec::make(std::move(alias), std::move(path), format);
}

// The pointer leads into `e`, so the error must outlive it. Null covers both an error of another
// kind and an argument error without limit details.
const core::TransformLimitDetails* details_of(const Error& e) {
    auto* arg = e.find<core::InvalidArgumentError>();
    return arg && arg->limit_details ? &*arg->limit_details : nullptr;
}

}  // namespace

TEST(TransformStaging, CopiesIdentifiesAndCountsEachInput) {
    RealDir data, stage;
    const std::string csv = "id,name\n1,a\n2,b\n";
    write_file(data / "events.csv", csv);
    write_file(data / "rows.jsonl", "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
    auto staged = stage_transform_sources(
        {input("events", data / "events.csv"), input("rows", data / "rows.jsonl", Format::jsonl)}, stage.real,
        TransformLimits{});
    ASSERT_TRUE(staged.ok()) << staged.error().render();
    ASSERT_EQ(staged->size(), 2u);
    const auto& first = (*staged)[0];
    EXPECT_EQ(first.staged_path, stage / "00-events.csv");
    EXPECT_EQ((*staged)[1].staged_path, stage / "01-rows.jsonl");
    EXPECT_EQ(read_file(first.staged_path), csv);
    EXPECT_EQ(first.source.path, (data / "events.csv").string());
    EXPECT_EQ(first.source.bytes, csv.size());
    EXPECT_EQ(first.source.rows, 2u);
    EXPECT_EQ((*staged)[1].source.rows, 3u);
    // The identity is computed from the original text under the transform source domain, so it
    // depends on the content and not on the alias or path.
    EXPECT_EQ(first.source.content_id, core::blake3_content_id(core::kTransformSourceV1, csv));
    // Zeroed first: if stat fails, the mode stays 0 and the permission check below fails instead
    // of reading garbage.
    struct stat st{};
    ::stat(first.staged_path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Index 10 would take eleven staged inputs to reach, so the naming helper is called directly.
    // With 00 and 01 above, this pins a two-digit prefix.
    EXPECT_EQ(staged_file_name(10, "x", Format::parquet), "10-x.parquet");
}

TEST(TransformStaging, RefusalsBeforeAnythingIsWritten) {
    RealDir data, stage;
    write_file(data / "a.csv", "id\n1\n");
    std::vector<TransformInputSpec> seventeen(17, input("a", data / "a.csv"));
    // Distinct aliases a0 to a16 leave the count as the one thing wrong; seventeen equal aliases
    // would break the uniqueness rule as well.
    for (std::size_t i = 0; i < seventeen.size(); ++i) seventeen[i].alias = "a" + std::to_string(i);
    struct Case {
        std::vector<TransformInputSpec> inputs;
        std::filesystem::path staging;
        std::string message;
    };
    // The link lies in `data`, not in `stage`, so that it does not show up when the loop checks
    // that the staging directory is empty.
    std::filesystem::create_symlink(stage.real, data / "stage-link");
    // Zero and seventeen inputs fall just outside the range of 1 to 16. The duplicate case names
    // one file twice, and it is the repeated alias that is refused. The last case has a valid
    // input and a link that leads to a real directory.
    std::vector<Case> cases{
        {{}, stage.real, "transform requires 1 to 16 inputs"},
        {seventeen, stage.real, "transform requires 1 to 16 inputs"},
        {{input("events", data / "a.csv"), input("events", data / "a.csv")},
         stage.real,
         "transform input aliases must be valid and unique"},
        {{input("a", data / "a.csv")}, data / "stage-link", "transform staging path must be a real directory"},
    };
    for (const auto& c : cases) {
        auto staged = stage_transform_sources(c.inputs, c.staging, TransformLimits{});
        ASSERT_FALSE(staged.ok()) << c.message;
        EXPECT_EQ(staged.error().render(), c.message);
        EXPECT_TRUE(names_in(stage.real).empty());
    }
    EXPECT_EQ(TransformInputSpec::make("Bad", "x", Format::csv).error().render(),
              "transform input alias must match [a-z][a-z0-9_]{0,63}");
}

TEST(TransformStaging, NoLinkAnywhereOnTheInputPath) {
    RealDir data, stage;
    std::filesystem::create_directory(data / "real");
    write_file(data / "real" / "a.csv", "id\n1\n");
    std::filesystem::create_directory_symlink(data / "real", data / "linked");
    std::filesystem::create_symlink(data / "real" / "a.csv", data / "file-link.csv");
    // The first path has a link as a parent directory, the second as its last component. Both lead
    // to the same regular file.
    for (const auto& path : {data / "linked" / "a.csv", data / "file-link.csv"}) {
        auto staged = stage_transform_sources({input("a", path)}, stage.real, TransformLimits{});
        ASSERT_FALSE(staged.ok()) << path;
        EXPECT_TRUE(staged.error().render().starts_with("cannot open transform input without following path links: "))
            << staged.error().render();
        EXPECT_TRUE(names_in(stage.real).empty());
    }
    // The same file by its direct path is accepted, so the refusals above come from the links and
    // not from the content.
    EXPECT_TRUE(stage_transform_sources({input("a", data / "real" / "a.csv")}, stage.real, TransformLimits{}).ok());

    // Relative paths: "./" is fine, a parent step is refused.
    RealDir stage2;
    // With a null buffer getcwd allocates the string, which is why it is freed below.
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir((data / "real").c_str()), 0);
    auto dotted = stage_transform_sources({input("a", "./a.csv")}, stage2.real, TransformLimits{});
    // From data/real this path leads back to the existing a.csv, so the refusal is about the
    // parent step and not about a missing file.
    auto parent = stage_transform_sources({input("b", "../real/a.csv")}, stage2.real, TransformLimits{});
    // The working directory belongs to the whole process. It is restored before the results are
    // asserted, because a failed ASSERT leaves the test at once and later tests would run in the
    // wrong directory.
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
    ASSERT_TRUE(dotted.ok()) << dotted.error().render();
    EXPECT_EQ((*dotted)[0].source.rows, 1u);
    EXPECT_EQ(parent.error().render(), "transform input paths cannot contain parent traversal");

    ::mkfifo((data / "fifo.csv").c_str(), 0600);
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here. The
    // call has to return with a refusal rather than hang.
    auto fifo = stage_transform_sources({input("f", data / "fifo.csv")}, stage2.real, TransformLimits{});
    EXPECT_EQ(fifo.error().render(), "transform input must be a regular file");
}

TEST(TransformStaging, ByteAndRowBudgetsSpanAllInputs) {
    RealDir data;
    write_file(data / "a.csv", "id\n1\n2\n3\n");  // 9 bytes, 3 rows
    write_file(data / "b.csv", "id\n4\n5\n6\n");
    const std::vector<TransformInputSpec> both{input("a", data / "a.csv"), input("b", data / "b.csv")};
    struct Case {
        std::uint64_t source_bytes, source_rows;
        std::string message;  // empty: staged
        core::TransformLimitDetails details;
    };
    // Together the files hold 9 + 9 = 18 bytes and 3 + 3 = 6 rows, so limits of exactly 18 and 6
    // pass. A limit of 17 bytes or 5 rows is crossed only in the second file. With a limit of 1
    // row the count reported is 2, not 6: it is the first count past the limit, reached inside the
    // first file.
    std::vector<Case> cases{
        {18, 6, "", {}},
        {17,
         6,
         "transform sources contain at least 18 bytes > limit 17 bytes",
         {"source_bytes", 18, true, 17, "bytes"}},
        {20, 5, "transform sources contain at least 6 rows > limit 5 rows", {"source_rows", 6, true, 5, "rows"}},
        {20, 1, "transform sources contain at least 2 rows > limit 1 row", {"source_rows", 2, true, 1, "rows"}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, or the copies of the accepted case would spoil the
        // emptiness check of the next ones.
        RealDir stage;
        TransformLimits limits;
        limits.source_bytes = c.source_bytes;
        limits.source_rows = c.source_rows;
        auto staged = stage_transform_sources(both, stage.real, limits);
        if (c.message.empty()) {
            EXPECT_TRUE(staged.ok()) << staged.error().render();
            continue;
        }
        ASSERT_FALSE(staged.ok()) << c.message;
        EXPECT_EQ(staged.error().render(), c.message);
        // Fatal on null, because the next line dereferences the pointer.
        ASSERT_NE(details_of(staged.error()), nullptr);
        EXPECT_EQ(*details_of(staged.error()), c.details);
        EXPECT_TRUE(names_in(stage.real).empty()) << c.message;  // earlier copies removed too
    }
}

TEST(TransformStaging, JsonlInputsHoldOnlyScalars) {
    RealDir data, stage;
    write_file(data / "n.jsonl", "{\"id\":1,\"tags\":[1,2]}\n");
    // `id` is a scalar but `tags` is an array; one nested value is enough to refuse the whole
    // input.
    auto staged = stage_transform_sources({input("n", data / "n.jsonl", Format::jsonl)}, stage.real, TransformLimits{});
    EXPECT_EQ(staged.error().render(), "transform JSONL inputs must contain only scalar values");
    EXPECT_TRUE(names_in(stage.real).empty());
}

}  // namespace vostrel_core::transform
