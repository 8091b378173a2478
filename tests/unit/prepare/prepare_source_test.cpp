// Preparation sources: direct files and directories, selection, identities
// recomputed here from their byte layout, and change detection.
#include "prepare/prepare_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hub/documents.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"
#include "prepare/errors.hpp"
#include "tabular_consumer.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

namespace stdfs = std::filesystem;
using testing::data_error_text;
using testing::TempDir;
using testing::write_file;

// Resolves preparation sources from a single file, a directory or a Hugging Face import receipt,
// and checks which files are selected, how the source is identified and how later changes are
// found. A resolved source is a snapshot: verify_unchanged compares it with the disk, and
// stream_with_generated_id feeds its files to a consumer in their resolved order. The helpers
// rebuild identities from raw bytes, so the expected values do not come from the code under test.
// tagged hashes a tag, a zero byte and the content, which keeps equal bytes under different tags
// apart.
std::string tagged(std::string_view prefix, std::string_view tag, std::string_view bytes) {
    return std::string(prefix) + "_" + blake3::hash_hex(std::string(tag) + '\0' + std::string(bytes));
}

// Gives eight bytes, lowest first, whatever the host byte order: 258 becomes 02 01 followed by six
// zero bytes.
std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

using Strings = std::vector<std::string>;

// Keeps the order of files, so comparisons check the sorting as well as the selection.
Strings relative_paths(const ResolvedPrepareSource& s) {
    Strings out;
    for (const auto& f : s.files) out.push_back(f.relative_path);
    return out;
}

TEST(PrepareSource, DirectFile) {
    TempDir dir;
    write_file(dir / "Rows.CSV", "id\n1\n");
    // The extension is matched without regard to case: Rows.CSV is accepted as csv.
    auto s = ResolvedPrepareSource::resolve(dir / "Rows.CSV", PrepareSourceFormat::csv, ';', {}, {});
    ASSERT_TRUE(s.ok()) << s.error().render();
    // A single file is hashed by content alone; neither its name nor the delimiter enters the
    // identity.
    EXPECT_EQ(s->content_id, tagged("source", "vostrel-prepare-input-v1", "id\n1\n"));
    ASSERT_EQ(s->files.size(), 1u);
    EXPECT_EQ(s->files[0].relative_path, "Rows.CSV");
    EXPECT_EQ(s->files[0].size, 5u);
    EXPECT_EQ(s->root, stdfs::canonical(dir / "Rows.CSV"));
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());
    // The new text is also 5 bytes long, so a comparison of sizes would miss the change.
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
    // The link has a matching extension and a valid target, so being a link is the sole reason for
    // its refusal. Selectors are refused for a direct file even when they would match it.
    const Refusal refusals[] = {
        {"link.csv", PrepareSourceFormat::csv, {}, "direct preparation source must not be a symbolic link"},
        {"Rows.CSV", PrepareSourceFormat::jsonl, {}, "preparation source extension does not match the recipe format"},
        {"Rows.CSV",
         PrepareSourceFormat::csv,
         {"*"},
         "include and ignore selectors require a Hugging Face import receipt"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto result = ResolvedPrepareSource::resolve(dir / r.name, r.format, ',', r.includes, {});
        ASSERT_FALSE(result.ok());
        // Unusable sources carry the invalid-data type, so callers can tell them apart without
        // reading the message.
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
    // A name made up of a leading dot and text has no extension in std::filesystem, so this file
    // is not taken for a jsonl file.
    write_file(dir / "src/.jsonl", "hidden, no extension");

    struct Case {
        const char* name;
        Strings includes, ignores;
        Strings selected;
        std::string error;
    };
    // Files of another format are passed over silently unless an include names them: notes.txt is
    // ignored by default but is an error under "*.txt". The ignore "*" also removes nested files,
    // so it matches across slashes. Selected paths are relative to the source directory and
    // sorted, and a.JSONL shows that case does not matter here either.
    const Case cases[] = {
        {"by extension", {}, {}, {"b/deep/a.JSONL", "b/skip.jsonl", "z.jsonl"}, ""},
        {"ignored", {}, {"b/skip.*"}, {"b/deep/a.JSONL", "z.jsonl"}, ""},
        {"double star include", {"**/deep/*"}, {}, {"b/deep/a.JSONL"}, ""},
        {"include of another format",
         {"*.txt"},
         {},
         {},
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
    // Each file adds its path, its size and its own tagged id, in sorted order. The path and the
    // id are preceded by their lengths, so neighbouring fields cannot run together. For z.jsonl
    // that is 7, the path, 3, the length of the id and the id. A rename therefore changes the
    // source identity even if the contents stay the same.
    for (auto [rel, bytes] :
         {std::pair<std::string, std::string>{"b/deep/a.JSONL", "{\"a\":1}\n"}, {"z.jsonl", "{}\n"}}) {
        std::string id = tagged("file", "vostrel-prepare-input-v1", bytes);
        payload += le64(rel.size()) + rel + le64(bytes.size()) + le64(id.size()) + id;
    }
    EXPECT_EQ(s->content_id, tagged("source_set", "vostrel-prepare-directory-v1", payload));
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());

    // An ignored file may change; a new selected one may not.
    write_file(dir / "src/b/skip.jsonl", "changed");
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());
    // The verification selects again with the original selectors, so an added file that matches
    // counts as a change although the resolved files are untouched.
    write_file(dir / "src/new.jsonl", "{}\n");
    auto changed = ResolvedPrepareSource::verify_unchanged(*s);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().render(), "local preparation source directory changed content or membership");

    // A link met inside the directory stops the resolution with an error; it is neither followed
    // nor skipped.
    stdfs::create_symlink(dir / "src/z.jsonl", dir / "src/b/link.jsonl");
    auto linked = ResolvedPrepareSource::resolve(dir / "src", PrepareSourceFormat::jsonl, ',', {}, {});
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().render(), "local preparation path \"b/link.jsonl\" must not be a symbolic link");
}

