/*
 * Checks that reviews are stored and read back by the content identity of their exact bytes.
 * Publishing goes through publish_review, which must refuse an identity that doesn't belong to the
 * text, while the loading cases write files straight into the store so that load_review meets
 * contents that publishing is not asked to accept. Both routes share the Fixture, whose object
 * path mirrors the place where a published review ends up.
 */
#include "result_text.hpp"
#include "review/review_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/identity.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::review {
namespace {

namespace stdfs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string review_id(std::string_view bytes) { return core::blake3_content_id(core::kReviewV1, bytes); }

// Going through to_report_text gives the tests the stored layout, which matters because the
// identity is taken over bytes and not over the report's values.
std::string report_text(std::string baseline) {
    ReviewReport report;
    report.namespace_ = "vostrel";
    report.baseline = std::move(baseline);
    report.candidate = "candidate";
    report.complete = true;
    return to_report_text(report);
}

struct Fixture {
    TempDir dir;
    // Members are initialized in declaration order, so dir has to stay above workspace, which
    // opens its path.
    store::WorkspaceStore workspace = std::move(store::WorkspaceStore::open(dir.path())).value();
    stdfs::path object(const std::string& id) const { return dir / "objects" / "reviews" / (id + ".json"); }
    // Bytes placed directly in the store under a chosen name.
    void plant(const std::string& id, std::string_view bytes) const {
        stdfs::create_directories(dir / "objects" / "reviews");
        write_file(object(id), bytes);
    }
};

TEST(ReviewStore, KeepsTheExactBytesUnderTheirIdentity) {
    Fixture f;
    const std::string text = report_text("baseline");
    const std::string id = review_id(text);
    ASSERT_EQ(error_of(publish_review(f.workspace, text, id)), "ok");
    // Publishing the same bytes again under the same identity succeeds and leaves the stored text
    // as it was.
    EXPECT_EQ(error_of(publish_review(f.workspace, text, id)), "ok");
    EXPECT_EQ(read_file(f.object(id)), text);
    auto loaded = load_review(f.workspace, id);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->baseline, "baseline");
}

TEST(ReviewStore, PublishRequiresTheIdentityOfTheseBytes) {
    Fixture f;
    const std::string text = report_text("baseline");
    auto report = ReviewReport::from_json(text);
    ASSERT_TRUE(report.ok());
    // The same report without indentation has another identity.
    const std::string compact = json::encode_compact(to_value(*report));
    ASSERT_NE(compact, text);
    EXPECT_EQ(error_of(publish_review(f.workspace, text, review_id(compact))),
              "review identity does not match its content");
    EXPECT_EQ(error_of(publish_review(f.workspace, text, "rev_" + std::string(64, 'a'))),
              "review ID has an invalid prefix");
    // Both refusals happen before anything is written: not even the reviews directory is created.
    EXPECT_FALSE(stdfs::exists(f.dir / "objects" / "reviews"));
}

TEST(ReviewStore, LoadChecksBytesThenTextThenReport) {
    Fixture f;
    const std::string text = report_text("baseline");
    const std::string reindented = json::encode_compact(to_value(*ReviewReport::from_json(text)));
    // The byte 0xff cannot occur in valid UTF-8. The file is still named after its own hash, so it
    // gets past the identity check and fails at the text check.
    const std::string not_utf8 = "{\"namespace\": \"\xff\"}";
    const std::string not_report = "{\"namespace\": \"vostrel\"}";
    struct Case {
        const char* name;
        std::string stored_as;  // the name the bytes are filed under
        std::string bytes;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"re-indented bytes", review_id(text), reindented, "review object identity does not match its filename"},
        {"not UTF-8", review_id(not_utf8), not_utf8, "workspace accepted review is not valid UTF-8"},
        {"not a report", review_id(not_report), not_report,
         "cannot load workspace accepted review: invalid report JSON: missing field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a different file name, so one shared fixture can hold them together.
        f.plant(c.stored_as, c.bytes);
        std::string got = error_of(load_review(f.workspace, c.stored_as));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the rest of the message free.
        EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << got;
    }
    // Nothing was planted under this name, so loading stops at the path before there are bytes to
    // check.
    EXPECT_EQ(error_of(load_review(f.workspace, "review_" + std::string(64, '0')))
                  .rfind("cannot inspect workspace accepted review path", 0),
              0u);
}

}  // namespace
}  // namespace vostrel_core::review
