#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "records/state.hpp"
#include "records/state_cache.hpp"
#include "records/state_store.hpp"
#include "record_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

namespace stdfs = std::filesystem;
using testing::mode_of;
using testing::numbered;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace {

BuiltJsonlRecordState build_named_state(const TempDir& dir, std::string_view name, const std::string& bytes) {
    return build_jsonl_record_state(write_file(dir, name, bytes), "id").value();
}

std::vector<fs::FileFingerprint> page_files(const store::WorkspaceStore& store, const JsonlRecordState& state) {
    std::vector<fs::FileFingerprint> out;
    for (const auto& id : state.page_ids) out.push_back(*store.object_fingerprint(store::kRecordPages, id));
    return out;
}

}  // namespace

// The binary form is written on publication and on a load that had to read
// the pages; a load goes through it only while it holds this very state and
// the page files it was made from, and anything else falls back to the pages
// and writes it again.
TEST(RecordStateCache, LoadsThroughItOrFallsBackAndRepairs) {
    TempDir data;
    const auto built = build_named_state(data, "a.jsonl", numbered(0, 50003));
    const auto other = build_named_state(data, "b.jsonl", numbered(1, 50004));
    ASSERT_EQ(built.pages().size(), 2u);

    struct Case {
        const char* name;
        void (*spoil)(const stdfs::path& state_dir, const stdfs::path& file, const stdfs::path& other_file);
        bool rewritten;     // the load writes the binary form again
        bool racy = false;  // a page file written just before that load
    } cases[] = {
        {"intact", [](const stdfs::path&, const stdfs::path&, const stdfs::path&) {}, false},
        {"missing", [](const stdfs::path&, const stdfs::path& file, const stdfs::path&) { stdfs::remove(file); }, true},
        {"empty", [](const stdfs::path&, const stdfs::path& file, const stdfs::path&) { write_file(file, ""); }, true},
        {"truncated",
         [](const stdfs::path&, const stdfs::path& file, const stdfs::path&) {
             stdfs::resize_file(file, stdfs::file_size(file) - 1);
         },
         true},
        {"a byte flipped",
         [](const stdfs::path&, const stdfs::path& file, const stdfs::path&) {
             std::string bytes = read_file(file);
             bytes[bytes.size() / 2] ^= 1;
             write_file(file, bytes);
         },
         true},
        {"another version",
         [](const stdfs::path&, const stdfs::path& file, const stdfs::path&) {
             std::string bytes = read_file(file);
             bytes[bytes.find("-v2") + 2] = '3';
             write_file(file, bytes);
         },
         true},
        {"another state's",
         [](const stdfs::path&, const stdfs::path& file, const stdfs::path& other_file) {
             write_file(file, read_file(other_file));
         },
         true},
        {"a page file written again",
         [](const stdfs::path& state_dir, const stdfs::path&, const stdfs::path&) {
             for (const auto& page : stdfs::directory_iterator(state_dir / "objects/record-pages")) {
                 std::string bytes = read_file(page.path());
                 stdfs::remove(page.path());
                 write_file(page.path(), bytes);
                 // Its time ahead of the load's clock, however long the load waits to start.
                 stdfs::last_write_time(page.path(), stdfs::file_time_type::clock::now() + std::chrono::hours(1));
                 break;
             }
         },
         true, true},
        {"unwritable",
         [](const stdfs::path& state_dir, const stdfs::path&, const stdfs::path&) {
             stdfs::remove_all(state_dir / "cache");
             write_file(state_dir / "cache", "");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = store::WorkspaceStore::open(dir.path()).value();
        ASSERT_TRUE(publish_record_state(store, other.view()));
        ASSERT_TRUE(publish_record_state(store, built.view()));
        const std::string id = built.state().record_state_id;
        const stdfs::path file = dir / ("cache/record-states/" + id + ".bin");
        const stdfs::path other_file = dir / ("cache/record-states/" + other.state().record_state_id + ".bin");
        ASSERT_TRUE(stdfs::is_regular_file(file));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(dir / "cache/record-states"), 0700u);

        c.spoil(dir.path(), file, other_file);
        const std::string before = stdfs::is_regular_file(file) ? read_file(file) : "";
        auto loaded = load_record_state(store, id);
        ASSERT_TRUE(loaded) << loaded.error().render();
        EXPECT_EQ(loaded->state(), built.state());
        EXPECT_EQ(loaded->pages(), built.pages());
        const std::string after = stdfs::is_regular_file(file) ? read_file(file) : "";
        EXPECT_EQ(after != before, c.rewritten);
        if (c.rewritten) {
            // Made of the pages as read, it holds them, unless a page file was
            // written so close to that read that its fingerprint cannot tell.
            const auto held = decode_state_cache(after, built.state(), page_files(store, built.state()));
            EXPECT_EQ(held.has_value(), !c.racy);
            if (held) {
                EXPECT_EQ(*held, built.pages());
            }
            EXPECT_EQ(mode_of(file), 0600u);
        }
    }
}

// A load that goes through the binary form takes its facts from it: a form
// with the right checksum and page files is believed.
TEST(RecordStateCache, ALoadReadsTheFactsItHolds) {
    TempDir data;
    const auto built = build_named_state(data, "a.jsonl", numbered(0, 3));
    TempDir dir;
    auto store = store::WorkspaceStore::open(dir.path()).value();
    ASSERT_TRUE(publish_record_state(store, built.view()));
    auto pages = built.pages();
    pages[0].facts[0].line = 99;
    auto marked = JsonlRecordStateBundle::create(built.state(), pages).value();
    const std::string id = built.state().record_state_id;
    ASSERT_TRUE(
        store.save_cache_file(store::kRecordStateCache, id,
                              *encode_state_cache(marked, page_files(store, built.state()), fs::realtime_ns())));
    EXPECT_EQ(load_record_state(store, id).value().pages()[0].facts[0].line, 99u);

    // A missing page file fails the load as it always did, binary form or not.
    stdfs::remove(dir / ("objects/record-pages/" + built.state().page_ids[0] + ".json"));
    EXPECT_FALSE(load_record_state(store, id));

    // Facts spelled in upper case are kept by their pages only.
    pages = built.pages();
    pages[0].facts[0].record_id_case = 1;
    marked = JsonlRecordStateBundle::create(built.state(), pages).value();
    EXPECT_FALSE(encode_state_cache(marked, std::vector<fs::FileFingerprint>(pages.size()), 0));
}

}  // namespace vostrel_core::records
