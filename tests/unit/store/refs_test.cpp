/*
 * Checks refs.json, the document that names the head revision, along with the revision objects it
 * points to. A revision has to be published before the head can move to it, and a move succeeds
 * when the caller's expected head equals the stored one, under a lock file beside refs.json. Tests
 * compare exact bytes on disk and rendered messages, so the file layout and the wording are pinned
 * too. One test forks real processes to race for the same head.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "temp_dir.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::store {

using store::DatasetRevision;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

namespace {

// The number becomes the creation time, which is part of the hashed content: different numbers
// give different revision IDs, and the same number gives the same ID again. Building a revision
// here stores nothing.
DatasetRevision make_revision(int n) {
    auto provenance = store::RevisionProvenance::create("agent", std::nullopt, "0.9.0", "seal").value();
    return DatasetRevision::create(std::nullopt, "imagefolder", "inventory_" + std::string(64, 'c'),
                                   "inventory_" + std::string(64, 'c'), std::nullopt, provenance, std::to_string(n))
        .value();
}

struct RevisionStore {
    TempDir dir;
    WorkspaceStore store = WorkspaceStore::open(dir.path()).value();
    std::string published(int n) {
        DatasetRevision r = make_revision(n);
        EXPECT_TRUE(store.publish_revision(r).ok());
        return r.revision_id;
    }
};

std::string refs_text(const std::string& head) {
    return "{\n  \"schema_version\": 1,\n  \"head\": \"" + head + "\"\n}";
}

}  // namespace

TEST(Refs, CompareAndSwapMovesHeadOnlyFromTheExpectedOne) {
    RevisionStore s;
    std::string a = s.published(1), b = s.published(2);
    ASSERT_TRUE(s.store.compare_and_swap_head(std::nullopt, a).ok());
    EXPECT_EQ(read_file(s.dir / "refs.json"), refs_text(a));
    EXPECT_EQ(s.store.load_refs()->head, a);

    // The head already is a, yet expecting none still conflicts: the expectation is compared, not
    // the target.
    Status again = s.store.compare_and_swap_head(std::nullopt, a);
    ASSERT_FALSE(again.ok());
    ASSERT_TRUE(again.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(again.error().render(), "workspace HEAD changed; expected None, found Some(\"" + a + "\")");

    ASSERT_TRUE(s.store.compare_and_swap_head(a, b).ok());
    EXPECT_EQ(read_file(s.dir / "refs.json"), refs_text(b));
    Status stale = s.store.compare_and_swap_head(a, a);
    ASSERT_TRUE(stale.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(stale.error().render(),
              "workspace HEAD changed; expected Some(\"" + a + "\"), found Some(\"" + b + "\")");
    EXPECT_EQ(read_file(s.dir / "refs.json"), refs_text(b));

    stdfs::remove(s.dir / "refs.json");
    EXPECT_EQ(s.store.compare_and_swap_head(a, b).error().render(),
              "workspace HEAD changed; expected Some(\"" + a + "\"), found None");
}

TEST(Refs, SwapChecksItsArgumentsBeforeTakingTheLock) {
    RevisionStore s;
    std::string a = s.published(1);
    std::string missing = make_revision(9).revision_id;
    Status unknown = s.store.compare_and_swap_head(std::nullopt, missing);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().messages().front(), "new HEAD does not name a valid revision");
    EXPECT_FALSE(stdfs::exists(s.dir / ".refs.lock"));
    EXPECT_EQ(s.store.compare_and_swap_head(std::nullopt, "rev_1").error().render(),
              "new HEAD must contain a 64-character lowercase hexadecimal digest");
    EXPECT_EQ(s.store.compare_and_swap_head("head", a).error().render(), "expected HEAD has an invalid prefix");
}

TEST(Refs, LockFileIsPrivateAndNeverALink) {
    RevisionStore s;
    std::string a = s.published(1);
    ASSERT_TRUE(s.store.compare_and_swap_head(std::nullopt, a).ok());
    EXPECT_EQ(stdfs::status(s.dir / ".refs.lock").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    // The extra name raises the lock's link count to 2. Swapping a for a would otherwise succeed,
    // so the lock is the one thing that can refuse.
    stdfs::create_hard_link(s.dir / ".refs.lock", s.dir / "second");
    Status linked = s.store.compare_and_swap_head(a, a);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().messages().front(), "cannot open workspace refs lock");

    stdfs::remove(s.dir / ".refs.lock");
    // After the removal, second has a single link again, so this case fails because the name is a
    // symbolic link and not because of the link count.
    stdfs::create_symlink(s.dir / "second", s.dir / ".refs.lock");
    Status symlinked = s.store.compare_and_swap_head(a, a);
    ASSERT_FALSE(symlinked.ok());
    EXPECT_EQ(symlinked.error().messages().front(), "cannot open workspace refs lock");
    EXPECT_TRUE(symlinked.error().has_os_error());
    EXPECT_EQ(read_file(s.dir / "refs.json"), refs_text(a));
}

TEST(Refs, ConcurrentSwappersFromTheSameHeadOneWins) {
    RevisionStore s;
    std::string head = s.published(0);
    ASSERT_TRUE(s.store.compare_and_swap_head(std::nullopt, head).ok());
    for (int round = 1; round <= 8; ++round) {
        std::string mine[2] = {s.published(2 * round), s.published(2 * round + 1)};
        // Both children block on reading the empty pipe. The read returns at end of file, which
        // comes when no write end is open any more, so each child closes its own copy first;
        // keeping it would make the child wait for itself.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // released together when the parent closes the pipe
                // The child opens its own store and leaves through _exit, which skips the
                // destructors of objects inherited from the parent, TempDir among them. Its code
                // is 0 for a win, 1 for a conflict and 2 for another failure.
                auto store = WorkspaceStore::open(s.dir.path());
                Status st = store->compare_and_swap_head(head, mine[i]);
                ::_exit(st.ok() ? 0 : st.error().is<core::ConcurrentModificationError>() ? 1 : 2);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        int codes[2];
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(status));
            codes[i] = WEXITSTATUS(status);
        }
        // Codes 0 and 1 give the sum 1, one winner and one conflict. Two winners give 0, two
        // conflicts give 2, and an unexpected failure gives at least 2.
        ASSERT_EQ(codes[0] + codes[1], 1) << "round " << round << ": " << codes[0] << " " << codes[1];
        head = mine[codes[0] == 0 ? 0 : 1];
        EXPECT_EQ(s.store.load_refs()->head, head);
    }
}

TEST(Refs, DocumentRefusals) {
    RevisionStore s;
    EXPECT_EQ(s.store.load_refs().error().messages().front(), "cannot inspect workspace refs");
    const std::string head = "rev_" + std::string(64, 'd');
    // The reader also takes an array with the members in order.
    EXPECT_EQ(WorkspaceRefs::from_json("[1, \"" + head + "\"]")->head, head);
    // 300 does not fit a u8 and fails while parsing, whereas 2 parses and is then refused as a
    // schema. The last row pads a valid document with 65536 spaces, so its size alone is at fault.
    struct Case {
        std::string text, prefix;
    } cases[] = {
        {"{\"schema_version\": 2, \"head\": \"" + head + "\"}", "unsupported refs schema 2"},
        {"{\"schema_version\": 300, \"head\": \"" + head + "\"}",
         "invalid workspace refs JSON: invalid value: integer `300`, expected u8"},
        {"{\"schema_version\": 1, \"head\": \"" + head + "\", \"x\": 1}",
         "invalid workspace refs JSON: unknown field `x`"},
        {"{\"schema_version\": 1, \"head\": \"rev_\"}", "HEAD must contain a 64-character"},
        {"{\"schema_version\": 1}", "invalid workspace refs JSON: missing field `head`"},
        {refs_text(head) + std::string(65536, ' '), "workspace refs exceed 65536 bytes"},
    };
    for (const auto& c : cases) {
        write_file(s.dir / "refs.json", c.text);
        auto refs = s.store.load_refs();
        ASSERT_FALSE(refs.ok()) << c.prefix;
        EXPECT_EQ(refs.error().render().substr(0, c.prefix.size()), c.prefix) << refs.error().render();
    }
    write_file(s.dir / "refs.json", "\xff");
    EXPECT_EQ(s.store.load_refs().error().messages().front(), "cannot read workspace refs");
}

TEST(RevisionObjects, PublishAndLoad) {
    RevisionStore s;
    DatasetRevision r = make_revision(1);
    ASSERT_TRUE(s.store.publish_revision(r).ok());
    ASSERT_TRUE(s.store.publish_revision(r).ok());  // identical content is accepted
    stdfs::path path = s.store.object_path(kRevisions, r.revision_id).value();
    EXPECT_EQ(read_file(path), r.to_json().value());
    EXPECT_EQ(s.store.load_revision(r.revision_id)->revision_id, r.revision_id);

    std::string other = make_revision(2).revision_id;
    EXPECT_EQ(s.store.load_revision(other).error().messages().front(), "cannot inspect workspace revision object");
    // The copied object is valid in itself but names r inside, so loading it under another ID
    // fails.
    stdfs::copy_file(path, s.store.object_path(kRevisions, other).value());
    EXPECT_EQ(s.store.load_revision(other).error().render(), "revision object identity does not match its filename");
    EXPECT_EQ(s.store.load_revision("rev").error().render(), "workspace object id has an invalid prefix");

    // Pads with whitespace to 1048577 bytes, one over 1048576, keeping the JSON valid so that the
    // size is what fails.
    write_file(path, r.to_json().value() + std::string(1048577 - r.to_json()->size(), ' '));
    EXPECT_EQ(s.store.load_revision(r.revision_id).error().render(), "revision object is too large");
}

}  // namespace vostrel_core::store
