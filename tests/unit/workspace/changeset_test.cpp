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
#include "workspace/staging.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class DeclaredChange : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir / "ds/train/cat");
        write_file(dir / "ds/train/cat/a.txt", "a");
        ASSERT_TRUE(initialize_workspace(dir / "ds", state(), 1).ok());
        auto loaded = load_workspace(state(), DatasetCheck::on);
        ASSERT_TRUE(loaded.ok());
        workspace = std::move(*loaded);
        auto declared = begin_changeset(state(), 1, "edit", "task", "agent");
        ASSERT_TRUE(declared.ok()) << declared.error().render();
        declaration = std::move(*declared);
    }
    stdfs::path state() const { return dir / "state"; }

    TempDir dir;
    LoadedWorkspace workspace;
    store::ChangeDeclaration declaration;
};

TEST_F(DeclaredChange, AnchorChecksTheBaseBeforeHead) {
    auto head = resolve_head(workspace.state_dir, workspace.config);
    ASSERT_TRUE(head.ok());
    const std::string foreign = "change declaration does not belong to this dataset workspace";
    const std::string moved = "workspace HEAD changed after the change declaration was created";
    struct Case {
        std::string adapter, dataset_id, head_revision;
        std::optional<std::string> base_inventory;
        std::string expected;
    };
    const std::string other_rev = "rev_" + std::string(64, '1');
    const Case cases[] = {
        {"imagefolder", head->dataset_id, head->revision.revision_id, std::nullopt, ""},
        {"imagefolder", head->dataset_id, other_rev, std::nullopt, moved},
        {"imagefolder", head->dataset_id, other_rev, "inventory_" + std::string(64, '2'), foreign},
        {"jsonl", head->dataset_id, head->revision.revision_id, std::nullopt, foreign},
        {"imagefolder", "ds_" + std::string(64, '3'), head->revision.revision_id, std::nullopt, foreign},
    };
    for (const Case& c : cases) {
        store::ChangeDeclaration d = declaration;
        if (c.base_inventory) d.base_inventory_id = c.base_inventory;
        Status st = validate_change_anchor(d, c.adapter, c.dataset_id, c.head_revision, head->inventory);
        EXPECT_EQ(st.ok() ? "" : st.error().render(), c.expected);
        if (c.expected == moved) EXPECT_TRUE(st.error().is<core::ConcurrentModificationError>());
    }
    EXPECT_TRUE(change_is_active(declaration, workspace.config, head->revision.revision_id));
    EXPECT_FALSE(change_is_active(declaration, workspace.config, other_rev));
}

TEST_F(DeclaredChange, ContextRefusesAChangesetWhoseSummaryLies) {
    write_file(dir / "ds/train/cat/b.txt", "b");
    auto staged = stage_changeset(state(), 1, declaration.change_id);
    ASSERT_TRUE(staged.ok()) << staged.error().render();
    auto context = load_changeset_context(state(), declaration.change_id, staged->changeset_id);
    ASSERT_TRUE(context.ok()) << context.error().render();
    EXPECT_EQ(context->candidate_inventory.content_id().value(), store::candidate_inventory_id(*staged));

    // A consistent record with its identity recomputed, but a wrong count.
    store::ChangesetSummary wrong = store::summary(*staged);
    wrong.added += 1;
    auto forged = store::DatasetChangeset::create(staged->change_id, staged->dataset_id, staged->adapter,
                                                  staged->base_revision_id, store::base_inventory_id(*staged),
                                                  store::candidate_inventory_id(*staged), wrong, staged->coverage);
    ASSERT_TRUE(forged.ok());
    auto store = store::WorkspaceStore::open(state());
    ASSERT_TRUE(store->publish_changeset(*forged).ok());
    auto refused = load_changeset_context(state(), declaration.change_id, forged->changeset_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().render(), "staged changeset summary does not match its inventory objects");
}

}  // namespace
}  // namespace vostrel_core::workspace