TEST(PrepareSource, HashFileRefusesLinksAndNonRegularFiles) {
    TempDir dir;
    write_file(dir / "f", "x");
    stdfs::create_symlink(dir / "f", dir / "l");
    // The link is refused when it is opened, hence the operating system error.
    auto linked = hash_file(dir / "l", core::kPrepareSourceFile);
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(linked.error().has_os_error());
    // rfind with position 0 tests for a prefix; the rest of the message is left unchecked.
    EXPECT_EQ(linked.error().render().rfind("cannot open source: ", 0), 0u);
    // Opening a pipe for reading normally waits for a writer. None exists here, so hash_file has
    // to reach its refusal without waiting.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto pipe = hash_file(dir / "pipe", core::kPrepareDirectoryFile);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().render(), "file source must be a regular file");
}

// An imported directory with its receipt; files are (path, bytes).
stdfs::path write_import(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    // canonical needs an existing path, so it is applied to the temporary directory and the import
    // directory, not created yet, is appended.
    const stdfs::path out = stdfs::canonical(dir.path()) / "import";
    std::vector<hub::HfImportFile> planned;
    std::vector<hub::HfImportedFile> imported;
    for (const auto& [path, bytes] : files) {
        stdfs::create_directories((out / path).parent_path());
        write_file(out / path, bytes);
        planned.push_back(hub::HfImportFile{std::string(40, 'a'), path, bytes.size()});
        // An imported file's id is the plain hash of its bytes with no tag, so it differs from the
        // id the same file gets in a directory source.
        imported.push_back(hub::HfImportedFile{"file_" + blake3::hash_hex(bytes), path, bytes.size()});
    }
    auto plan = hub::HfImportPlan::create("acme/data", "main", std::string(40, 'c'), {}, {}, out.native(), planned);
    EXPECT_TRUE(plan.ok()) << plan.error().render();
    auto receipt = hub::HfImportReceipt::create(*plan, imported);
    EXPECT_TRUE(receipt.ok()) << receipt.error().render();
    write_file(out / hub::kReceiptFileName, *receipt->to_json());
    return out / hub::kReceiptFileName;
}

