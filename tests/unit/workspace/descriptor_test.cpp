/*
 * Tests how a workspace descriptor is read and judged, and where a state directory may lie. Many
 * cases write a workspace.json into a temporary directory and open it through a new Session,
 * comparing the rendered error with an expected text, where an empty text stands for success. With
 * the dataset check off a descriptor loads although its dataset path does not exist, so the table
 * of broken rules needs no real dataset. Other tests call the config validation, the state
 * directory resolution and the clock directly.
 */
#include "workspace/descriptor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "temp_dir.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kDatasetId = "ds_" + std::string(64, 'a');
const std::string kPolicyId = "policy_" + std::string(64, 'b');

// Both arguments are spliced in as raw JSON. `extra_config` lands inside adapter_config right
// after id_field, so it must begin with a comma, and `schema` is not quoted, which lets a case
// pass 3.0, -1 or a quoted "3".
std::string jsonl_descriptor(const std::string& extra_config = "", const std::string& schema = "3") {
    return R"({"namespace":"vostrel","adapter":"jsonl","dataset_id":")" + kDatasetId +
           R"(","dataset_path":"/d.jsonl","adapter_config":{"id_field":"id")" + extra_config +
           R"(},"refs":"refs.json","schema_version":)" + schema + "}";
}

// A workspace opened as every command opens it: through a new session.
Status open_workspace(const stdfs::path& state, DatasetCheck check) {
    Session session(state);
    auto loaded = session.workspace(check);
    if (!loaded.ok()) return std::move(loaded).error();
    return {};
}

// Replaces the workspace.json of the same directory on each call and returns an empty string when
// it loads. The check stays off because the descriptors name datasets such as /d.jsonl that the
// tests never create.
std::string load_error(const TempDir& dir, const std::string& text) {
    write_file(dir / "workspace.json", text);
    Status loaded = open_workspace(dir.path(), DatasetCheck::off);
    return loaded.ok() ? "" : loaded.error().render();
}

// The accepted cases fix which schema goes with what: 2 for imagefolder, 3 for JSONL without a
// quality policy. Schema 4 demands a policy id, while schema 3 tolerates the member when it is
// null. An unknown field is refused inside adapter_config as well as at the top level.
TEST(Descriptor, RefusesEachBrokenRule) {
    TempDir dir;
    const std::string image = R"({"namespace":"vostrel","adapter":"imagefolder","dataset_id":")" + kDatasetId +
                              R"(","dataset_root":"/d","refs":"refs.json","schema_version":2})";
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    } cases[] = {
        {image, ""},
        {jsonl_descriptor(), ""},
        {jsonl_descriptor(R"(,"quality_policy_id":null)"), ""},
        {jsonl_descriptor(R"(,"quality_policy_id":")" + kPolicyId + "\"", "3"),
         "schema-3 workspace cannot contain a quality policy"},
        {jsonl_descriptor("", "4"), "schema-4 workspace is missing quality_policy_id"},
        {jsonl_descriptor(R"(,"quality_policy_id":"policy_x")", "4"),
         "quality_policy_id must contain a 64-character lowercase hexadecimal digest"},
        {jsonl_descriptor("", "3.0"), "workspace schema_version must be an integer"},
        {jsonl_descriptor("", "\"3\""), "workspace schema_version must be an integer"},
        {jsonl_descriptor("", "-1"), "workspace schema_version must be an integer"},
        {"[3]", "workspace schema_version must be an integer"},
        {jsonl_descriptor("", "1"), "unsupported workspace schema 1"},
        {jsonl_descriptor("", "5"), "unsupported workspace schema 5"},
        {jsonl_descriptor("", "2"), "schema-2 workspace descriptor is invalid"},
        {jsonl_descriptor(R"(,"extra":1)"), "invalid workspace configuration: unknown field `extra`"},
        {R"({"extra":1,)" + jsonl_descriptor().substr(1), "invalid workspace configuration: unknown field `extra`"},
        {R"({"dataset_root":null,)" + jsonl_descriptor().substr(1), ""},
        // A repeated member keeps its last value.
        {R"({"namespace":"other",)" + jsonl_descriptor().substr(1), ""},
        {jsonl_descriptor().substr(0, jsonl_descriptor().size() - 1) + R"(,"namespace":"other"})",
         "unsupported workspace namespace other"},
    };
    for (const Case& c : cases) {
        std::string error = load_error(dir, c.text);
        // An expected success is compared whole, because the prefix comparison below would accept
        // any error against an empty text.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.text;
        } else {
            // Just the beginning has to match, so an error may carry further detail after the
            // expected text.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
        }
    }
}

