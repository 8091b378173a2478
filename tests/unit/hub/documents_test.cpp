#include "hub/documents.hpp"

#include <gtest/gtest.h>

#include "result_text.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::hub {
namespace {

namespace stdfs = std::filesystem;
using testing::message_of;

const std::string kCommit(40, 'c');

HfImportFile file(std::string path, std::uint64_t size = 3) { return HfImportFile{std::string(40, 'a'), path, size}; }

HfImportPlan sample_plan(std::string output = "/data/out") {
    auto plan = HfImportPlan::create("acme/data", "main", kCommit, {"b*", "a*", "b*"}, {}, std::move(output),
                                     {file("z.csv"), file("a/b.csv", 5)});
    EXPECT_TRUE(plan.ok()) << plan.error().render();
    return *plan;
}

TEST(HubDocuments, RepositoryPathRules) {
    const std::string long_ok(4096, 'p'), long_bad(4097, 'p');
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"a/b.csv", ""},
        {"sub/vostrel.hf-import.json", ""},
        {long_ok, ""},
        {"vostrel.hf-import.json", "Hugging Face repository path is reserved for the import receipt"},
        {"", "Hugging Face repository path must be canonical and relative"},
        {"/a", "Hugging Face repository path must be canonical and relative"},
        {"a/", "Hugging Face repository path must be canonical and relative"},
        {"a//b", "Hugging Face repository path must be canonical and relative"},
        {"a/./b", "Hugging Face repository path must be canonical and relative"},
        {"../b", "Hugging Face repository path must be canonical and relative"},
        {"a\\b", "Hugging Face repository path must be canonical and relative"},
        {long_bad, "Hugging Face repository path exceeds 4096 UTF-8 bytes"},
        {".gitattributes", ""},
        {".github/workflows/ci.yml", ""},
        {"a/.gitignore", ""},
        {"git~10/x", ""},
        {".git/config", "Hugging Face repository path must not contain a Git directory"},
        {".GIT/HEAD", "Hugging Face repository path must not contain a Git directory"},
        {"sub/.Git/hooks/post-checkout", "Hugging Face repository path must not contain a Git directory"},
        {"a/.git", "Hugging Face repository path must not contain a Git directory"},
        {"GIT~1/config", "Hugging Face repository path must not contain a Git directory"},
        {".git. /config", "Hugging Face repository path must not contain a Git directory"},
        {".git::$INDEX_ALLOCATION/config", "Hugging Face repository path must not contain a Git directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(validate_repository_path(c.path)), c.message) << c.path;
}

TEST(HubDocuments, IdentifierRules) {
    // Only the split matters; the Hub judges the characters.
    for (const char* good : {"acme/data-set_1.v2", "ac me/ti%ny", "acme/d%2e", "./data"})
        EXPECT_TRUE(validate_repo_id(good).ok()) << good;
    for (const char* bad : {"acme", "/data", "acme/", "a/b/c", "/", "", "acme//data"})
        EXPECT_EQ(message_of(validate_repo_id(bad)), "Hugging Face repository ID must be exactly owner/name") << bad;
    EXPECT_TRUE(validate_requested_revision("refs/pr/1").ok());
    EXPECT_FALSE(validate_requested_revision("..").ok());
    EXPECT_FALSE(validate_requested_revision("a/./b").ok());
    EXPECT_EQ(message_of(validate_requested_revision(std::string(1025, 'r'))),
              "requested Hugging Face revision must be non-empty and bounded");
    EXPECT_TRUE(HfImportFile::create("a", 1, std::string(64, 'f')).ok());
    for (std::string oid : {std::string(41, 'a'), std::string(40, 'A')})
        EXPECT_EQ(HfImportFile::create("a", 1, oid).error().render(),
                  "Hub object ID must be lowercase hexadecimal with a supported length");
}

TEST(HubDocuments, ListLimits) {
    std::vector<std::string> patterns(64, "p");
    EXPECT_TRUE(validate_pattern_values(patterns, "include").ok());
    patterns.push_back("p");
    EXPECT_EQ(message_of(validate_pattern_values(patterns, "include")), "Hugging Face include patterns exceed 64");
    EXPECT_EQ(message_of(validate_pattern_values({std::string(1025, 'p')}, "ignore")),
              "Hugging Face ignore pattern must be non-empty and at most 1024 UTF-8 bytes");

    std::vector<HfImportFile> files;
    for (int i = 0; i < 10001; ++i) files.push_back(file("f" + std::to_string(100000 + i)));
    EXPECT_EQ(message_of(validate_source_files(files)), "Hugging Face import exceeds 10000 files");
    files.pop_back();
    EXPECT_TRUE(validate_source_files(files).ok());

    std::vector<HfImportFile> big = {file("a", max_hf_import_bytes - 1), file("b", 1)};
    EXPECT_TRUE(validate_source_files(big).ok());
    big[1].size = 2;
    EXPECT_EQ(message_of(validate_source_files(big)), "Hugging Face import exceeds 1099511627776 bytes");
    EXPECT_EQ(message_of(validate_source_files({file("a", UINT64_MAX), file("b", 1)})),
              "Hugging Face import byte total overflow");
    EXPECT_EQ(message_of(validate_source_files({file("a"), file("a")})),
              "Hugging Face import files must be sorted by unique path");
}

// Only what the import cannot create on disk: a name over 255 bytes, a file
// that another file needs as its directory.
TEST(HubDocuments, FileListsTheImportCanCreate) {
    const std::string name255(251, 'n'), name256(252, 'n');  // with ".csv"
    const std::string dir255(255, 'd'), dir256(256, 'd');
    const std::string too_long = "Hugging Face repository path component exceeds 255 UTF-8 bytes: ";
    const std::string both = "Hugging Face repository path is both a file and a directory: ";
    const struct {
        std::vector<std::string> paths;
        std::string message;
    } cases[] = {
        {{name255 + ".csv", dir255 + "/x.csv"}, ""},
        {{name256 + ".csv"}, too_long + "\"" + name256 + ".csv\""},
        {{"a.csv", "d/" + dir256 + "/x.csv"}, too_long + "\"d/" + dir256 + "/x.csv\""},
        {{"data", "data/x.csv"}, both + "\"data\""},
        // Paths sorting between a file and the files below it.
        {{"data", "data-1.csv", "data.csv", "data/x.csv"}, both + "\"data\""},
        {{"a/b", "a/b/c/d.csv", "a/c.csv"}, both + "\"a/b\""},
        {{"dat", "data/x.csv", "data-1.csv", "data.csv/x"}, ""},
        {{"a\"b", "a\"b/c"}, both + "\"a\\\"b\""},
    };
    for (const auto& c : cases) {
        std::vector<HfImportFile> files;
        for (const std::string& path : c.paths) files.push_back(file(path));
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        EXPECT_EQ(message_of(validate_source_files(files)), c.message) << c.paths.front();
        // A stored plan and a receipt are held to the same rules.
        std::vector<HfImportedFile> imported;
        for (const auto& f : files) imported.push_back(HfImportedFile{"file_" + std::string(64, 'e'), f.path, f.size});
        EXPECT_EQ(message_of(validate_imported_files(imported)), c.message) << c.paths.front();
    }
    auto refused =
        HfImportPlan::create("acme/data", "main", kCommit, {}, {}, "/data/out", {file("data/x.csv"), file("data")});
    EXPECT_EQ(refused.error().render(), both + "\"data\"");
}

TEST(HubDocuments, PlanCreationSortsAndRoundTrips) {
    HfImportPlan plan = sample_plan();
    EXPECT_EQ(plan.includes, (std::vector<std::string>{"a*", "b*"}));
    EXPECT_EQ(plan.files.front().path, "a/b.csv");
    EXPECT_EQ(plan.summary, (HfImportSummary{8, 2}));
    EXPECT_TRUE(plan.plan_id.starts_with("hfplan_"));
    std::string bytes = *plan.to_json();
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_EQ(*HfImportPlan::from_json(bytes), plan);

    auto duplicate = HfImportPlan::create("acme/data", "main", kCommit, {}, {}, "/o", {file("a"), file("a")});
    EXPECT_EQ(duplicate.error().render(), "Hugging Face import files must be sorted by unique path");
}

TEST(HubDocuments, StoredPlanFaults) {
    const std::string good = *sample_plan().to_json();
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {replaced("\"a*\",", "\"b*\","), "Hugging Face include patterns must be sorted and unique"},
        {replaced("\"schema_version\": 1", "\"schema_version\": 2"), "unsupported Hugging Face import plan schema 2"},
        {replaced("/data/out", "/data/other"), "plan_id does not match Hugging Face import plan"},
        {replaced("\"total_bytes\": 8", "\"total_bytes\": 9"), "Hugging Face import plan summary does not match files"},
        {replaced("\"kind\"", "\"extra\": 1,\n  \"kind\""),
         "invalid Hugging Face import plan JSON: unknown field `extra`"},
        {replaced("\"kind\"", "\"output\": \"x\",\n  \"kind\""),
         "invalid Hugging Face import plan JSON: duplicate field `output`"},
        {replaced("\"schema_version\": 1", "\"schema_version\": 256"),
         "invalid Hugging Face import plan JSON: invalid value"},
    };
    for (const auto& c : cases) {
        auto read = HfImportPlan::from_json(c.bytes);
        ASSERT_FALSE(read.ok()) << c.message;
        EXPECT_TRUE(read.error().render().starts_with(c.message)) << read.error().render();
    }
}