TEST(PrepareSource, HubImportReceipt) {
    TempDir dir;
    const stdfs::path receipt =
        write_import(dir, {{"train/b.csv", "id\n2\n"}, {"a.csv", "id\n1\n"}, {"notes.md", "x"}, {"c.parquet", "p"}});
    auto s = ResolvedPrepareSource::resolve(receipt, PrepareSourceFormat::csv, ',', {}, {});
    ASSERT_TRUE(s.ok()) << s.error().render();
    // The files were given with train/b.csv first but come out sorted, and the two in other
    // formats are left out without an error.
    EXPECT_EQ(relative_paths(*s), (Strings{"a.csv", "train/b.csv"}));
    // The identity is the import id recorded in the receipt, and the root is the receipt itself,
    // not its directory.
    EXPECT_EQ(s->content_id, hub::load_hf_import_receipt(receipt)->import_id);
    EXPECT_EQ(s->root, receipt);
    EXPECT_EQ(s->files[0].content_id, "file_" + blake3::hash_hex("id\n1\n"));
    EXPECT_TRUE(ResolvedPrepareSource::verify_unchanged(*s).ok());

    auto ignored = ResolvedPrepareSource::resolve(receipt, PrepareSourceFormat::csv, ',', {}, {"train/**"});
    ASSERT_TRUE(ignored.ok()) << ignored.error().render();
    EXPECT_EQ(relative_paths(*ignored), (Strings{"a.csv"}));

    struct Refusal {
        Strings includes, ignores;
        const char* message;
    } refusals[] = {
        {{"*.parquet"}, {}, R"(selected import file "c.parquet" does not match the recipe source format)"},
        {{}, {"*"}, "preparation import selection contains no files"},
        {{""}, {}, "preparation include glob must not be empty"},
    };
    for (const Refusal& r : refusals) {
        auto refused = ResolvedPrepareSource::resolve(receipt, PrepareSourceFormat::csv, ',', r.includes, r.ignores);
        // The result is reduced to a status because data_error_text is also used on plain
        // statuses; a success would pass an ok status and fail the comparison.
        EXPECT_EQ(data_error_text(refused.ok() ? Status{} : Status(refused.error())), r.message);
    }

    // This text has the 5 bytes of the original, so only the hash can reveal the change. The next
    // one has 6 and is reported by its size.
    write_file(receipt.parent_path() / "a.csv", "id\n9\n");
    EXPECT_EQ(data_error_text(ResolvedPrepareSource::verify_unchanged(*s)),
              R"(imported preparation file "a.csv" changed content)");
    write_file(receipt.parent_path() / "a.csv", "id\n10\n");
    EXPECT_EQ(data_error_text(ResolvedPrepareSource::verify_unchanged(*s)),
              R"(imported preparation file "a.csv" changed size)");
    // The original content is put back so that the symbolic link is the only thing wrong in the
    // next step.
    write_file(receipt.parent_path() / "a.csv", "id\n1\n");
    stdfs::rename(receipt.parent_path() / "train", dir / "elsewhere");
    // The files are still reachable with the right content, but train is now a link, and a link in
    // any directory part of an imported path is refused.
    stdfs::create_directory_symlink(dir / "elsewhere", receipt.parent_path() / "train");
    auto linked = ResolvedPrepareSource::resolve(receipt, PrepareSourceFormat::csv, ',', {}, {});
    EXPECT_EQ(data_error_text(linked.ok() ? Status{} : Status(linked.error())),
              R"(imported preparation path "train/b.csv" must not traverse a symbolic link)");

    // The path ends in the receipt name, so it is handled as an import even though nothing exists
    // there.
    auto elsewhere =
        ResolvedPrepareSource::resolve(dir / "missing" / hub::kReceiptFileName, PrepareSourceFormat::csv, ',', {}, {});
    EXPECT_EQ(data_error_text(elsewhere.ok() ? Status{} : Status(elsewhere.error())),
              "cannot inspect Hugging Face import receipt");
}