TEST(Descriptor, DatasetIdentityForms) {
    // Filled in by hand to be valid except for dataset_id, so any error reported below comes from
    // the id. The prefix is case-sensitive, and the digest must have exactly 64 lowercase digits:
    // 63 are refused, and so are 64 uppercase ones.
    WorkspaceConfig config;
    config.namespace_ = "vostrel";
    config.adapter = "imagefolder";
    config.dataset_root = "/d";
    config.refs = "refs.json";
    config.schema_version = 2;
    const std::pair<std::string, std::string> cases[] = {
        {"DS_" + std::string(64, 'a'), "dataset_id has an invalid prefix"},
        {"ds_" + std::string(64, 'A'), "dataset_id must contain a 64-character lowercase hexadecimal digest"},
        {"ds_" + std::string(63, 'a'), "dataset_id must contain a 64-character lowercase hexadecimal digest"},
        {kDatasetId, ""},
    };
    for (const auto& [id, error] : cases) {
        config.dataset_id = id;
        Status st = config.validate();
        EXPECT_EQ(st.ok() ? "" : st.error().render(), error);
    }
}

TEST(Descriptor, SizeIsJudgedBeforeReading) {
    TempDir dir;
    std::string text = jsonl_descriptor();
    // Spaces before the closing brace keep the JSON valid and bring it to exactly 65536 bytes, the
    // largest size that loads. One more space after the brace makes 65537 and is refused, although
    // the JSON itself is still fine.
    text.insert(text.size() - 1, std::string(65536 - text.size(), ' '));
    EXPECT_EQ(load_error(dir, text), "");
    EXPECT_EQ(load_error(dir, text + " "), "workspace configuration exceeds 65536 bytes");
}

TEST(Descriptor, MissingStateAndMissingDescriptor) {
    TempDir dir;
    Status missing = open_workspace(dir / "absent", DatasetCheck::off);
    ASSERT_FALSE(missing.ok());
    // The first message alone is compared, since an error can hold several.
    EXPECT_EQ(missing.error().messages().front(), "cannot resolve workspace state directory");
    Status empty = open_workspace(dir.path(), DatasetCheck::off);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().messages().front(), "cannot inspect workspace configuration");
}

TEST(Descriptor, JsonlDatasetMustStayADirectFile) {
    TempDir dir;
    stdfs::create_directory(dir / "state");
    write_file(dir / "data.jsonl", "{}\n");
    std::string text = jsonl_descriptor();
    // The 8 is the length of "/d.jsonl"; the placeholder gives way to the path of a real file, so
    // that the dataset check has something to inspect.
    text.replace(text.find("/d.jsonl"), 8, (dir / "data.jsonl").string());
    write_file(dir / "state/workspace.json", text);
    EXPECT_TRUE(open_workspace(dir / "state", DatasetCheck::on).ok());

    // Stays behind as the target of the symlink made further down, which shows that a link to a
    // regular file is refused as well.
    write_file(dir / "copy.jsonl", "{}\n");
    stdfs::remove(dir / "data.jsonl");
    Status gone = open_workspace(dir / "state", DatasetCheck::on);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(gone.error().render(), "workspace JSONL dataset path changed");
    // The same state still opens with the check off, so the refusal came from the dataset and not
    // from the descriptor.
    EXPECT_TRUE(open_workspace(dir / "state", DatasetCheck::off).ok());

    stdfs::create_symlink(dir / "copy.jsonl", dir / "data.jsonl");
    Status linked = open_workspace(dir / "state", DatasetCheck::on);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().render(), "workspace JSONL dataset path must remain a direct regular file");
}

TEST(SafeStateDirectory, ResolvesTheExistingPrefixPhysically) {
    TempDir dir;
    // The function answers with physical paths. If the temporary directory were itself reached
    // through a symlink, the expected strings would differ unless the root is resolved first.
    const stdfs::path root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "x/sub");
    stdfs::create_directories(root / "work");
    // Two links leave `work`: "a" leads to x and "link" to x/sub. Thus work/a/b/../c resolves to
    // x/c, and work/link/../s to x/s, which a purely textual cleanup would have taken for work/s.
    stdfs::create_directory_symlink(root / "x", root / "work/a");
    stdfs::create_directory_symlink(root / "x/sub", root / "work/link");
    const stdfs::path dataset = root / "x";
    const stdfs::path elsewhere = root / "y";
    auto resolved = [&](const stdfs::path& state, const stdfs::path& data) {
        auto r = safe_state_directory(state, data);
        return r.ok() ? r->string() : r.error().render();
    };
    // The missing "b" is dropped by "..", the existing "a" is followed.
    EXPECT_EQ(resolved(root / "work/a/b/../c", elsewhere), (root / "x/c").string());
    // "link/.." is the link target's parent, inside the dataset.
    EXPECT_EQ(resolved(root / "work/link/../s", dataset), "workspace state must stay outside the dataset root");
    EXPECT_EQ(resolved(root / "work/s", dataset), (root / "work/s").string());
    // A sibling whose name only begins with the dataset's name is outside it.
    EXPECT_EQ(resolved(root / "x2", dataset), (root / "x2").string());
    // An empty state path is an error and does not fall back to the current directory.
    EXPECT_EQ(resolved("", dataset), "cannot make an empty path absolute");
}

TEST(NowUnixNs, IsDecimalNanoseconds) {
    auto now = now_unix_ns();
    ASSERT_TRUE(now.ok());
    // Nanoseconds since 1970 passed 10^18, the first number with 19 digits, in 2001, so a shorter
    // string would mean another unit or a clock set far back.
    EXPECT_GE(now->size(), 19u);
    EXPECT_EQ(now->find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace vostrel_core::workspace
