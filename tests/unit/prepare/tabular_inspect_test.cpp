// Inspection of CSV sources: key findings, column profiles, limits and the
// file identity, checked on files written here.
#include "prepare/tabular_inspect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> finding_list(const TabularInspection& r) {
    std::vector<std::string> out;
    for (const auto& f : r.finding_items) out.push_back(f.code + "@" + std::to_string(f.row));
    return out;
}

struct InspectCase {
    const char* name;
    std::string csv;
    std::uint64_t records, missing, nulls, invalid, duplicates;
    std::vector<std::string> findings;
};

TEST(TabularInspect, KeyFindingsAndCounts) {
    const InspectCase cases[] = {
        {"clean", "id,v\n1,a\n2,b\n", 2, 0, 0, 0, 0, {}},
        {"no id column: one schema finding", "key,v\n1,a\n2,b\n3,c\n", 3, 3, 0, 0, 0, {"MISSING_ID_FIELD@0"}},
        {"empty and blank ids are invalid",
         "id,v\n,a\n  ,b\n\t,c\n",
         3,
         0,
         0,
         3,
         0,
         {"INVALID_ID@1", "INVALID_ID@2", "INVALID_ID@3"}},
        {"1 and 01 are different string keys", "id\n1\n01\n", 2, 0, 0, 0, 0, {}},
        {"repeated id on the later row", "id,v\n1,a\n2,b\n1,c\n", 3, 0, 0, 0, 1, {"DUPLICATE_ID@3"}},
        {"header only", "id,v\n", 0, 0, 0, 0, 0, {}},
    };
    TempDir dir;
    for (const InspectCase& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::path path = dir / "t.csv";
        write_file(path, c.csv);
        auto r = inspect_tabular(path, "id", std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().render();
        EXPECT_EQ(r->records, c.records);
        EXPECT_EQ(r->missing_ids, c.missing);
        EXPECT_EQ(r->null_ids, c.nulls);
        EXPECT_EQ(r->invalid_ids, c.invalid);
        EXPECT_EQ(r->duplicate_ids, c.duplicates);
        EXPECT_EQ(finding_list(*r), c.findings);
        EXPECT_EQ(r->findings, c.findings.size());
    }
}

TEST(TabularInspect, FieldSummariesAndIdentity) {
    TempDir dir;
    const std::string bytes = "v,id,w\n,x, \n,y,z\n";
    write_file(dir / "a.csv", bytes);
    auto r = inspect_tabular(dir / "a.csv", "id", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(r->format, "csv");
    EXPECT_EQ(r->bytes, bytes.size());
    EXPECT_EQ(r->source, stdfs::canonical(dir / "a.csv").string());
    EXPECT_EQ(r->source_content_id,
              "source_" + blake3::hash_hex(std::string("vostrel-prepare-input-v1") + '\0' + bytes));
    EXPECT_EQ(json::to_compact(json::to_value(r->fields), json::KeyOrder::insertion),
              R"([{"name":"id","present":2,"nulls":0,"empty_strings":0,"types":["string"]},)"
              R"({"name":"v","present":2,"nulls":0,"empty_strings":2,"types":["string"]},)"
              R"({"name":"w","present":2,"nulls":0,"empty_strings":0,"types":["string"]}])");
    EXPECT_EQ(json::to_compact(r->recipe_template, json::KeyOrder::sorted),
              R"({"id_field":"id","kind":"prepare","namespace":"vostrel","output":{"format":"jsonl"},)"
              R"("schema_version":1,"source":{"delimiter":",","format":"csv"},"steps":[]})");
}

TEST(TabularInspect, DelimiterExtensionAndLinks) {
    TempDir dir;
    write_file(dir / "UP.CSV", "id;v\n1;a\n");
    auto upper = inspect_tabular(dir / "UP.CSV", "id", ";");
    ASSERT_TRUE(upper.ok()) << upper.error().render();
    EXPECT_EQ(upper->format, "csv");
    EXPECT_EQ(upper->field_count, 2u);
    EXPECT_EQ(json::to_compact(*upper->recipe_template.find("source"), json::KeyOrder::sorted),
              R"({"delimiter":";","format":"csv"})");

    // A link is judged by its target's name and reported by its target's path.
    stdfs::create_symlink(dir / "UP.CSV", dir / "link.txt");
    auto linked = inspect_tabular(dir / "link.txt", "id", ";");
    ASSERT_TRUE(linked.ok()) << linked.error().render();
    EXPECT_EQ(linked->source, stdfs::canonical(dir / "UP.CSV").string());

    write_file(dir / "t.tsv", "id\n1\n");
    write_file(dir / "t.parquet", "not parquet");
    stdfs::create_directory(dir / "d.csv");
    struct Refusal {
        stdfs::path path;
        std::string id_field;
        std::optional<std::string> delimiter;
        std::string message;
    };
    const Refusal refusals[] = {
        {dir / "UP.CSV", "", std::nullopt, "id field must contain 1 to 4096 UTF-8 bytes"},
        {dir / "UP.CSV", std::string(4097, 'k'), std::nullopt, "id field must contain 1 to 4096 UTF-8 bytes"},
        {dir / "t.tsv", "id", std::nullopt, "tabular inspect requires a .csv or .parquet file"},
        {dir / "d.csv", "id", std::nullopt, "tabular source is not a regular file"},
        {dir / "UP.CSV", "id", ";;", "CSV delimiter must be exactly one ASCII byte"},
        {dir / "UP.CSV", "id", "\xc3\xa9", "CSV delimiter must be exactly one ASCII byte"},
        {dir / "t.parquet", "id", ";", "--delimiter is only valid for CSV"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.path.string() + " " + r.message);
        auto result = inspect_tabular(r.path, r.id_field,
                                      r.delimiter ? std::optional<std::string_view>(*r.delimiter) : std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(result.error().render(), r.message);
    }
    auto absent = inspect_tabular(dir / "absent.csv", "id", std::nullopt);
    ASSERT_FALSE(absent.ok());
    EXPECT_TRUE(absent.error().has_os_error());
    EXPECT_EQ(absent.error().render().rfind("cannot resolve tabular source: ", 0), 0u) << absent.error().render();
}

std::string columns(std::size_t n) {
    std::string header;
    for (std::size_t i = 0; i < n; ++i) header += (i ? ",c" : "c") + std::to_string(1000 + i);
    return header;
}

TEST(TabularInspect, SchemaAndListingBounds) {
    TempDir dir;
    write_file(dir / "wide.csv", "id," + columns(100) + "\n");
    auto wide = inspect_tabular(dir / "wide.csv", "id", std::nullopt);
    ASSERT_TRUE(wide.ok()) << wide.error().render();
    EXPECT_EQ(wide->field_count, 101u);
    EXPECT_EQ(wide->fields.size(), 100u);
    EXPECT_TRUE(wide->fields_truncated);
    EXPECT_EQ(wide->fields.front().name, "c1000");  // byte order: "c…" before "id"

    struct Bad {
        std::string csv;
        std::string message;
    };
    const Bad bad[] = {
        {columns(1025) + "\n", "tabular schema must contain 1 to 1024 fields"},
        {"id,\n", "field names must be between 1 and 1024 bytes"},
        {"id," + std::string(1025, 'n') + "\n", "field names must be between 1 and 1024 bytes"},
        {"id,a,a\n", "tabular schema contains duplicate fields"},
        {"", "tabular schema must contain 1 to 1024 fields"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        write_file(dir / "bad.csv", b.csv);
        auto r = inspect_tabular(dir / "bad.csv", "id", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(r.error().render(), b.message);
    }

    std::string many = "id,v\n";
    for (int i = 0; i < 25; ++i) many += ",v\n";
    write_file(dir / "many.csv", many);
    auto listed = inspect_tabular(dir / "many.csv", "id", std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().render();
    EXPECT_EQ(listed->findings, 25u);
    EXPECT_EQ(listed->finding_items.size(), 20u);
    EXPECT_TRUE(listed->findings_truncated);
    EXPECT_EQ(listed->finding_items.back().row, 20u);
}

}  // namespace
}  // namespace vostrel_core::prepare
