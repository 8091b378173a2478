/*
 * Checks that a declared change stays tied to the state it started from, and that staged data
 * still matches what is stored or live. One fixture builds a real image folder workspace on disk
 * and declares a change in it; its tests move the anchor or publish a false record. The other has
 * just a configuration and a JSONL file, and its tests rewrite that file to produce record states.
 * Where one input breaks two rules, the expected message fixes which check comes first, so
 * reordering checks in the code under test fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "store/workspace_store.hpp"
#include "temp_dir.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/declaration.hpp"
#include "workspace/identity.hpp"
#include "workspace/init.hpp"
#include "workspace/session.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class DeclaredChange : public ::testing::Test {
protected:
    // The order matters: the dataset must exist before the workspace is initialized from it, and
    // the workspace before a session can load it and declare a change. A failed ASSERT here keeps
    // the test body from running.
    void SetUp() override {
        stdfs::create_directories(dir / "ds/train/cat");
        write_file(dir / "ds/train/cat/a.txt", "a");
        ASSERT_TRUE(initialize_workspace(dir / "ds", state(), 1).ok());
        Session session(state());
        auto loaded = session.workspace(DatasetCheck::on);
        ASSERT_TRUE(loaded.ok());
        // Copied into the fixture, because the session ends with SetUp while the tests still need
        // the configuration.
        workspace = **loaded;
        auto declared = begin_changeset(session, 1, "edit", "task", "agent");
        ASSERT_TRUE(declared.ok()) << declared.error().render();
        declaration = std::move(*declared);
    }
    // Beside `ds`, not inside it, so the state files are not part of the dataset.
    stdfs::path state() const { return dir / "state"; }

    TempDir dir;
    LoadedWorkspace workspace;
    store::ChangeDeclaration declaration;
};

TEST_F(DeclaredChange, AnchorChecksTheBaseBeforeHead) {
    Session session(state());
    auto found = session.image_folder_head();
    ASSERT_TRUE(found.ok());
    const ImageFolderHead* head = *found;
    const std::string foreign = "change declaration does not belong to this dataset workspace";
    const std::string moved = "workspace HEAD changed after the change declaration was created";
    struct Case {
        std::string adapter, dataset_id, head_revision;
        // Empty keeps the base inventory of the declaration.
        std::optional<std::string> base_inventory;
        std::string expected;
    };
    const std::string other_rev = "rev_" + std::string(64, '1');
    // An empty expectation means accepted. The third case decides the order: both the revision and
    // the base inventory are wrong, and the answer is `foreign`, so the base is compared before
    // HEAD. The second case has the same wrong revision with the right base and gives `moved`. The
    // last two change only the adapter or only the dataset id.
    const Case cases[] = {
        {"imagefolder", head->dataset_id, head->revision.revision_id, std::nullopt, ""},
        {"imagefolder", head->dataset_id, other_rev, std::nullopt, moved},
        {"imagefolder", head->dataset_id, other_rev, "inventory_" + std::string(64, '2'), foreign},
        {"jsonl", head->dataset_id, head->revision.revision_id, std::nullopt, foreign},
        {"imagefolder", "ds_" + std::string(64, '3'), head->revision.revision_id, std::nullopt, foreign},
    };
    for (const Case& c : cases) {
        // A fresh copy, so that an inventory replaced in one case does not carry over to the next.
        store::ChangeDeclaration d = declaration;
        if (c.base_inventory) d.base_inventory_id = c.base_inventory;
        Status st = validate_change_anchor(d, c.adapter, c.dataset_id, c.head_revision, head->baseline);
        EXPECT_EQ(st.ok() ? "" : st.error().render(), c.expected);
        if (c.expected == moved) {
            EXPECT_TRUE(st.error().is<core::ConcurrentModificationError>());
        }
    }
    // The same declaration and configuration give both answers; the revision alone decides whether
    // the change is active.
    EXPECT_TRUE(change_is_active(declaration, workspace.config, head->revision.revision_id));
    EXPECT_FALSE(change_is_active(declaration, workspace.config, other_rev));
}

TEST_F(DeclaredChange, ContextRefusesAChangesetWhoseSummaryLies) {
    // Added after the declaration, so the dataset now differs from the base and there is something
    // to stage.
    write_file(dir / "ds/train/cat/b.txt", "b");
    Session staging(state());
    auto staged = stage_changeset(staging, 1, declaration.change_id);
    ASSERT_TRUE(staged.ok()) << staged.error().render();
    Session loading(state());
    auto context = load_changeset_context(loading, declaration.change_id, staged->changeset_id);
    ASSERT_TRUE(context.ok()) << context.error().render();
    EXPECT_EQ(context->candidate.content_id().value(), store::candidate_inventory_id(*staged));

    // A consistent record with its identity recomputed, but a wrong count.
    store::ChangesetSummary wrong = store::summary(*staged);
    wrong.added += 1;
    // create derives the identity from the wrong summary, so the record agrees with itself and
    // still names the true inventories. Only a comparison with those inventories can reveal the
    // extra added file.
    auto forged = store::DatasetChangeset::create(staged->change_id, staged->dataset_id, staged->adapter,
                                                  staged->base_revision_id, store::base_inventory_id(*staged),
                                                  store::candidate_inventory_id(*staged), wrong, staged->coverage);
    ASSERT_TRUE(forged.ok());
    auto store = store::WorkspaceStore::open(state());
    // Publishing accepts the record, so the mismatch has to be caught on loading.
    ASSERT_TRUE(store->publish_changeset(*forged).ok());
    Session refusing(state());
    auto refused = load_changeset_context(refusing, declaration.change_id, forged->changeset_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().render(), "staged changeset summary does not match its inventory objects");
}

// A keyed JSONL file and a descriptor tracking it.
class LiveRecords : public ::testing::Test {
protected:
    // No workspace is initialized here: the functions under test take the configuration directly.
    // The data file does not exist until state_of writes it.
    void SetUp() override {
        config.adapter = std::string(kJsonlAdapter);
        config.dataset_id = "ds_" + std::string(64, 'a');
        config.dataset_path = (dir / "data.jsonl").string();
        config.adapter_config = JsonlAdapterConfig{"id", std::nullopt};
    }
    // Overwrites the live file on each call, so the file holds the last text passed while earlier
    // bundles keep describing theirs. EXPECT is used because ASSERT does not compile in a function
    // that returns a value.
    records::JsonlRecordStateBundle state_of(std::string_view text) {
        write_file(dir / "data.jsonl", text);
        auto built = records::build_jsonl_record_state(dir / "data.jsonl", "id");
        EXPECT_TRUE(built.ok()) << built.error().render();
        return built->bundle();
    }
    TempDir dir;
    WorkspaceConfig config;
};

constexpr std::string_view kBase = "{\"id\":1,\"a\":\"x\",\"b\":2}\n{\"id\":2,\"a\":\"y\",\"b\":3}\n";

TEST_F(LiveRecords, SummaryOfARecordChange) {
    struct Case {
        std::string candidate;
        store::RecordChangesetSummary expected;
    };
    // The third case adds id 3 and leaves 2 records unchanged. The fourth drops id 1 and changes
    // `b` of id 2 from 3 to 4, hence the two ones and no unchanged record. The first flag is true
    // only in the second case: the bytes differ in the third and fourth too, but there the records
    // differ as well. The last case repeats id 1 and gets the default summary.
    const Case cases[] = {
        // Staging refuses equal states before; here only the unchanged count is set.
        {std::string(kBase), store::RecordChangesetSummary{0, 0, 0, 0, 2, false, true}},
        // Member order and spacing only: every record unchanged, bytes differ.
        {"{\"b\":2, \"a\":\"x\", \"id\":1}\n{\"id\":2,\"a\":\"y\",\"b\":3}\n",
         store::RecordChangesetSummary{0, 0, 0, 0, 2, true, true}},
        {std::string(kBase) + "{\"id\":3}\n", store::RecordChangesetSummary{1, 0, 0, 0, 2, false, true}},
        {"{\"id\":2,\"a\":\"y\",\"b\":4}\n", store::RecordChangesetSummary{0, 1, 1, 0, 0, false, true}},
        // A structural finding: no diff at all.
        {std::string(kBase) + "{\"id\":1}\n", store::RecordChangesetSummary{}},
    };
    records::JsonlRecordStateBundle base = state_of(kBase);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        // Building the candidate overwrites the file `base` was built from; the comparison works
        // on the two states, not on the file.
        auto summary = record_changeset_summary(base, state_of(c.candidate));
        ASSERT_TRUE(summary.ok()) << summary.error().render();
        EXPECT_EQ(*summary, c.expected);
    }
    // Two equal states are accepted above when they hold records; with no record on either side
    // the summary is refused.
    records::JsonlRecordStateBundle empty = state_of("");
    auto nothing = record_changeset_summary(empty, state_of(""));
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().render(), "record changeset cannot be empty");
}

TEST_F(LiveRecords, LiveScanGuardsTheStagedCandidate) {
    // The bundle keeps a name because `staged` is bound to what its state() returns and is used
    // until the end of the test.
    const records::JsonlRecordStateBundle bundle = state_of(kBase);
    const records::JsonlRecordState& staged = bundle.state();
    // state_of has just written this text, so the live file still equals the staged candidate.
    auto live = ensure_live_record_candidate(config, staged, "check");
    ASSERT_TRUE(live.ok()) << live.error().render();

    write_file(dir / "data.jsonl", std::string(kBase) + "{\"id\":3}\n");
    // The last argument names the step about to run and ends up in the message, here as "before
    // seal".
    live = ensure_live_record_candidate(config, staged, "seal");
    ASSERT_FALSE(live.ok());
    EXPECT_TRUE(live.error().is<core::UnstagedChangesError>());
    EXPECT_EQ(live.error().render(),
              "live JSONL dataset differs from the staged changeset; stage it again before seal");

    // A changed file the index refuses gets the index's own refusal.
    std::string over_cap;
    // `<=` makes one record more than the cap: ids 0 to 250000 are 250001 records. The ids are
    // distinct, so no duplicate id gets in the way of the cap.
    for (std::uint64_t i = 0; i <= records::kRecordCap; ++i) over_cap += "{\"id\":" + std::to_string(i) + "}\n";
    write_file(dir / "data.jsonl", over_cap);
    live = ensure_live_record_candidate(config, staged, "check");
    ASSERT_FALSE(live.ok());
    EXPECT_FALSE(live.error().is<core::UnstagedChangesError>());
    EXPECT_EQ(live.error().render(), "record diff exceeds 250000 records per input");

    // A link to an exact copy is still refused, and so is a missing file.
    write_file(dir / "copy.jsonl", kBase);
    // The file has to go before the link can take its name, and the gap between the two steps
    // serves to test the missing file.
    stdfs::remove(dir / "data.jsonl");
    EXPECT_EQ(scan_live_record_state(config).error().render(), "workspace JSONL dataset path changed");
    stdfs::create_symlink(dir / "copy.jsonl", dir / "data.jsonl");
    // The link's target has exactly the staged bytes, so a comparison of content alone would
    // accept it.
    auto linked = ensure_live_record_candidate(config, staged, "check");
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(linked.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(linked.error().render(), "workspace JSONL dataset path must remain a direct regular file");
}

TEST_F(LiveRecords, RecordAnchorChecksIdentitiesBeforeTheIdField) {
    records::JsonlRecordStateBundle head = state_of(kBase);
    const std::string rev = "rev_" + std::string(64, '1');
    // Anchored to the revision `rev` and to the record state of kBase; the cases below vary one or
    // both of these.
    auto declared = store::ChangeDeclaration::create_for_state(
        config.dataset_id, "jsonl", rev, head.state().record_state_id, "i", "t", "agent", std::string(kToolVersion));
    ASSERT_TRUE(declared.ok()) << declared.error().render();
    const std::string foreign = "change declaration does not belong to this JSONL workspace";
    const std::string moved = "workspace HEAD changed after the change declaration was created";
    // Differs from the fixture's configuration in the id field alone.
    WorkspaceConfig other_field = config;
    other_field.adapter_config->id_field = "key";
    struct Case {
        const WorkspaceConfig* config;
        std::string dataset_id, head_revision;
        std::string head_text;
        std::string expected;
    };
    const std::string other_rev = "rev_" + std::string(64, '2');
    const std::string edited = std::string(kBase) + "{\"id\":3}\n";
    // Two cases break two rules each. With another revision and an edited head the answer is
    // `foreign`, so the record state is compared before the revision. With another revision and
    // the wrong id field it is `moved`, so the id field comes last. The first case also relies on
    // equal text giving an equal record state identity when it is built again.
    const Case cases[] = {
        {&config, config.dataset_id, rev, std::string(kBase), ""},
        {&config, config.dataset_id, other_rev, std::string(kBase), moved},
        {&config, config.dataset_id, other_rev, edited, foreign},
        {&config, "ds_" + std::string(64, 'b'), rev, std::string(kBase), foreign},
        {&other_field, config.dataset_id, rev, std::string(kBase),
         "workspace id_field does not match its baseline "
         "record state"},
        {&other_field, config.dataset_id, other_rev, std::string(kBase), moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // state_of builds with "id" whatever configuration the case uses, which is what makes
        // `other_field`, with "key", disagree with the head state.
        Status st =
            validate_record_change_anchor(*declared, *c.config, c.dataset_id, c.head_revision, state_of(c.head_text));
        EXPECT_EQ(st.ok() ? "" : st.error().render(), c.expected);
    }
}

}  // namespace
}  // namespace vostrel_core::workspace
