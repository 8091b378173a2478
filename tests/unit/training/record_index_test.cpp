// The export index: identity digests read straight from the record text,
// and the subset view derived in the same parse as the index.
#include <gtest/gtest.h>

#include <string>

#include "core/identity.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/value.hpp"
#include "records/number.hpp"
#include "temp_dir.hpp"
#include "training/record_index.hpp"
#include "training/record_keys.hpp"
#include "training/view_check.hpp"

namespace vostrel_core::training {
namespace {

using testing::TempDir;
using testing::write_file;

// Each line goes through two routes that must agree: a full parse followed by
// jsonl_record_id_digest on the value, and scan_record_identity on the raw text. The lines mix
// spellings of numbers, escaped and blank strings, non-scalar ids and spaces around the colon. In
// {"x":{"id":1}} the only id is nested, so the scan must not take it for the record's own.
TEST(RecordIdentityScan, DigestsTheIdAsTheValueDigestDoes) {
    const char* lines[] = {
        R"({"id":1})",      R"({"id":1.0})",      R"({"id":-0})",           R"({"id":1e2})",
        R"({"id":100E-2})", R"({"id":"a"})",      R"({"id":"a\"b\u00e9"})", R"({"id":"\u0020 "})",
        R"({"id":"  "})",   R"({"id":""})",       R"({"id":null})",         R"({"id":true})",
        R"({"id":[1]})",    R"({"id":{"id":1}})", R"({"x":{"id":1}})",      "{\"x\":1, \"id\" : \"\xc3\xa9\"}",
    };
    for (const char* line : lines) {
        auto value = json::parse_data(line).value();
        const json::Value* id = value.find("id");
        // A line without the field expects an empty optional, not an error: the scan must still
        // succeed and report an object.
        const std::optional<Digest> expected = id ? records::jsonl_record_id_digest(*id) : std::nullopt;
        auto scan = scan_record_identity(line, "id");
        ASSERT_TRUE(scan.ok()) << line;
        EXPECT_TRUE(scan->is_object) << line;
        EXPECT_EQ(scan->id_digest, expected) << line;
    }
}

// Batched hashing through RecordKeyLanes must give, in input order, the same keys as hashing each
// id alone.
TEST(RecordKeyLanes, GivesTheKeysOfTheOneAtATimeRules) {
    // Rounds short, full and past full, and an id too long to share the lanes.
    for (std::size_t count : {1u, 31u, 32u, 33u, 70u}) {
        RecordKeyLanes lanes("seed");
        std::vector<std::string> ids;
        std::vector<RecordKeyLanes::Keys> keys;
        for (std::size_t i = 0; i < count; ++i) {
            // Only the run of 70 reaches index 40, so the 20000-byte id appears there alone, among
            // short ids that must keep their places.
            ids.push_back(i == 40 ? std::string(20000, 'x') : "r" + std::to_string(i));
            records::record_id_hash_input(json::Type::string, ids.back(), lanes.input());
            // push() returns true when the pending ids have to be hashed before more are added, so
            // hash() is drained at once.
            if (lanes.push())
                for (const auto& k : lanes.hash()) keys.push_back(k);
        }
        // Collects whatever the last round left pending. When a round has just been drained this
        // must add nothing, or the size check below would see duplicates.
        for (const auto& k : lanes.hash()) keys.push_back(k);
        ASSERT_EQ(keys.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const Digest id = records::record_id_hash(records::RecordIdKind::string, ids[i]);
            EXPECT_EQ(keys[i].id_digest, id) << count << " " << i;
            // The split key depends on the seed as well as the id, so this seed must equal the one
            // given to the constructor.
            EXPECT_EQ(keys[i].split_key, training_split_key("seed", id)) << count << " " << i;
        }
    }
}

// The view made while indexing is compared with the one inspect_subset_view finds on its own, so
// no selected count needs to be hard-coded here.
TEST(TrainingIndex, DerivesTheViewTheInspectionFinds) {
    auto recipe = JsonlSubsetRecipe::from_json(
                      R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,)"
                      R"("where":[{"field":"keep","op":"eq","value":true}],"sample":{"rate_bps":7000,"seed":"s"}})")
                      .value();
    auto config = TrainingExportConfig::create("seed", {"train=9", "test=1"}, 1000, 1073741824).value();
    // A few lines, and enough to be cut into parts on every core.
    std::string many;
    // i % 3 is 0 for 6667 of the 20000 ids, which leaves 13333 with keep true for the recipe's
    // sample to thin out further.
    for (int i = 0; i < 20000; ++i)
        many += "{\"id\":" + std::to_string(i) + ",\"keep\":" + (i % 3 ? "true" : "false") + "}\n";
    // The short file has a CRLF ending, an empty line, a line of spaces and no final newline. Its
    // first record takes bytes 0 to 19 and the second starts at 26, so an offset that ignored the
    // skipped bytes would be wrong.
    const std::string files[] = {
        "{\"id\":1,\"keep\":true}\r\n\n  \n{\"id\":\"b\",\"keep\":false}\n{\"id\":3,\"keep\":true}", many};
    for (const std::string& bytes : files) {
        TempDir dir;
        write_file(dir / "data.jsonl", bytes);
        // The content id is computed from the very bytes written above, because inspection refuses
        // a source whose content differs from its binding.
        auto source = TrainingSourceBinding::create("ds_" + std::string(64, '1'), "rev_" + std::string(64, '2'),
                                                    "recordstate_" + std::string(64, '3'),
                                                    core::blake3_content_id(core::kJsonlRecordsetV1, bytes), "id",
                                                    std::nullopt, std::nullopt)
                          .value();
        auto inspected = inspect_subset_view(dir / "data.jsonl", source, recipe);
        ASSERT_TRUE(inspected.ok()) << inspected.error().render();
        fs::Fd file = fs::open_read(dir / "data.jsonl").value();
        auto index = index_training_records(file, source, &recipe, config);
        ASSERT_TRUE(index.ok()) << index.error().render();
        ASSERT_TRUE(index->view);
        EXPECT_EQ(*index->view, *inspected);
        EXPECT_EQ(index->records.size(), inspected->selected_records);
        for (const IndexedTrainingRecord& record : index->records) {
            // Offsets count from the start of the whole file, even if it was indexed in parts.
            // Cutting the record out and scanning it again shows that offset, length and digest
            // belong together.
            const std::string line = bytes.substr(record.offset, record.length);
            EXPECT_EQ(record.id_digest, scan_record_identity(line, "id").value().id_digest) << line;
        }

        // Without a recipe every record is indexed and no view is made.
        fs::Fd again = fs::open_read(dir / "data.jsonl").value();
        auto all = index_training_records(again, source, nullptr, config);
        ASSERT_TRUE(all.ok());
        EXPECT_FALSE(all->view);
        // Records with keep false count here too, so the short file gives 3 and the long one
        // 20000.
        EXPECT_EQ(all->records.size(), inspected->source_records);
    }
}

}  // namespace
}  // namespace vostrel_core::training
