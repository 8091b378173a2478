/*
 * Runs the same workspace entry points against an imagefolder and a keyed JSONL workspace that
 * live side by side in one temporary directory. The fixture initializes both before each test, and
 * a test opens a fresh Session on one of the two state directories and passes it to the entry
 * point. One test checks which status fields each adapter fills in, the other pins the exact text
 * with which a command answers a workspace of the other kind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "result_text.hpp"
#include "temp_dir.hpp"
#include "workspace/check.hpp"
#include "workspace/history.hpp"
#include "workspace/init.hpp"
#include "workspace/seal.hpp"
#include "workspace/selector.hpp"
#include "workspace/session.hpp"
#include "workspace/staged_change.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::message_of;
using testing::TempDir;
using testing::write_file;

// One workspace of each kind, each answered by its own adapter.
class BothKinds : public ::testing::Test {
protected:
    // Each state directory is a sibling of its dataset, not inside it. A failed ASSERT here is
    // fatal, and gtest then skips the test body, so no test runs on a half-built pair.
    void SetUp() override {
        stdfs::create_directories(dir / "images/train/cat");
        write_file(dir / "images/train/cat/a.txt", "a");
        ASSERT_TRUE(initialize_workspace(dir / "images", images(), 1).ok());
        write_file(dir / "data.jsonl", "{\"id\":1}\n{\"id\":2}\n");
        auto jsonl =
            initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", records(), "id", std::nullopt, std::nullopt);
        ASSERT_TRUE(jsonl.ok()) << jsonl.error().render();
    }
    stdfs::path images() const { return dir / "images.state"; }
    stdfs::path records() const { return dir / "records.state"; }

    TempDir dir;
};

TEST_F(BothKinds, StatusComesFromTheDescriptorsAdapter) {
    for (const auto& [state, adapter] : {std::pair{images(), "imagefolder"}, std::pair{records(), "jsonl"}}) {
        SCOPED_TRACE(adapter);
        Session session(state);
        auto status = status_workspace(session, 1);
        ASSERT_TRUE(status.ok()) << status.error().render();
        EXPECT_EQ(status->adapter, adapter);
        EXPECT_TRUE(status->clean);
        // The head of an imagefolder workspace is named by an inventory id and that of a JSONL
        // workspace by a record state id, so exactly one of these two optionals is set in each
        // round.
        EXPECT_EQ(status->head_inventory_id.has_value(), std::string(adapter) == "imagefolder");
        EXPECT_EQ(status->head_state_id.has_value(), std::string(adapter) == "jsonl");
    }
}

// What only one kind can do is refused by the other with its own message.
TEST_F(BothKinds, EachKindRefusesTheOthersCommands) {
    // Made-up identities with 64-digit digests. The expected texts speak of the workspace kind, so
    // a lookup error about one of these ids would fail the comparison.
    const std::string chg = "chg_" + std::string(64, '1');
    const std::string cs = "changeset_" + std::string(64, '2');
    const stdfs::path out = dir / "out.jsonl";
    struct Case {
        // Selects the workspace the command is run on, which for the refusals is the kind that
        // does not support it.
        bool jsonl;
        std::function<std::string(Session&)> run;
        std::string expected;
    };
    const Case cases[] = {
        {false, [&](Session& s) { return message_of(materialize_revision(s, "rev_" + std::string(64, '3'), out)); },
         "revision materialization requires a keyed JSONL workspace"},
        {false,
         [&](Session& s) { return message_of(seal_changeset_detached(s, "m", std::nullopt, chg, cs, std::nullopt)); },
         "detached sealing requires a keyed JSONL workspace"},
        {false,
         [&](Session& s) {
             // With neither id given, an imagefolder workspace answers with success and no pair.
             // The three outcomes map to different texts, so an empty string proves that the call
             // succeeded and that the optional is empty.
             auto pair = resolve_optional_changeset_context(s, std::nullopt, std::nullopt);
             return pair.ok() ? (pair->has_value() ? "a pair" : "") : pair.error().render();
         },
         ""},
        {true, [&](Session& s) { return message_of(plan_workspace(s)); },
         "JSONL workspace plan requires --change and --changeset"},
        {true, [&](Session& s) { return message_of(check_workspace(s, 1, 6)); },
         "JSONL workspace check requires --change and --changeset"},
        {true, [&](Session& s) { return message_of(seal_workspace(s, 1, "m", std::nullopt)); },
         "workspace is not an imagefolder workspace"},
        // The argument is checked before the kind.
        {true, [&](Session& s) { return message_of(seal_workspace(s, 1, "", std::nullopt)); },
         "message must contain 1 to 4096 UTF-8 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A session per case keeps whatever one command loaded from answering for the next.
        Session session(c.jsonl ? records() : images());
        EXPECT_EQ(c.run(session), c.expected);
    }
}

}  // namespace
}  // namespace vostrel_core::workspace
