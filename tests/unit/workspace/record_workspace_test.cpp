/*
 * Exercises keyed JSONL workspaces from initialization through status, staging, HEAD updates,
 * history checks and materialization. The main fixture writes a two-record dataset and initializes
 * a state directory beside it; tests then publish revisions, damage files or edit the dataset, and
 * compare exact messages, error types and the HEAD that results. Entry points run on a Session,
 * which keeps the HEAD it resolved, while the fixture's own helpers open the store again and see
 * the present one. A second fixture replaces the process-wide transform receipt checks with fakes
 * to test initialization from a receipt.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "records/jsonl_review.hpp"
#include "records/state.hpp"
#include "records/state_store.hpp"
#include "result_text.hpp"
#include "review/review_store.hpp"
#include "store/workspace_store.hpp"
#include "temp_dir.hpp"
#include "workspace/changeset_review.hpp"
#include "workspace/dataset_snapshot.hpp"
#include "workspace/declaration.hpp"
#include "workspace/history.hpp"
#include "workspace/identity.hpp"
#include "workspace/init.hpp"
#include "workspace/seal.hpp"
#include "workspace/session.hpp"
#include "workspace/staging.hpp"
#include "workspace/status.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Clean under key "id". Its second record has n = 2, above the maximum of 1 in policy_text, so the
// same data also serves as a policy violation.
const char* const kBaseline = "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":2}\n";

// An entry point on a session of its own, as one command opens the workspace.
template <class Entry, class... Args>
auto on_new_session(const stdfs::path& state, Entry entry, Args&&... args) {
    // The session ends when the call returns, so this suits entry points whose result stands on
    // its own. Tests that go on using what a session hands out keep a Session themselves.
    Session session(state);
    return entry(session, std::forward<Args>(args)...);
}

// The one rule is that n must be a number of at most 1. `mode` decides which records are held to
// it: "full" refuses the baseline at initialization, "changed_only" lets it pass.
std::string policy_text(const std::string& mode) {
    return R"({"namespace":"vostrel","schema_version":1,"adapter":"jsonl","mode":")" + mode +
           R"(","fields":{"n":{"types":["number"],"maximum":1}}})";
}

class JsonlWorkspace : public ::testing::Test {
protected:
    // Called by the test and not from SetUp, because the policy mode differs between tests. It
    // must come before store(), head() and child(), which depend on `workspace` being loaded.
    void init(const std::optional<std::string>& policy_mode = std::nullopt) {
        write_file(dir / "data.jsonl", kBaseline);
        std::optional<stdfs::path> policy;
        if (policy_mode) {
            write_file(dir / "policy.json", policy_text(*policy_mode));
            policy = dir / "policy.json";
        }
        auto artifact =
            initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", policy, std::nullopt);
        ASSERT_TRUE(artifact.ok()) << artifact.error().render();
        initialized = *artifact;
        Session session(dir / "state");
        auto loaded = session.workspace(DatasetCheck::on);
        ASSERT_TRUE(loaded.ok()) << loaded.error().render();
        workspace = **loaded;
    }

    // Opens the store anew on each call and dereferences the result unchecked, so the state
    // directory must exist by then.
    store::WorkspaceStore store() const { return *store::WorkspaceStore::open(workspace.state_dir); }
    // Reads the refs from disk, so it reports a HEAD that was moved after a Session resolved its
    // own.
    std::string head() const { return store().load_refs()->head; }

    // A revision of `text` keyed on `id_field`, child of `parent`, with its
    // state and (unless told otherwise) its blob published.
    store::DatasetRevision child(const std::string& parent, const std::string& text, const std::string& id_field = "id",
                                 bool blob = true, std::optional<std::string> accepted = std::nullopt) {
        // The counter gives each child a source file of its own, so children made in one test do
        // not overwrite each other's text.
        const stdfs::path file = dir / ("child-" + std::to_string(++children) + ".jsonl");
        write_file(file, text);
        auto built = records::build_jsonl_record_state(file, id_field);
        EXPECT_TRUE(built.ok()) << message_of(built);
        store::WorkspaceStore s = store();
        // The state and the blob are published before the revision that refers to them. Leaving
        // out the blob gives a revision that can be loaded but whose content is missing.
        EXPECT_TRUE(records::publish_record_state(s, built->view()).ok());
        if (blob) {
            EXPECT_TRUE(s.publish_jsonl_blob(file, built->state().dataset_content_id).ok());
        }
        auto provenance = store::RevisionProvenance::create("agent", std::nullopt, "0.9.0", "edit");
        auto revision = store::DatasetRevision::create_record_with_lineage(
            parent, built->state().record_state_id, built->state().dataset_content_id, std::move(accepted), *provenance,
            std::nullopt, "1");
        EXPECT_TRUE(revision.ok()) << message_of(revision);
        // Publishing stores the revision and leaves HEAD alone. It stays unreachable until a test
        // moves HEAD to it.
        EXPECT_TRUE(s.publish_revision(*revision).ok());
        return *revision;
    }

    TempDir dir;
    int children = 0;
    WorkspaceArtifact initialized;
    LoadedWorkspace workspace;
};

TEST_F(JsonlWorkspace, RootRevisionProvesTheDescriptor) {
    init();
    // Schema 3 is the form without a quality policy; pinning one gives schema 4.
    EXPECT_EQ(initialized.workspace_schema_version, 3);
    EXPECT_EQ(read_file(dir / "state/.gitignore"), "*\n");
    Session session(workspace.state_dir);
    auto found = session.record_head();
    ASSERT_TRUE(found.ok()) << message_of(found);
    const RecordHead* head = *found;
    EXPECT_EQ(head->revision.revision_id, initialized.head_revision_id);
    EXPECT_EQ(head->baseline.state().record_state_id, *initialized.baseline_state_id);
    // The id can be recomputed from the key field and the baseline state alone, which is what ties
    // the descriptor to the root revision.
    EXPECT_EQ(workspace.config.dataset_id, record_dataset_id("id", *initialized.baseline_state_id));
    EXPECT_EQ(message_of(session.image_folder_head()), "workspace is not an imagefolder workspace");
    // The stored blob is the dataset byte for byte.
    auto blob = store().jsonl_blob_path(head->revision.dataset_content_id);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(read_file(*blob), kBaseline);
}

TEST_F(JsonlWorkspace, PinnedPolicyEntersTheIdentity) {
    init("changed_only");  // the baseline violates the maximum, which only a full gate refuses
    ASSERT_TRUE(initialized.quality_policy_id.has_value());
    EXPECT_EQ(initialized.workspace_schema_version, 4);
    EXPECT_EQ(workspace.config.dataset_id,
              record_dataset_id_with_policy("id", *initialized.baseline_state_id, *initialized.quality_policy_id));
    auto root = store().load_revision(head());
    ASSERT_TRUE(root.ok());

    // A consistent schema-3 descriptor in itself, but its dataset id was derived with the policy.
    // Dropping the policy from the descriptor therefore no longer matches the root, and a pinned
    // policy cannot be removed unnoticed.
    WorkspaceConfig policy_free = workspace.config;
    policy_free.adapter_config->quality_policy_id.reset();
    policy_free.schema_version = 3;
    EXPECT_EQ(message_of(validate_workspace_identity(store(), policy_free, *root)),
              "dataset_id does not match the root revision");

    // The descriptor's policy must stay loadable.
    auto policy_file = store().object_path(store::kJsonlPolicies, *initialized.quality_policy_id);
    ASSERT_TRUE(policy_file.ok());
    stdfs::remove(*policy_file);
    // Loading fails even with the dataset check off, since the policy is read along with the
    // descriptor.
    Session session(dir / "state");
    EXPECT_FALSE(session.workspace(DatasetCheck::off).ok());
}

TEST(JsonlInit, RefusedBaselinesWriteNothing) {
    struct Case {
        const char* name;
        const char* data;
        // Null means that no policy file is written or passed, so the refusal comes from
        // inspecting the records.
        const char* policy_mode;
        const char* message;
    } cases[] = {
        {"duplicate id", "{\"id\":1}\n{\"id\":1}\n", nullptr,
         "JSONL workspace baseline must pass inspection without findings"},
        {"bad line", "{\"id\":1}\nnot json\n", nullptr,
         "JSONL workspace baseline must pass inspection without findings"},
        {"missing id", "{\"id\":1}\n{\"x\":2}\n", nullptr,
         "JSONL workspace baseline must pass inspection without findings"},
        {"full policy", kBaseline, "full", "JSONL workspace baseline fails its full quality policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "data.jsonl", c.data);
        std::optional<stdfs::path> policy;
        if (c.policy_mode) {
            write_file(dir / "policy.json", policy_text(c.policy_mode));
            policy = dir / "policy.json";
        }
        auto artifact =
            initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", policy, std::nullopt);
        ASSERT_FALSE(artifact.ok());
        EXPECT_TRUE(artifact.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(artifact.error().render(), c.message);
        // The baseline is judged before the state directory is created, so a refused
        // initialization can be repeated on the same path once the data is mended.
        EXPECT_FALSE(stdfs::exists(dir / "state"));
    }
}

TEST_F(JsonlWorkspace, RepeatedInitReusesOnlyAMatchingRoot) {
    init();
    EXPECT_EQ(message_of(initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", std::nullopt,
                                                                 std::nullopt)),
              "workspace is already initialized");
    // Interrupted after HEAD: the same dataset gets the same root back.
    stdfs::remove(dir / "state/workspace.json");
    // The descriptor is what marks a workspace as initialized. Without it a second run finds the
    // existing HEAD, compares its root with what the present dataset would give, and writes the
    // descriptor again on a match.
    auto again =
        initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", std::nullopt, std::nullopt);
    ASSERT_TRUE(again.ok()) << message_of(again);
    EXPECT_EQ(again->head_revision_id, initialized.head_revision_id);
    EXPECT_EQ(again->dataset_id, initialized.dataset_id);

    stdfs::remove(dir / "state/workspace.json");
    // The dataset now holds a different record, so the root left behind belongs to other content
    // and must not be adopted.
    write_file(dir / "data.jsonl", "{\"id\":7}\n");
    EXPECT_EQ(message_of(initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", std::nullopt,
                                                                 std::nullopt)),
              "incomplete JSONL workspace initialization does not match the current dataset");
    // The refused attempt must not move HEAD, or the history of the first dataset would be lost
    // from view.
    EXPECT_EQ(head(), initialized.head_revision_id);
}

TEST_F(JsonlWorkspace, StatusComparesRecordStates) {
    init();
    struct Case {
        const char* name;
        const char* data;
        bool clean;
        // Empty means that no exact count is expected: with findings the status must report no
        // count at all, otherwise it must report some positive number.
        std::optional<std::uint64_t> changed_records;
        std::uint64_t findings;
    } cases[] = {
        {"unchanged", kBaseline, true, 0, 0},
        {"value edited", "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":5}\n", false, 1, 0},
        {"record added", "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":2}\n{\"id\":3}\n", false, 1, 0},
        {"reordered", "{\"id\":2,\"n\":2}\n{\"id\":1,\"n\":1}\n", false, std::nullopt, 0},
        {"duplicate id", "{\"id\":1,\"n\":1}\n{\"id\":1,\"n\":2}\n", false, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the live file while HEAD stays at the baseline, so the cases do not
        // build on one another.
        write_file(dir / "data.jsonl", c.data);
        auto status = on_new_session(dir / "state", status_workspace, 1);
        ASSERT_TRUE(status.ok()) << message_of(status);
        EXPECT_EQ(status->clean, c.clean);
        // The dataset is one file, so this count is 0 or 1 however many records differ.
        EXPECT_EQ(status->changed_files, c.clean ? 0u : 1u);
        EXPECT_EQ(status->decision, c.clean ? "clean" : "review");
        // Status compares against HEAD and does not move it, so the baseline state is reported for
        // a dirty dataset too.
        EXPECT_EQ(status->head_state_id, *initialized.baseline_state_id);
        EXPECT_EQ(status->validation_findings, c.findings);
        // A duplicate id leaves no unambiguous match between old and new records, hence no number.
        // Reordering keeps the ids unique, so it is counted, and the count must not be 0 although
        // no value changed.
        if (c.findings > 0) {
            EXPECT_FALSE(status->changed_records.has_value());
        } else if (c.changed_records) {
            EXPECT_EQ(status->changed_records, c.changed_records);
        } else {
            EXPECT_GT(status->changed_records.value_or(0), 0u);
        }
        // No changeset has been declared, and inventories belong to the other adapter, so these
        // optionals stay empty.
        EXPECT_FALSE(status->current_inventory_id || status->change_id || status->unstaged_changes);
    }
    // Zero lies just below the accepted range and is an error, not a request for a default.
    EXPECT_EQ(message_of(on_new_session(dir / "state", status_workspace, 0)), "threads must be between 1 and 8");
}

TEST_F(JsonlWorkspace, HeadCommitInstallsOnlyVerifiedChildren) {
    init();
    const std::string root = head();
    const std::string edited = "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":3}\n";

    // The revisions are published while this table is built, and HEAD still names the root
    // afterwards. The last case is a grandchild: its parent is a sound child of the root, but the
    // swap accepts one step at a time.
    struct Case {
        const char* name;
        store::DatasetRevision revision;
        const char* message;  // empty: any refusal
    } cases[] = {
        {"blob missing", child(root, "{\"id\":1,\"n\":7}\n", "id", false), ""},
        {"other id field", child(root, edited, "n"),
         "new pipeline revision does not match the workspace record contract"},
        {"not a child", child(child(root, edited).revision_id, kBaseline),
         "new pipeline revision is not a direct child of the expected workspace HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two ids are the HEAD the caller expects and the revision to install, in that order.
        auto committed = on_new_session(dir / "state", compare_and_swap_workspace_head, root, c.revision.revision_id);
        ASSERT_FALSE(committed.ok());
        if (c.message[0] != '\0') {
            EXPECT_EQ(committed.error().render(), c.message);
        }
        // A refusal has to leave HEAD in place; otherwise the next case would fail for having a
        // stale expectation instead of its own reason.
        EXPECT_EQ(head(), root);
    }

    // A blob whose bytes were damaged in place.
    store::DatasetRevision damaged = child(root, "{\"id\":1,\"n\":9}\n");
    auto blob = store().jsonl_blob_path(damaged.dataset_content_id);
    ASSERT_TRUE(blob.ok());
    // Write permission is added first so that the published blob can be overwritten where it lies.
    stdfs::permissions(*blob, stdfs::perms::owner_write, stdfs::perm_options::add);
    // Changing n from 9 to 8 keeps the length, so the size cannot reveal the damage and the
    // content has to be checked against its id.
    write_file(*blob, "{\"id\":1,\"n\":8}\n");
    auto refused = on_new_session(dir / "state", compare_and_swap_workspace_head, root, damaged.revision_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<core::RevisionContentCorruptError>());
    EXPECT_EQ(head(), root);

    store::DatasetRevision good = child(root, edited);
    auto committed = on_new_session(dir / "state", compare_and_swap_workspace_head, root, good.revision_id);
    ASSERT_TRUE(committed.ok()) << message_of(committed);
    EXPECT_EQ(head(), good.revision_id);
    // The very swap that just succeeded. HEAD is no longer the root, so the expectation is stale,
    // and it is refused even though HEAD already names the requested revision.
    auto stale = on_new_session(dir / "state", compare_and_swap_workspace_head, root, good.revision_id);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(stale.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(stale.error().render(), "workspace HEAD changed; expected " + root + ", found " + good.revision_id);

    auto page = on_new_session(dir / "state", revision_log, 0, 50);
    ASSERT_TRUE(page.ok()) << message_of(page);
    ASSERT_EQ(page->returned, 2u);
    // The log runs from HEAD back to the root.
    EXPECT_EQ(page->revisions[0].revision_id, good.revision_id);
    EXPECT_EQ(page->revisions[1].revision_id, root);
}

TEST_F(JsonlWorkspace, AcceptedReviewsMustReviewTheirRevision) {
    init();
    const std::string root = head();
    // Kept open for the whole test, because the review payload is built from the baseline this
    // session resolved.
    Session session(workspace.state_dir);
    auto found = session.record_head();
    ASSERT_TRUE(found.ok());
    const RecordHead* base = *found;
    write_file(dir / "candidate.jsonl", "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":4}\n");
    auto candidate = records::build_jsonl_record_state(dir / "candidate.jsonl", "id");
    ASSERT_TRUE(candidate.ok());

    // A passing review of base -> candidate, stored under its identity.
    auto publish = [&](const review::MetadataPairs& metadata) {
        // The null arguments leave policies out of the comparison. The metadata is part of the
        // payload, so the same pair of states gives two different reviews below.
        auto bytes = records::jsonl_review_payload(base->baseline, candidate->view(), nullptr, nullptr, metadata);
        EXPECT_TRUE(bytes.ok()) << message_of(bytes);
        // The id is the hash of the payload bytes under the review kind, so it has to be computed
        // from exactly the bytes that are published.
        std::string id = core::blake3_content_id(core::kReviewV1, *bytes);
        EXPECT_TRUE(review::publish_review(store(), *bytes, id).ok());
        return id;
    };
    const std::string plain = publish({});
    // The states reviewed are the same as in `plain`; what differs is that the metadata names a
    // policy, in a workspace that has none.
    const std::string naming = publish({{"quality_policy_id", "policy_" + std::string(64, 'a')}});

    struct Case {
        const char* name;
        std::string text;
        std::string review;
        const char* message;
    } cases[] = {
        {"reviews its state", read_file(dir / "candidate.jsonl"), plain, ""},
        {"reviews another state", kBaseline, plain, "accepted JSONL review does not match its revision"},
        {"names a policy", read_file(dir / "candidate.jsonl"), naming,
         "policy-free JSONL revision names a quality policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted review is recorded in the revision itself. In the second case the revision
        // holds the baseline text while the review speaks of the candidate, so the two states
        // disagree.
        store::DatasetRevision revision = child(root, c.text, "id", true, c.review);
        // The revision is handed over directly and need not be HEAD; the walk starts from it and
        // continues through its parent to the root.
        EXPECT_EQ(message_of(validate_workspace_identity(store(), workspace.config, revision)), c.message);
    }
}

// HEAD loaded and its history walked to the root without any hint: the
// outcome a proof from the hint must reach.
Status full_walk(const store::WorkspaceStore& s, const WorkspaceConfig& config) {
    auto refs = s.load_refs();
    if (!refs) return std::move(refs).error();
    auto head = s.load_revision(refs->head);
    if (!head) return std::move(head).error();
    return validate_workspace_identity(s, config, *head);
}

ino_t inode_of(const stdfs::path& path) {
    struct stat st{};
    // Zero stands for a file that cannot be examined. The number tells whether the hint was
    // written again, because a rewrite puts a new file in its place and an untouched hint keeps
    // its inode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The digest an identity spells, as the binary hints hold it.
std::string digest_bytes(std::string_view identity) {
    // Takes what follows the first underscore and turns two hex digits at a time into one byte:
    // "rev_3f..." begins with byte 0x3f, and 64 digits give 32 bytes. An odd last digit would be
    // dropped.
    const std::string_view digits = identity.substr(identity.find('_') + 1);
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    return out;
}

// Past the timestamp tick of the last write, so that no file is racily clean.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// The proof of HEAD's history stands by the stat fingerprints of every
// object file it read. An unchanged proof answers without a walk; a file
// changed since, or changed too close to the proof to tell, is read again,
// and the outcome is the full walk's.
TEST_F(JsonlWorkspace, ProvenHistoryStandsOnlyWhileItsFilesAreUnchanged) {
    init();
    const std::string root = head();
    const stdfs::path hint = workspace.state_dir / "history-proof.bin";
    // Gives an empty string when HEAD is proven, otherwise the message of the error. Opening the
    // store each time leaves the hint file as what carries over from one proof to the next.
    auto prove = [&] { return message_of(load_validated_head(store(), workspace.config)); };

    // A file changed just before a proof is racily clean: each proof walks
    // again until one is made past its tick, which then stands unwritten.
    const stdfs::path root_revision_file = workspace.state_dir / "objects/revisions" / (root + ".json");
    // Setting the permissions a file already has still updates its ctime, so the content stays
    // intact while the timestamp falls right before the proof.
    stdfs::permissions(root_revision_file, stdfs::status(root_revision_file).permissions());  // its ctime is now
    ASSERT_EQ(prove(), "");
    // The proof made now covers a file whose ctime may lie in the same tick, so it cannot be
    // relied on. The next call writes the hint again, which shows as a new inode.
    const ino_t racy = inode_of(hint);
    ASSERT_EQ(prove(), "");
    EXPECT_NE(inode_of(hint), racy);
    settle();
    ASSERT_EQ(prove(), "");
    // Written after the pause, this proof is past the tick of each file it covers. The call that
    // follows takes it as it is, and the inode stays the same.
    const ino_t settled = inode_of(hint);
    ASSERT_EQ(prove(), "");
    EXPECT_EQ(inode_of(hint), settled);

    // A sealed child is walked alone: the proof then names both.
    const store::DatasetRevision edited = child(root, "{\"id\":1,\"n\":1}\n");
    // Moves HEAD through the store itself, without the checks that compare_and_swap_workspace_head
    // makes, since the hint is what matters here.
    ASSERT_TRUE(store().compare_and_swap_head(root, edited.revision_id).ok());
    settle();
    ASSERT_EQ(prove(), "");
    // The hint is binary and holds digests as raw bytes, so a search for the textual id would not
    // find them.
    const std::string saved = read_file(hint);
    EXPECT_NE(saved.find(digest_bytes(edited.revision_id)), std::string::npos);
    EXPECT_NE(saved.find(digest_bytes(root)), std::string::npos);
    // Another descriptor has no proof.
    WorkspaceConfig other = workspace.config;
    // The files are unchanged and proven, but for a different descriptor. Were the proof not bound
    // to the descriptor, this call would succeed on the strength of the earlier one.
    other.dataset_id = "ds_" + std::string(64, 'e');
    EXPECT_EQ(message_of(load_validated_head(store(), other)), "dataset_id does not match the root revision");

    const stdfs::path objects = workspace.state_dir / "objects";
    const auto root_revision = objects / "revisions" / (root + ".json");
    const auto edited_revision = objects / "revisions" / (edited.revision_id + ".json");
    const auto root_state = objects / "record-states" / (*initialized.baseline_state_id + ".json");
    auto root_page = [&] {
        // The page id is taken from the loaded state while the store is still intact, before any
        // damage is done.
        auto state = records::load_record_state(store(), *initialized.baseline_state_id);
        return objects / "record-pages" / (state->state().page_ids.front() + ".json");
    }();
    const auto other_page =
        objects / "record-pages" /
        (records::load_record_state(store(), store::state_id(edited))->state().page_ids.front() + ".json");
    struct Target {
        const char* name;
        stdfs::path file;
        // Has to differ in content from `file`, so that copying it over puts a well-formed object
        // under the wrong identity.
        stdfs::path other;  // another object of the kind
    } targets[] = {{"HEAD", edited_revision, root_revision},
                   {"root", root_revision, edited_revision},
                   {"root state", root_state, objects / "record-states" / (store::state_id(edited) + ".json")},
                   {"root page", root_page, other_page}};
    struct Damage {
        const char* name;
        std::function<void(const stdfs::path& file, const stdfs::path& other)> apply;
    } damages[] = {{"a byte flipped, size and times kept",
                    [](const stdfs::path& file, const stdfs::path&) {
                        // The times are read before the write and restored after it. The size and
                        // mtime then look untouched, but utimensat cannot set the ctime, which has
                        // moved on and gives the change away.
                        struct stat st{};
                        ::stat(file.c_str(), &st);
                        std::string bytes = read_file(file);
                        // Flips the lowest bit of the middle byte, so the length stays the same.
                        bytes[bytes.size() / 2] ^= 1;
                        write_file(file, bytes);
                        const struct timespec times[2] = {st.st_atim, st.st_mtim};
                        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
                    }},
                   {"truncated", [](const stdfs::path& file, const stdfs::path&) { stdfs::resize_file(file, 0); }},
                   {"deleted", [](const stdfs::path& file, const stdfs::path&) { stdfs::remove(file); }},
                   {"replaced by a copy of another object",
                    [](const stdfs::path& file, const stdfs::path& other) {
                        stdfs::copy_file(other, file, stdfs::copy_options::overwrite_existing);
                    }},
                   {"replaced by a link to an identical copy", [this](const stdfs::path& file, const stdfs::path&) {
                        // The bytes read through the link would be the same as before. The walk
                        // refuses it nevertheless, since an object has to be a regular file in its
                        // place.
                        const stdfs::path copy = dir / ("copy-of-" + file.filename().string());
                        stdfs::copy_file(file, copy, stdfs::copy_options::overwrite_existing);
                        stdfs::remove(file);
                        stdfs::create_symlink(copy, file);
                    }}};
    // Four targets with five kinds of damage give twenty rounds. Each starts from an intact
    // history and restores the saved bytes at its end.
    for (const Target& target : targets) {
        const std::string bytes = read_file(target.file);
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(target.name) + " " + damage.name);
            // The pause and the proof after it leave a hint that can be relied on at the moment of
            // the damage. Without them the next call would walk anyway, and the test would not
            // show that a standing proof is given up.
            settle();
            ASSERT_EQ(prove(), "");
            damage.apply(target.file, target.other);
            // Computed on the damaged files without the hint. It must be an error, and the call
            // that does use the hint must report exactly the same one.
            const std::string expected = message_of(full_walk(store(), workspace.config));
            EXPECT_NE(expected, "");
            EXPECT_EQ(prove(), expected);
            // Removed before it is written, because writing to a symlink would change the copy it
            // points to and leave the link in place. When the file is already gone, remove does
            // nothing.
            stdfs::remove(target.file);
            write_file(target.file, bytes);
        }
    }
    // Mended, the history proves again.
    EXPECT_EQ(prove(), "");
}

// A session is one command's view: HEAD is resolved once and kept, and the
// pinned policy comes with the descriptor.
TEST_F(JsonlWorkspace, SessionResolvesHeadOnce) {
    init("changed_only");
    Session session(dir / "state");
    auto first = session.record_head();
    ASSERT_TRUE(first.ok()) << message_of(first);
    EXPECT_EQ((*first)->revision.revision_id, initialized.head_revision_id);
    auto policy = session.pinned_policy();
    ASSERT_TRUE(policy.ok() && *policy != nullptr);
    EXPECT_EQ((*policy)->policy_id, *initialized.quality_policy_id);

    const store::DatasetRevision edited = child(head(), "{\"id\":1,\"n\":1}\n");
    // HEAD moves on disk while `session` is open. That session must go on answering with the old
    // revision, so that one command does not mix two HEADs, and a session opened later sees the
    // new one.
    ASSERT_TRUE(store().compare_and_swap_head(initialized.head_revision_id, edited.revision_id).ok());
    EXPECT_EQ((*session.head())->revision_id, initialized.head_revision_id);
    EXPECT_EQ(message_of(session.image_folder_head()), "workspace is not an imagefolder workspace");
    Session next(dir / "state");
    EXPECT_EQ((*next.head())->revision_id, edited.revision_id);
}

TEST_F(JsonlWorkspace, TheGateJudgesTheScannedCopyNotTheLiveFileAgain) {
    init("changed_only");
    // The order matters: the change is declared while the dataset still equals HEAD, then the file
    // is edited, and staging records the difference as a changeset.
    auto declared = on_new_session(dir / "state", begin_changeset, 1, "edit", "task", "agent");
    ASSERT_TRUE(declared.ok()) << message_of(declared);
    // Record 2 goes from n = 2 to n = 0. It is the one changed record and lies within the maximum
    // of 1, so a gate on changed records finds nothing to object to.
    const std::string candidate = "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":0}\n";
    write_file(dir / "data.jsonl", candidate);
    auto staged = on_new_session(dir / "state", stage_changeset, 1, declared->change_id);
    ASSERT_TRUE(staged.ok()) << message_of(staged);

    Session session(dir / "state");
    const LoadedWorkspace& loaded = **session.workspace(DatasetCheck::on);
    auto context = load_record_changeset_context(session, declared->change_id, staged->changeset_id);
    ASSERT_TRUE(context.ok()) << message_of(context);
    // Confirms that this gate needs the candidate's records at all; otherwise the copy would play
    // no part in the verdicts below.
    ASSERT_TRUE(*gate_reads_candidate(session, *context));
    auto plain = scan_live_candidate(loaded, *context, "check", CandidateCopy::none);
    ASSERT_TRUE(plain.ok()) << message_of(plain);
    // A scan made without a copy still succeeds; it just has no path to offer.
    EXPECT_FALSE(plain->copy_path().has_value());
    auto scanned = scan_live_candidate(loaded, *context, "check", CandidateCopy::private_copy);
    ASSERT_TRUE(scanned.ok()) << message_of(scanned);
    ASSERT_TRUE(scanned->copy_path().has_value());
    EXPECT_EQ(read_file(*scanned->copy_path()), candidate);

    // The live file changes after the scan: judged again it is refused, the copy still holds the candidate.
    write_file(dir / "data.jsonl", "{\"id\":1,\"n\":1}\n{\"id\":2,\"n\":5}\n");
    // Without a scan the gate reads the live file, which no longer is what was staged. That is
    // reported as a concurrent modification and not as a policy violation, although n = 5 would
    // break the rule.
    auto live = evaluate_record_quality(session, *context);
    ASSERT_FALSE(live.ok());
    EXPECT_TRUE(live.error().is<core::ConcurrentModificationError>());
    auto judged = evaluate_record_quality(session, *context, *scanned);
    ASSERT_TRUE(judged.ok()) << message_of(judged);
    ASSERT_TRUE(judged->has_value() && (*judged)->evaluation.has_value());
    // Zero shows that the copy with n = 0 was judged. The live file would have given a violation
    // for n = 5.
    EXPECT_EQ((*judged)->evaluation->gated_violations, 0u);
}

TEST_F(JsonlWorkspace, MaterializeNeedsAReachableIntactRevision) {
    init();
    const std::string root = head();
    // Published in the store and a child of HEAD, but HEAD does not lead back to it, so it is not
    // part of the history.
    store::DatasetRevision detached = child(root, "{\"id\":5}\n");
    EXPECT_EQ(
        message_of(on_new_session(dir / "state", materialize_revision, detached.revision_id, dir / "out/a.jsonl")),
        "revision is not reachable from this workspace HEAD");
    // An id that is not even well formed gets the same answer as one that is merely unreachable.
    EXPECT_EQ(message_of(on_new_session(dir / "state", materialize_revision, "rev_nonsense", dir / "out/a.jsonl")),
              "revision is not reachable from this workspace HEAD");

    // Nothing in this test creates the "out" directory beforehand, so a successful call has to
    // provide the parent of its target.
    auto created = on_new_session(dir / "state", materialize_revision, root, dir / "out/a.jsonl");
    ASSERT_TRUE(created.ok()) << message_of(created);
    EXPECT_EQ(created->status, "created");
    // Each of the two baseline lines has 14 characters and a newline, which makes 30 bytes.
    EXPECT_EQ(created->bytes, std::string(kBaseline).size());
    EXPECT_EQ(created->records, 2u);
    EXPECT_EQ(read_file(dir / "out/a.jsonl"), kBaseline);

    // Other content at the target is never replaced.
    write_file(dir / "out/b.jsonl", "other\n");
    auto exists = on_new_session(dir / "state", materialize_revision, root, dir / "out/b.jsonl");
    ASSERT_FALSE(exists.ok());
    EXPECT_TRUE(exists.error().is<core::OutputExistsError>());
    EXPECT_EQ(read_file(dir / "out/b.jsonl"), "other\n");

    struct Case {
        const char* name;
        // Relative to the temporary directory. The last case reaches the dataset by way of
        // "out/..", so targets have to be compared after resolving the path and not as text.
        const char* output;
        const char* message;
    } refusals[] = {
        {"inside the state", "state/objects/x.jsonl",
         "materialized output must be outside the workspace state directory"},
        {"the dataset", "data.jsonl", "materialized output must differ from the tracked dataset"},
        {"through a dot-dot", "out/../data.jsonl", "materialized output must differ from the tracked dataset"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        auto refused = on_new_session(dir / "state", materialize_revision, root, dir / c.output);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(refused.error().render(), c.message);
    }
    // The refusals must come before anything is written; a late check could have replaced the
    // dataset with a revision.
    EXPECT_EQ(read_file(dir / "data.jsonl"), kBaseline);
    EXPECT_FALSE(stdfs::exists(dir / "state/objects/x.jsonl"));

    auto blob = store().jsonl_blob_path(created->dataset_content_id);
    ASSERT_TRUE(blob.ok());
    // The revision and its state remain, so the revision is still reachable. What is missing is
    // its content, which has an error type of its own, apart from the one for a damaged blob.
    stdfs::remove(*blob);
    auto missing = on_new_session(dir / "state", materialize_revision, root, dir / "out/c.jsonl");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is<core::RevisionContentUnavailableError>());
    // A failed call leaves no empty or partial file at the target.
    EXPECT_FALSE(stdfs::exists(dir / "out/c.jsonl"));
}

}  // namespace
}  // namespace vostrel_core::workspace

namespace vostrel_core::workspace {
namespace {

// Fake receipt checks: the copy is made in the private directory, and the
// receipt verifies when it is handed the workspace's own dataset.
class ReceiptInit : public ::testing::Test {
protected:
    void SetUp() override {
        // The checks are global to the process, so the present ones are kept for TearDown to put
        // back.
        saved = transform_receipt_checks();
        install_transform_receipt_checks(TransformReceiptChecks{
            [this](const Path& dataset, const Path& directory) -> Result<Path> {
                // Remembers where the copy was asked for, so that a test can examine the location
                // after the directory itself has been removed.
                private_dirs.push_back(directory);
                stdfs::copy_file(dataset, directory / "copy.jsonl");
                return directory / "copy.jsonl";
            },
            [this](const Path& receipt, const Path& output, const Path& snapshot,
                   const std::string&) -> Result<store::VerifiedTransformReceipt> {
                // The output must be the canonical path of the live dataset, not of the copy, and
                // the snapshot must hold the baseline bytes. This comes before the `verifies`
                // switch, so the message "receipt does not verify" also proves that both were
                // handed over correctly.
                if (output != stdfs::canonical(dir / "data.jsonl") || read_file(snapshot) != kBaseline)
                    return make_error("receipt does not bind this output");
                if (!verifies) return make_error("receipt does not verify");
                // Each id below gets a different repeated digit, so two fields mixed up on the way
                // to the revision would not pass for equal.
                auto hex = [](char c) { return std::string(64, c); };
                store::VerifiedTransformReceipt verified;
                store::TransformReceipt& r = verified.receipt;
                r.receipt_id = std::string(core::kTransformReceipt.prefix) + "_" + hex('1');
                r.plan_id = std::string(core::kTransformPlan.prefix) + "_" + hex('2');
                r.source_aliases = {"dataset"};
                r.source_content_ids = {"records_" + hex('3')};
                r.sql_content_id = std::string(core::kTransformSql.prefix) + "_" + hex('4');
                r.parameter_content_id = std::string(core::kTransformParameters.prefix) + "_" + hex('5');
                r.provider_id = std::string(core::kTransformProvider.prefix) + "_" + hex('6');
                // The provider record carries its own id, which is set to agree with the one the
                // receipt names.
                r.provider.provider_id = r.provider_id;
                r.output_content_id = std::string(core::kPreparedOutput.prefix) + "_" + hex('7');
                verified.path = receipt;
                return verified;
            }});
        write_file(dir / "data.jsonl", kBaseline);
        write_file(dir / "receipt.json", "{}");
    }
    // The installed lambdas hold a pointer to this fixture, so they must be replaced before it is
    // destroyed; a later test in the same process would otherwise call into a dead object.
    void TearDown() override { install_transform_receipt_checks(saved); }

    // Uses the same arguments each time, so calling it again repeats the initialization with the
    // same receipt.
    Result<WorkspaceArtifact> init() {
        return initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", std::nullopt,
                                                       dir / "receipt.json");
    }
    // Snapshot directories are made beside the dataset, so looking through the top level of the
    // temporary directory is enough to find one that was left.
    bool snapshots_left() const {
        for (const auto& entry : stdfs::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind(".vostrel-snapshot-", 0) == 0) return true;
        return false;
    }

    TransformReceiptChecks saved;
    TempDir dir;
    // Cleared by a test to make the fake verification fail after the copy has been made.
    bool verifies = true;
    std::vector<Path> private_dirs;
};

TEST_F(ReceiptInit, FailedVerificationLeavesNoCopyAndNoState) {
    verifies = false;
    EXPECT_EQ(message_of(init()), "receipt does not verify");
    // One entry shows that staging did happen, so the absence of a snapshot afterwards is due to
    // cleaning up and not to an early refusal.
    ASSERT_EQ(private_dirs.size(), 1u);
    EXPECT_EQ(private_dirs[0].parent_path(), stdfs::canonical(dir.path()));
    EXPECT_FALSE(snapshots_left());
    EXPECT_FALSE(stdfs::exists(dir / "state"));
}

TEST_F(ReceiptInit, RootRecordsTheVerifiedLineage) {
    auto artifact = init();
    ASSERT_TRUE(artifact.ok()) << message_of(artifact);
    EXPECT_FALSE(snapshots_left());
    auto store = store::WorkspaceStore::open(dir / "state");
    ASSERT_TRUE(store.ok());
    auto root = store->load_revision(artifact->head_revision_id);
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(root->transform_lineage.has_value());
    // The root keeps the path of the receipt, and its lineage comes from the fake's verified
    // result.
    EXPECT_EQ(root->transform_lineage->receipt_path, (dir / "receipt.json").native());
    EXPECT_EQ(artifact->dataset_path, stdfs::canonical(dir / "data.jsonl").native());

    // A repeat after HEAD was set must bring the same lineage to reuse the root.
    stdfs::remove(dir / "state/workspace.json");
    auto again = init();
    ASSERT_TRUE(again.ok()) << message_of(again);
    EXPECT_EQ(again->head_revision_id, artifact->head_revision_id);
    stdfs::remove(dir / "state/workspace.json");
    // The dataset has not changed, but without the receipt the root would carry no lineage. It
    // therefore does not match the one left behind, and the repeat is refused.
    EXPECT_EQ(message_of(initialize_jsonl_workspace_with_receipt(dir / "data.jsonl", dir / "state", "id", std::nullopt,
                                                                 std::nullopt)),
              "incomplete JSONL workspace initialization does not match the current dataset");
}

}  // namespace
}  // namespace vostrel_core::workspace