TEST(HubDocuments, ReceiptBelongsToItsDirectory) {
    testing::TempDir dir;
    const stdfs::path out = stdfs::canonical(dir.path()) / "out";
    stdfs::create_directories(out);
    HfImportPlan plan = sample_plan(out.native());
    const std::string cid = "file_" + std::string(64, 'e');
    auto receipt = HfImportReceipt::create(plan, {HfImportedFile{cid, "z.csv", 3}, HfImportedFile{cid, "a/b.csv", 5}});
    ASSERT_TRUE(receipt.ok()) << receipt.error().render();
    auto mismatched =
        HfImportReceipt::create(plan, {HfImportedFile{cid, "z.csv", 3}, HfImportedFile{cid, "a/b.csv", 4}});
    EXPECT_EQ(mismatched.error().render(), "Hugging Face import receipt files do not match the accepted plan");

    testing::write_file(out / kReceiptFileName, *receipt->to_json());
    auto loaded = load_hf_import_receipt(out / kReceiptFileName);
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_EQ(*loaded, *receipt);

    stdfs::create_directories(dir / "copy");
    stdfs::copy_file(out / kReceiptFileName, dir / "copy" / kReceiptFileName);
    EXPECT_EQ(load_hf_import_receipt(dir / "copy" / kReceiptFileName).error().render(),
              "Hugging Face import receipt output does not match its directory");
    stdfs::create_symlink(out / kReceiptFileName, dir / "link.json");
    EXPECT_EQ(load_hf_import_receipt(dir / "link.json").error().render(),
              "Hugging Face import receipt must be a regular file");

    HfImportReceipt tampered = *receipt;
    tampered.plan_id = std::string(64, 'f');
    EXPECT_EQ(message_of(tampered.validate()), "plan ID must start with hfplan_");
}

TEST(HubDocuments, PlanFileSizeLimit) {
    testing::TempDir dir;
    std::string bytes = *sample_plan().to_json();
    bytes.append(kMaxImportDocumentBytes - bytes.size(), ' ');
    testing::write_file(dir / "plan.json", bytes);
    EXPECT_TRUE(load_hf_import_plan(dir / "plan.json").ok());
    bytes.push_back(' ');
    testing::write_file(dir / "plan.json", bytes);
    EXPECT_EQ(load_hf_import_plan(dir / "plan.json").error().render(), "Hugging Face import plan is too large");
}

}  // namespace
}  // namespace vostrel_core::hub
