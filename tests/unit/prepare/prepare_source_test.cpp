// Preparation sources: direct files and directories, selection, identities
// recomputed here from their byte layout, and change detection.
#include "prepare/prepare_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/hash/blake3.hpp"
#include "prepare/errors.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string tagged(std::string_view prefix, std::string_view tag, std::string_view bytes) {
    return std::string(prefix) + "_" + blake3::hash_hex(std::string(tag) + '\0' + std::string(bytes));
}

std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

using Strings = std::vector<std::string>;

Strings relative_paths(const ResolvedPrepareSource& s) {
    Strings out;
    for (const auto& f : s.files) out.push_back(f.relative_path);
    return out;
}

TEST(PrepareSource, DirectFile) {
    TempDir dir;
    write_file(dir / "Rows.CSV", "id\n1\n");
    auto s = ResolvedPrepareSource::resolve(dir / "Rows.CSV", PrepareSourceFormat::csv, ';', {}, {});
    ASSERT_TRUE(s.ok()) << s.error().render();
    EXPECT_EQ(s->content_id, tagged("source", "vostrel-prepare-input-v1", "id\n1\n"));
    ASSERT_EQ(s->files.size(), 1u);
    EXPECT_EQ(s->files[0].relative_path, "Rows.CSV");
    EXPECT_EQ(s->files[0].size, 5u);
    EXPECT_EQ(s->root, stdfs::canonical(dir / "Rows.CSV"));
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());
    write_file(dir / "Rows.CSV", "id\n2\n");
    auto changed = ResolvedPrepareSource::verify_unchanged(*s);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().render(), "direct preparation source changed content");

    stdfs::create_symlink(dir / "Rows.CSV", dir / "link.csv");
    struct Refusal {
        const char* name;
        PrepareSourceFormat format;
        Strings includes;
        std::string message;
    };
    const Refusal refusals[] = {
        {"link.csv", PrepareSourceFormat::csv, {}, "direct preparation source must not be a symbolic link"},
        {"Rows.CSV", PrepareSourceFormat::jsonl, {}, "preparation source extension does not match the recipe format"},
        {"Rows.CSV", PrepareSourceFormat::csv, {"*"}, "include and ignore selectors require a Hugging Face import receipt"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto result = ResolvedPrepareSource::resolve(dir / r.name, r.format, ',', r.includes, {});
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is<PrepareInvalidDataError>());
        EXPECT_EQ(result.error().render(), r.message);
    }
}

TEST(PrepareSource, DirectorySelectionAndIdentity) {
    TempDir dir;
    stdfs::create_directories(dir / "src/b/deep");
    write_file(dir / "src/z.jsonl", "{}\n");
    write_file(dir / "src/b/deep/a.JSONL", "{\"a\":1}\n");
    write_file(dir / "src/b/skip.jsonl", "x");
    write_file(dir / "src/notes.txt", "n");
    write_file(dir / "src/.jsonl", "hidden, no extension");

    struct Case {
        const char* name;
        Strings includes, ignores;
        Strings selected;
        std::string error;
    };
    const Case cases[] = {
        {"by extension", {}, {}, {"b/deep/a.JSONL", "b/skip.jsonl", "z.jsonl"}, ""},
        {"ignored", {}, {"b/skip.*"}, {"b/deep/a.JSONL", "z.jsonl"}, ""},
        {"double star include", {"**/deep/*"}, {}, {"b/deep/a.JSONL"}, ""},
        {"include of another format", {"*.txt"}, {}, {},
         "selected local file \"notes.txt\" does not match the recipe source format"},
        {"nothing left", {}, {"*"}, {}, "local preparation source selection contains no matching files"},
        {"empty glob", {""}, {}, {}, "preparation include glob must not be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = ResolvedPrepareSource::resolve(dir / "src", PrepareSourceFormat::jsonl, ',', c.includes, c.ignores);
        if (!c.error.empty()) {
            ASSERT_FALSE(s.ok());
            EXPECT_TRUE(s.error().is<PrepareInvalidDataError>());
            EXPECT_EQ(s.error().render(), c.error);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error().render();
        EXPECT_EQ(relative_paths(*s), c.selected);
    }

    auto s = ResolvedPrepareSource::resolve(dir / "src", PrepareSourceFormat::jsonl, ',', {}, {"b/skip.jsonl"});
    ASSERT_TRUE(s.ok()) << s.error().render();
    std::string payload;
    for (auto [rel, bytes] : {std::pair<std::string, std::string>{"b/deep/a.JSONL", "{\"a\":1}\n"}, {"z.jsonl", "{}\n"}}) {
        std::string id = tagged("file", "vostrel-prepare-input-v1", bytes);
        payload += le64(rel.size()) + rel + le64(bytes.size()) + le64(id.size()) + id;
    }
    EXPECT_EQ(s->content_id, tagged("source_set", "vostrel-prepare-directory-v1", payload));
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());

    // An ignored file may change; a new selected one may not.
    write_file(dir / "src/b/skip.jsonl", "changed");
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());
    write_file(dir / "src/new.jsonl", "{}\n");
    auto changed = ResolvedPrepareSource::verify_unchanged(*s);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().render(), "local preparation source directory changed content or membership");

    stdfs::create_symlink(dir / "src/z.jsonl", dir / "src/b/link.jsonl");
    auto linked = ResolvedPrepareSource::resolve(dir / "src", PrepareSourceFormat::jsonl, ',', {}, {});
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().render(), "local preparation path \"b/link.jsonl\" must not be a symbolic link");
}

TEST(PrepareSource, HashFileRefusesLinksAndNonRegularFiles) {
    TempDir dir;
    write_file(dir / "f", "x");
    stdfs::create_symlink(dir / "f", dir / "l");
    auto linked = hash_file(dir / "l", core::kPrepareSourceFile);
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(linked.error().has_os_error());
    EXPECT_EQ(linked.error().render().rfind("cannot open source: ", 0), 0u);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto pipe = hash_file(dir / "pipe", core::kPrepareDirectoryFile);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().render(), "file source must be a regular file");
}

}  // namespace
}  // namespace vostrel_core::prepare
