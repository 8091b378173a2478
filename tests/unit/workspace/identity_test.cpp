/*
 * Tests how a dataset id is derived and how a workspace's history is held against its descriptor.
 * The derivation is checked on plain strings, the rest on an imagefolder workspace that the
 * fixture initializes and loads. A descriptor passes when its adapter and dataset id agree with
 * the root revision, and when the baseline objects can still be read.
 */
#include "workspace/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "temp_dir.hpp"
#include "workspace/init.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(DatasetIdentity, TheThreeFormsDiffer) {
    const std::string state = "recordstate_" + std::string(64, 'c');
    // The same state goes into all three forms. A set drops duplicates, so a size of 3 proves that
    // the id field and the policy each change the resulting id.
    const std::set<std::string> ids = {dataset_id("jsonl", state), record_dataset_id("id", state),
                                       record_dataset_id_with_policy("id", state, "policy_" + std::string(64, 'd'))};
    EXPECT_EQ(ids.size(), 3u);
    for (const std::string& id : ids) {
        // Three characters of prefix and 64 digits of digest make 67.
        EXPECT_EQ(id.size(), 67u);
        EXPECT_EQ(id.substr(0, 3), "ds_");
    }
}

class InitializedWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir / "ds/train/cat");
        write_file(dir / "ds/train/cat/a.txt", "a");
        auto artifact = initialize_workspace(dir / "ds", dir / "state", 1);
        ASSERT_TRUE(artifact.ok()) << artifact.error().render();
        Session session(dir / "state");
        auto loaded = session.workspace(DatasetCheck::on);
        ASSERT_TRUE(loaded.ok());
        // Copied into the fixture because the session that loaded it ends with this function.
        workspace = **loaded;
    }
    TempDir dir;
    LoadedWorkspace workspace;
};

TEST_F(InitializedWorkspace, RootRevisionProvesTheDescriptor) {
    Session session(workspace.state_dir);
    auto found = session.image_folder_head();
    ASSERT_TRUE(found.ok()) << found.error().render();
    const ImageFolderHead* head = *found;
    EXPECT_EQ(head->dataset_id, workspace.config.dataset_id);
    EXPECT_FALSE(head->revision.parent.has_value());

    WorkspaceConfig other = workspace.config;
    // Well formed but not the id of this dataset, so the complaint is about the mismatch and not
    // about the form.
    other.dataset_id = "ds_" + std::string(64, '0');
    auto store = store::WorkspaceStore::open(workspace.state_dir);
    ASSERT_TRUE(store.ok());
    Status st = validate_workspace_identity(*store, other, head->revision);
    EXPECT_EQ(st.ok() ? "" : st.error().render(), "dataset_id does not match the root revision");

    // Starts again from the valid descriptor, so that the adapter is the single difference and the
    // wrong dataset id from above cannot be what is reported.
    other = workspace.config;
    other.adapter = "jsonl";
    st = validate_workspace_identity(*store, other, head->revision);
    EXPECT_EQ(st.ok() ? "" : st.error().render(), "revision adapter does not match workspace adapter");
}

TEST_F(InitializedWorkspace, MissingBaselineFailsTheWalk) {
    Session first(workspace.state_dir);
    ASSERT_TRUE(first.image_folder_head().ok());
    stdfs::remove_all(workspace.state_dir / "objects/inventories");
    // The head was already resolved on the first session. A new one has to read the objects again
    // and meets the missing inventory.
    Session again(workspace.state_dir);
    EXPECT_FALSE(again.image_folder_head().ok());
}

}  // namespace
}  // namespace vostrel_core::workspace
