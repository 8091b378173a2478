/*
 * Checks the inspection of JSONL files through small files written to a temporary directory: line
 * and record counts, findings, limits, field types and the copy of the input. An inspection yields
 * a source, a content id and a fingerprint, which the tests hand to index_jsonl_records to build a
 * map from id digest to record. That second pass must agree with the first and is refused once the
 * file has changed. Larger inputs run with several worker counts, since splitting the work must
 * not alter any result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/errors.hpp"
#include "records/inspect.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Passing a limit fails the whole call with an InvalidArgumentError, unlike a bad line, which
// becomes a finding in a successful result.
TEST(JsonlInspection, LimitsEndTheCall) {
    TempDir dir;
    // The id member plus f0 to f9999 makes 10001 distinct names, one more than allowed.
    std::string many_fields = "{\"id\":1";
    for (int i = 0; i < 10000; ++i) many_fields += ",\"f" + std::to_string(i) + "\":0";
    many_fields += "}\n";
    // Each input is one past its bound: 3 records against 2, a name of 1025 bytes against 1024,
    // and 10001 fields against 10000. The last two run under the default limits.
    struct Case {
        std::string bytes;
        InspectLimits limits;
        std::string message;
    } cases[] = {
        {"{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n", {2, SourceByteLimit::none}, "record diff exceeds 2 records per input"},
        {"{\"id\":1,\"" + std::string(1025, 'n') + "\":0}\n", {}, "JSONL field name exceeds 1024 UTF-8 bytes"},
        {many_fields, {}, "JSONL contains more than 10000 unique top-level fields"},
    };
    for (const auto& c : cases) {
        auto r = inspect_jsonl_with_limits(write_file(dir, "x.jsonl", c.bytes), "id", c.limits);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().render(), c.message);
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
    }
    // Exactly as many records as the limit allows must still pass.
    EXPECT_TRUE(inspect_jsonl_with_limits(write_file(dir, "x.jsonl", "{\"id\":1}\n{\"id\":2}\n"), "id",
                                          {2, SourceByteLimit::none}));
    // The file is the valid one left by the previous call, so only the id field's length, one byte
    // over 4096, can cause the error.
    auto long_id = inspect_jsonl(dir / "x.jsonl", std::string(4097, 'i'));
    EXPECT_EQ(long_id.error().render(), "id field must contain 1 to 4096 UTF-8 bytes");
}

// A line feed ends a line, and bytes after the last one count as one more line. So {"id":1}
// followed by two line feeds has two physical lines, the second of them blank, while an empty file
// has none.
TEST(JsonlInspection, LineEndsAndEmptyFile) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::uint64_t lines, blank, records;
    } cases[] = {
        {"", 0, 0, 0},
        {"\n", 1, 1, 0},
        {"\r\n", 1, 1, 0},
        {"{\"id\":1}", 1, 0, 1},
        {"{\"id\":1}\r", 1, 0, 1},
        {"{\"id\":1}\n\n", 2, 1, 1},
        {" \t\n{\"id\":1}\r\n", 2, 1, 1},
    };
    for (const auto& c : cases) {
        auto r = inspect_jsonl(write_file(dir, "x.jsonl", c.bytes), "id");
        ASSERT_TRUE(r) << r.error().render();
        EXPECT_EQ(r->physical_lines, c.lines) << c.bytes;
        EXPECT_EQ(r->blank_lines, c.blank) << c.bytes;
        EXPECT_EQ(r->records, c.records) << c.bytes;
        // Blank lines are counted but are not findings.
        EXPECT_EQ(r->findings, 0u) << c.bytes;
        // The byte count includes line ends and blank lines.
        EXPECT_EQ(r->bytes, c.bytes.size());
    }
}

TEST(JsonlInspection, ChangesAfterInspectionAreDetected) {
    TempDir dir;
    // One numeric and one string id, so the lookup below has to hash the id together with its
    // kind.
    auto path = write_file(dir, "x.jsonl", "{\"id\":1}\n{\"id\":\"a\"}\n");
    auto inspection = inspect_jsonl(path, "id").value();
    auto map = index_jsonl_records(inspection.source, "id", inspection.dataset_content_id, inspection.fingerprint);
    ASSERT_TRUE(map) << map.error().render();
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(record_id_hash(RecordIdKind::string, "a")).line, 2u);
    EXPECT_TRUE(validate_current_source(path, inspection.fingerprint));

    // The stream is a temporary, destroyed at the end of this statement, so the appended line has
    // reached the file before the next pass opens it.
    std::ofstream(path, std::ios::binary | std::ios::app) << "{\"id\":2}\n";
    // Uses the source and fingerprint from before the append, as a caller holding an old
    // inspection would.
    auto stale = index_jsonl_records(inspection.source, "id", inspection.dataset_content_id, inspection.fingerprint);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().render(), "JSONL changed after inspection");
    EXPECT_TRUE(stale.error().is<core::ConcurrentModificationError>());
    auto moved = validate_current_source(path, inspection.fingerprint);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().render(), "JSONL changed during record diff");
    // Another identity for the same fingerprint is refused at the end of the pass.
    auto now = inspect_jsonl(path, "id").value();
    // Source and fingerprint are fresh and agree with each other; only the content id is old, so
    // it alone must cause the refusal.
    auto wrong = index_jsonl_records(now.source, "id", inspection.dataset_content_id, now.fingerprint);
    EXPECT_EQ(wrong.error().render(), "JSONL changed after inspection");
}

// Lines are parsed on several threads in parts cut at line ends; whatever
// the count, the inspection and the record map are those of one thread.
TEST(JsonlInspection, SameResultAtEveryWorkerCount) {
    TempDir dir;
    // Some records nest members out of order and repeat one: the map's
    // content digests must be those of the parsed values.
    auto record = [](int id, int pad) {
        // For id 11 the inner object is {"b":[1,{"d":2,"c":1}],"a":1,"a":11}. Members are out of
        // order at two depths, and the repeated "a" has differing values unless the id is 1, so
        // keeping the wrong one would change the digest.
        const std::string nested =
            id % 11 == 0 ? ",\"m\":{\"b\":[1,{\"d\":2,\"c\":1}],\"a\":1,\"a\":" + std::to_string(id) + "}" : "";
        return "{\"id\":\"r" + std::to_string(id) + "\",\"x\":" + std::to_string(id % 7) + ".50" + nested +
               ",\"t\":\"caf\xc3\xa9 " + std::string(pad, 'a') + "\"}";
    };
    // Over one 8 MiB batch, with faults of every kind spread over the file;
    // records of one, two and more hash chunks side by side.
    std::string faulty, clean;
    for (int i = 0; i < 12000; ++i) {
        // The first matching rule wins: up to 39 letters at multiples of 13, 2000 to 2199 at other
        // multiples of 17, and 900 to 1199 elsewhere.
        const int pad = i % 13 == 0 ? i % 40 : i % 17 == 0 ? 2000 + i % 200 : 900 + i % 300;
        std::string line = record(i, pad);
        // Must run before the line is replaced below, so that this text keeps the good record.
        // Every fifth line ends in CRLF, which mixes both line ends in one file.
        clean += line + (i % 5 == 0 ? "\r\n" : "\n");
        // The first match decides the fault. Line index 3 gets cut-off JSON, and index 7 gets
        // record(2, 10), which repeats the id r2 of five lines earlier. Index 19 becomes a blank
        // line, which is counted without being a finding.
        if (i % 997 == 3)
            line = "{\"id\":";
        else if (i % 1499 == 7)
            line = record(i - 5, 10);  // a duplicate
        else if (i % 1777 == 9)
            line = "[1]";
        else if (i % 2003 == 11)
            line = "{\"x\":null}";
        else if (i % 2503 == 13)
            line = "{\"id\":null,\"n\":[]}";
        else if (i % 3001 == 17)
            line = "\xff";
        else if (i % 401 == 19)
            line = " ";
        faulty += line + "\n";
    }
    // The id lies outside the range 0 to 11999 used by the loop, so it adds a record and not a
    // duplicate.
    clean += record(99999, 1);  // a last line without its line feed
    for (const std::string& bytes : {faulty, clean}) {
        const auto path = write_file(dir, "x.jsonl", bytes);
        std::optional<std::string> first_text;
        std::optional<SortedRecords> first_map;
        for (std::size_t workers : {1, 2, 8}) {
            InspectLimits limits{kRecordCap, SourceByteLimit::none, workers};
            auto r = inspect_jsonl_with_limits(path, "id", limits);
            ASSERT_TRUE(r) << r.error().render();
            std::string text = json::encode_compact(*r);
            // The run with one worker comes first and becomes the reference for 2 and 8.
            if (!first_text) {
                first_text = text;
                first_map = r->sorted_records;
            }
            EXPECT_EQ(text, *first_text) << workers << " workers";
            // Compares two optionals, so two empty ones are equal. That is what the faulty file
            // gives, as the check after the loop confirms.
            EXPECT_EQ(r->sorted_records, first_map) << workers << " workers";
        }
        if (bytes == faulty) {
            EXPECT_NE(first_text->find("\"findings\":"), std::string::npos);
            // A file with findings yields no sorted records.
            EXPECT_FALSE(first_map.has_value());
        } else {
            auto r = inspect_jsonl(path, "id");
            ASSERT_TRUE(r);
            // Reads the file again through the other route to the map, which must give the same
            // entries in the same order as the inspection kept.
            auto reread = index_jsonl_records(r->source, "id", r->dataset_content_id, r->fingerprint);
            ASSERT_TRUE(reread) << reread.error().render();
            EXPECT_EQ(SortedRecords(reread->begin(), reread->end()), *first_map);
            // The 12000 records of the loop plus the unterminated last line.
            EXPECT_EQ(first_map->size(), 12001u);
        }
    }
}

TEST(JsonlInspection, CopiesTheBytesItReads) {
    // Several batches, and a file with findings: the copy holds every byte
    // the inspection read; without a copy nothing says copied.
    TempDir dir;
    // The padding alone adds up to 9,980,000 bytes, more than 8 MiB (8,388,608).
    std::string many;
    for (int i = 0; i < 40000; ++i)
        many += "{\"id\":" + std::to_string(i) + ",\"t\":\"" + std::string(i % 500, 'x') + "\"}\n";
    for (const std::string& bytes : {many, std::string("{\"id\":1}\n{\"id\":1}\nnot json")}) {
        const auto path = write_file(dir, "x.jsonl", bytes);
        // Frees the name for the second round. On the first there is nothing to remove, and
        // remove() then just returns false.
        stdfs::remove(dir / "copy");
        fs::Fd copy = fs::create_new(dir / "copy", 0600).value();
        InspectLimits limits{kRecordCap, SourceByteLimit::none, 4};
        // The limits hold only a pointer; the descriptor stays with the test and has to outlive
        // the call.
        limits.copy_to = &copy;
        auto r = inspect_jsonl_with_limits(path, "id", limits);
        ASSERT_TRUE(r) << r.error().render();
        EXPECT_TRUE(r->copied) << bytes.size();
        std::ifstream in(dir / "copy", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        EXPECT_FALSE(inspect_jsonl_with_limits(path, "id", {kRecordCap, SourceByteLimit::none, 4})->copied);
    }
}

// Duplicates are found across parts and listed among the other findings in
// line order.
TEST(JsonlInspection, FindingsAcrossPartsStayInLineOrder) {
    TempDir dir;
    std::string bytes = "{\"id\":1}\n{\"id\":2}\n{\"id\"\n{\"id\":3}\n{\"id\":1}\n{\"id\":4}\n[]\n{\"id\":2}\n";
    // Only the worker count is set; the other limits keep their defaults.
    auto r = inspect_jsonl_with_limits(write_file(dir, "x.jsonl", bytes), "id", {.workers = 8});
    ASSERT_TRUE(r) << r.error().render();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& f : r->finding_items) got.emplace_back(f.code, f.line);
    std::vector<std::pair<std::string, std::uint64_t>> want = {
        {"INVALID_JSON", 3}, {"DUPLICATE_ID", 5}, {"NON_OBJECT_RECORD", 7}, {"DUPLICATE_ID", 8}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->duplicate_ids, 2u);
    EXPECT_EQ(r->records, 6u);
}

// The scanner decodes only the id member's text; every other string is
// still counted by its type, at the top level and inside, and still checked.
TEST(JsonlInspection, StringsOutsideTheIdAreTypedWithoutTheirText) {
    TempDir dir;
    // The file holds a backslash followed by x, which is no JSON escape. It sits outside the id,
    // so a scanner that passed over such strings unchecked would accept the line.
    const auto bad = write_file(dir, "bad.jsonl", "{\"id\":\"e\",\"s\":\"bad \\x\"}\n");
    auto refused = inspect_jsonl(bad, "id");
    ASSERT_TRUE(refused) << refused.error().render();
    EXPECT_EQ(refused->invalid_records, 1u);

    // The first id contains an escaped quote and must be hashed as a"b. The second line repeats
    // the id, c and then d, and gives "s" a number where the first line had a string.
    const auto path = write_file(dir, "s.jsonl",
                                 "{\"s\":\"caf\\u00e9\",\"id\":\"a\\\"b\",\"n\":{\"q\":\"y\"},\"t\":[\"z\"]}\n"
                                 "{\"id\":\"c\",\"s\":1,\"id\":\"d\"}\n");
    auto r = inspect_jsonl(path, "id");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->records, 2u);
    EXPECT_EQ(r->findings, 0u);
    std::map<std::string, std::vector<std::string>> types;
    for (const JsonlFieldSummary& f : r->fields) types[f.name] = f.types;
    // The types of both lines are gathered and listed by name, not in the order met: the string
    // came first in the file.
    EXPECT_EQ(types["s"], (std::vector<std::string>{"number", "string"}));
    EXPECT_EQ(types["id"], std::vector<std::string>{"string"});
    EXPECT_EQ(types["n"], std::vector<std::string>{"object"});
    EXPECT_EQ(types["t"], std::vector<std::string>{"array"});
    // The ids hashed are the decoded texts, the last of a repeated member.
    auto map = index_jsonl_records(r->source, "id", r->dataset_content_id, r->fingerprint);
    ASSERT_TRUE(map) << map.error().render();
    EXPECT_TRUE(map->contains(*record_id_digest(json::Type::string, "a\"b")));
    EXPECT_TRUE(map->contains(*record_id_digest(json::Type::string, "d")));
}

}  // namespace vostrel_core::records
