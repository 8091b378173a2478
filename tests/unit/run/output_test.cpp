/*
 * Checks how classify_run_output grades an output path: safe when nothing is there, dangerous when
 * it holds a delivery that can be proved to come from the same intent, and fatal otherwise. The
 * marker helper builds a receipt with a matching identity, commit writes its copies into the
 * delivery and the run state, and level runs the classification. Each refusal starts from a valid
 * delivery and spoils one aspect of it. A marker needs its target directory to exist first,
 * because it records the canonical path.
 */
#include "run/output.hpp"

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "platform/json/value.hpp"
#include "run/errors.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::run {
namespace {

namespace stdfs = std::filesystem;

constexpr core::IdentityKind kReceipt{"piped", core::detail::with_nul("vostrel-pipeline-receipt-v1")};
const std::string kIntent = "intent_" + std::string(64, '1');
const std::string kPipeline = "pipe_" + std::string(64, '2');

// A marker for the delivery at `target`, its receipt identity computed.
std::string marker(const stdfs::path& target, const std::function<void(json::Object&)>& edit = {}) {
    json::Object doc;
    doc.set("namespace", "vostrel");
    doc.set("pipeline_receipt_schema_version", 1);
    doc.set("status", "committed");
    doc.set("pipeline_id", kPipeline);
    doc.set("final_revision", "rev_" + std::string(64, '3'));
    json::Object run;
    run.set("intent_id", kIntent);
    doc.set("run", json::Value(std::move(run)));
    doc.set("delivery", stdfs::canonical(target).string());
    // The edit runs before the identity is computed, so an edited marker still has a matching
    // receipt identity. A refusal then comes from the changed field and not from a broken hash.
    if (edit) edit(doc);
    // The hash covers the compact form of the document before pipeline_receipt_id is added, since
    // an identity cannot include itself.
    std::string id = core::blake3_content_id(kReceipt, json::to_compact(json::Value(doc)));
    doc.set("pipeline_receipt_id", id);
    return json::to_pretty(json::Value(doc));
}

// Writes the same text to the marker, the delivered receipt and the state receipt, whose path is
// built from the intent and pipeline identities. With state false the last one is not written, but
// a copy from an earlier call stays in place.
void commit(const stdfs::path& root, const stdfs::path& target, const std::string& text, bool state = true) {
    stdfs::create_directories(target);
    testing::write_file(target / ".vostrel-commit.json", text);
    testing::write_file(target / "pipeline-receipt.json", text);
    stdfs::path receipt = root / ".vostrel/runs" / kIntent / "workspace/state/pipelines" / kPipeline;
    stdfs::create_directories(receipt);
    if (state) testing::write_file(receipt / "receipt.json", text);
}

AuthorizationLevel level(const stdfs::path& root, const std::string& output, const std::string& intent = kIntent) {
    auto decision = classify_run_output(root, output, intent);
    EXPECT_TRUE(decision.ok());
    return decision->level;
}

TEST(RunOutput, Classes) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    testing::write_file(root / "file", "x");
    stdfs::create_directories(root / "empty");
    stdfs::create_directories(root / "foreign");
    testing::write_file(root / "foreign/a", "");
    stdfs::create_directory_symlink(root / "empty", root / "link");

    // Missing parents are no obstacle: nothing exists at the path, so nothing can be overwritten.
    EXPECT_EQ(level(root, "missing/deeper"), AuthorizationLevel::safe);
    EXPECT_EQ(level(root, "file"), AuthorizationLevel::fatal);
    // An existing directory is refused even when empty, because it carries no proof of an earlier
    // delivery.
    EXPECT_EQ(level(root, "empty"), AuthorizationLevel::fatal);
    EXPECT_EQ(level(root, "foreign"), AuthorizationLevel::fatal);
    EXPECT_EQ(level(root, "../x"), AuthorizationLevel::fatal);
    EXPECT_EQ(level(root, "link"), AuthorizationLevel::fatal);
    // The link is refused as an ancestor too, although x does not exist behind it.
    EXPECT_EQ(level(root, "link/x"), AuthorizationLevel::fatal);
    // A root that cannot be resolved gives an error, not a level, so callers must check the result
    // before reading it.
    auto unresolved = classify_run_output(root / "absent", "out", kIntent);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().find<RunControlError>()->code, "RUN_PATH_INVALID");
}

TEST(RunOutput, CommittedDeliveries) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    const stdfs::path out = root / "out";
    stdfs::create_directories(out);

    commit(root, out, marker(out));
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::dangerous);
    EXPECT_EQ(classify_run_output(root, "out", kIntent)->status, AuthorizationStatus::confirmation_required);
    // The files are unchanged and only the intent differs, so a delivery counts only for the
    // intent that made it.
    EXPECT_EQ(level(root, "out", "intent_" + std::string(64, '9')), AuthorizationLevel::fatal);
    // An extra member counts when the receipt identity covers it.
    commit(root, out, marker(out, [](json::Object& d) { d.set("extra", json::Value::number_text("1.50")); }));
    // The number is written as 1.50. Rewriting it as 1.5 while reading would change the hash, so
    // its spelling has to be kept.
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::dangerous);

    struct Case {
        std::string name;
        std::function<void(json::Object&)> edit;
    };
    const std::vector<Case> fatal = {
        {"status", [](json::Object& d) { d.set("status", "Committed"); }},
        {"namespace", [](json::Object& d) { d.set("namespace", "Vostrel"); }},
        {"schema 2", [](json::Object& d) { d.set("pipeline_receipt_schema_version", 2); }},
        {"schema text", [](json::Object& d) { d.set("pipeline_receipt_schema_version", "1"); }},
        {"revision case", [](json::Object& d) { d.set("final_revision", "rev_" + std::string(63, '3') + "A"); }},
        {"no run", [](json::Object& d) { std::erase_if(d.members(), [](auto& m) { return m.key == "run"; }); }},
        {"delivery", [](json::Object& d) { d.set("delivery", "/elsewhere"); }},
    };
    for (const auto& c : fatal) {
        // Every round overwrites all the copies, so a case does not inherit the edit of the one
        // before.
        commit(root, out, marker(out, c.edit));
        EXPECT_EQ(level(root, "out"), AuthorizationLevel::fatal) << c.name;
    }
    // Copies that differ, a missing state receipt, an unrecomputed member.
    std::string good = marker(out);
    commit(root, out, good);
    // One added newline leaves the JSON value equal, so the copies are compared as text.
    testing::write_file(out / "pipeline-receipt.json", good + "\n");
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::fatal);
    // The state receipt from the earlier commits must go first, since the next call would
    // otherwise leave it in place.
    stdfs::remove_all(root / ".vostrel");
    commit(root, out, good, false);
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::fatal);
    std::string tampered = good;
    // Replacing the opening brace adds a member and keeps the JSON valid. The copies agree with
    // one another, but the stored identity was computed without the new member.
    tampered.replace(0, 1, "{\"added\": true,");
    commit(root, out, tampered);
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::fatal);
    // A marker that is a link to a valid marker.
    commit(root, out, good);
    // The content reachable through the link is still valid, so the refusal rests on the marker
    // being a link.
    stdfs::rename(out / ".vostrel-commit.json", root / "marker.json");
    stdfs::create_symlink(root / "marker.json", out / ".vostrel-commit.json");
    EXPECT_EQ(level(root, "out"), AuthorizationLevel::fatal);
}

}  // namespace
}  // namespace vostrel_core::run