TEST(PrepareSource, StreamWithGeneratedIds) {
    TempDir dir;
    stdfs::create_directories(dir / "d" / "a");
    write_file(dir / "d" / "a" / "x.csv", "id,v\n1,p\n2,q\n");
    write_file(dir / "d" / "b.csv", "id,v\n3,r\n");
    auto s = ResolvedPrepareSource::resolve(dir / "d", PrepareSourceFormat::csv, ',', {}, {});
    ASSERT_TRUE(s.ok()) << s.error().render();

    testing::RecordingConsumer plain;
    ASSERT_TRUE(ResolvedPrepareSource::stream_with_generated_id(*s, plain, std::nullopt).ok());
    // Two files are streamed but the header is passed on once, so the consumer sees them as one
    // table.
    EXPECT_EQ(plain.header_calls, (std::vector<Strings>{{"id", "v"}}));
    EXPECT_EQ(plain.rows.size(), 3u);

    testing::RecordingConsumer generated;
    ASSERT_TRUE(ResolvedPrepareSource::stream_with_generated_id(*s, generated, std::string("row_src")).ok());
    EXPECT_EQ(generated.header_calls, (std::vector<Strings>{{"id", "v", "row_src"}}));
    // The id hashes a JSON array of the file's content id, its relative path and the row's
    // position in that file. Positions start at 0 and start again for each file: the third row
    // overall is row 0 of b.csv. The paths used here need no JSON escaping.
    auto expected = [&](const ResolvedSourceFile& f, int ordinal) {
        return tagged("srcrow", "vostrel-generated-source-row-v1",
                      "[\"" + f.content_id + "\",\"" + f.relative_path + "\"," + std::to_string(ordinal) + "]");
    };
    ASSERT_EQ(generated.rows.size(), 3u);
    EXPECT_EQ(generated.rows[0].find("row_src")->as_string(), expected(s->files[0], 0));
    EXPECT_EQ(generated.rows[1].find("row_src")->as_string(), expected(s->files[0], 1));
    EXPECT_EQ(generated.rows[2].find("row_src")->as_string(), expected(s->files[1], 0));
    // In the row the generated field comes right after id, although the header call lists it last.
    EXPECT_EQ(json::to_compact(generated.rows[2], json::KeyOrder::insertion).substr(0, 24),
              R"({"id":"3","row_src":"src)");

    testing::RecordingConsumer clash;
    EXPECT_EQ(data_error_text(ResolvedPrepareSource::stream_with_generated_id(*s, clash, std::string("v"))),
              R"(source already contains generated source id field "v")");
    // The name clash is found before a row is passed on.
    EXPECT_TRUE(clash.rows.empty());

    // The columns are the same but in another order, which is enough to make the shards
    // incompatible.
    write_file(dir / "d" / "b.csv", "v,id\nr,3\n");
    auto swapped = ResolvedPrepareSource::resolve(dir / "d", PrepareSourceFormat::csv, ',', {}, {});
    ASSERT_TRUE(swapped.ok());
    testing::RecordingConsumer shards;
    EXPECT_EQ(data_error_text(ResolvedPrepareSource::stream_with_generated_id(*swapped, shards, std::nullopt)),
              "preparation shards do not have the same ordered schema");
    // Resolving does not compare headers, so the mismatch shows up while streaming, after both
    // rows of the first file were delivered. A consumer must be prepared for an error following
    // rows it has already accepted.
    EXPECT_EQ(shards.rows.size(), 2u);
}

}  // namespace
}  // namespace vostrel_core::prepare
