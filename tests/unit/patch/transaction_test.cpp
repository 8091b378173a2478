/*
 * Covers what a patch leaves in the workspace store so that it can be undone: a journal and the
 * replaced line's old bytes in a private directory named after the undo ID, and a receipt under
 * objects. The tests save these through the store, alter files or directories behind its back,
 * then load or search again. Loading ties a journal to its directory and to strict file
 * conditions, and a search reads through the transaction directories until a patch ID matches. The
 * identity tests recompute the hashes by hand to fix their exact input.
 */
#include "patch/transaction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.hpp"
#include "platform/hash/blake3.hpp"
#include "store/workspace_store.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::patch {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kJournalHex(64, 'c');

// The preimage identity belongs to the text old\n, which the preimage tests must save to match.
// The state and record identities are short made-up values, which saving and loading accept.
PatchTransactionJournal journal_for(std::string undo_id, std::string patch_id = "patch_" + kJournalHex) {
    PatchTransactionJournal j;
    j.apply_id = "apply_" + kJournalHex;
    j.patch_id = std::move(patch_id);
    j.undo_id = std::move(undo_id);
    j.head_revision_id = "rev_" + kJournalHex;
    j.change_id = "chg_" + kJournalHex;
    j.source_changeset_id = "changeset_" + kJournalHex;
    j.source_state_id = "recordstate_1";
    j.applied_state_id = "recordstate_2";
    j.source_dataset_content_id = "records_1";
    j.applied_dataset_content_id = "records_2";
    j.source_record_content_id = "record_1";
    j.applied_record_content_id = "record_2";
    j.line = 3;
    j.preimage_id = patch_preimage_id("old\n");
    return j;
}

// dir_ must stay declared before store_: members are built in that order, and the store opens the
// directory while it is being built.
class Transactions : public ::testing::Test {
protected:
    Path journal_path(const std::string& undo) { return dir_ / "private/patch-transactions" / undo / "journal.json"; }
    TempDir dir_;
    store::WorkspaceStore store_ = store::WorkspaceStore::open(dir_.path()).value();
};

TEST(PatchIdentities, PrivateIdentitiesAreRandomAndWellFormed) {
    std::string a = *generate_private_id("undo"), b = *generate_private_id("undo");
    EXPECT_NE(a, b);
    EXPECT_TRUE(validate_patch_digest(a, "undo_", "undo ID").ok());
}

// The digits may be of either case but there must be exactly 64, while the prefix is compared with
// its case. The bare word undo lacks the underscore and so fails on the prefix.
TEST(PatchIdentities, DigestCheckAcceptsEitherCaseOnly64Digits) {
    struct Case {
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"undo_" + std::string(64, 'F'), ""},
        {"undo_" + std::string(63, 'a'), "undo ID is invalid"},
        {"undo_" + std::string(65, 'a'), "undo ID is invalid"},
        {"Undo_" + std::string(64, 'a'), "undo ID has an invalid prefix"},
        {"undo", "undo ID has an invalid prefix"},
    };
    for (const Case& c : cases) {
        Status st = validate_patch_digest(c.value, "undo_", "undo ID");
        EXPECT_EQ(st.ok() ? "" : st.error().render(), c.message) << c.value;
        if (!st.ok()) {
            EXPECT_TRUE(st.error().is<core::InvalidArgumentError>());
        }
    }
}

TEST(PatchIdentities, ApplyIdentityHashesCleanInTheChangesetPosition) {
    const std::string p = "patch_" + kJournalHex;
    std::string clean = patch_apply_id(p, "recordstate_1", "recordstate_2", std::nullopt);
    // The hashed text is a tag followed by the four parts, each closed by a NUL so that their
    // boundaries count. The length 29 covers the tag's 28 characters and its NUL; without it the
    // string would end before the NUL. With no changeset, the word clean takes its place.
    std::string expected =
        "apply_" + blake3::hash_hex(std::string("vostrel-jsonl-patch-apply-v1\0", 29) + p + '\0' + "recordstate_1" +
                                    '\0' + "recordstate_2" + '\0' + "clean" + '\0');
    EXPECT_EQ(clean, expected);
    EXPECT_NE(patch_apply_id(p, "recordstate_1", "recordstate_2", std::string("changeset_x")), clean);
    // Here the bytes follow the tag with no closing NUL: 31 characters, one NUL and the two bytes
    // of ab make 34.
    EXPECT_EQ(patch_preimage_id("ab"),
              "preimage_" + blake3::hash_hex(std::string("vostrel-jsonl-patch-preimage-v1\0ab", 34)));
}

TEST_F(Transactions, JournalRoundTripsWithoutAnAbsentChangeset) {
    const std::string undo = *generate_private_id("undo");
    PatchTransactionJournal j = journal_for(undo);
    ASSERT_TRUE(save_patch_journal(store_, j).ok());
    std::string text = read_file(journal_path(undo));
    // The opening quotation mark matters: it keeps the search from matching inside
    // source_changeset_id, which is present.
    EXPECT_EQ(text.find("\"changeset_id\""), std::string::npos);
    EXPECT_EQ(
        text.rfind("{\n  \"namespace\": \"vostrel\",\n  \"schema_version\": 1,\n  \"phase\": \"prepared_apply\"", 0),
        0u);
    // The loaded journal equals the saved one, so leaving out the absent changeset loses nothing.
    EXPECT_EQ(*load_patch_journal(store_, undo), j);

    struct stat st{};
    ASSERT_EQ(::stat(journal_path(undo).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(journal_path(undo).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The journal is the one entry, so saving leaves no temporary file beside it.
    EXPECT_EQ(testing::names_in(journal_path(undo).parent_path()), std::vector<std::string>{"journal.json"});

    // A null changeset reads as absent.
    std::string with_null = text;
    // Replacing zero characters inserts the null member in front of source_state_id.
    with_null.replace(with_null.find("\"source_state_id\""), 0, "\"changeset_id\": null,\n  ");
    write_file(journal_path(undo), with_null);
    ::chmod(journal_path(undo).c_str(), 0600);
    EXPECT_EQ(*load_patch_journal(store_, undo), j);
}

TEST_F(Transactions, JournalReaderRefusals) {
    const std::string undo = *generate_private_id("undo");
    ASSERT_TRUE(save_patch_journal(store_, journal_for(undo)).ok());
    const std::string good = read_file(journal_path(undo));
    // Works on a copy of the good text and changes the first match, so each case differs from a
    // valid journal in one place.
    auto replaced = [&](std::string from, std::string to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {replaced("\"phase\": \"prepared_apply\"", "\"phase\": \"committed\""), "invalid patch transaction journal"},
        {replaced("\"line\": 3", "\"line\": 3, \"extra\": 1"), "invalid patch transaction journal"},
        {replaced("\"line\": 3", "\"line\": 3, \"line\": 3"), "invalid patch transaction journal"},
        {replaced("\"line\": 3", "\"line\": 0"), "unsupported patch transaction journal"},
        {replaced("\"schema_version\": 1", "\"schema_version\": 2"), "unsupported patch transaction journal"},
        {replaced("\"vostrel\"", "\"other\""), "unsupported patch transaction journal"},
    };
    for (const Case& c : cases) {
        write_file(journal_path(undo), c.text);
        auto loaded = load_patch_journal(store_, undo);
        ASSERT_FALSE(loaded.ok()) << c.text;
        // Compares the first message alone, so further detail attached to the error does not
        // matter.
        EXPECT_EQ(loaded.error().messages().front(), c.message);
    }

    // Unsafe files are refused whatever they hold.
    write_file(journal_path(undo), good);
    ::chmod(journal_path(undo).c_str(), 0640);
    EXPECT_EQ(load_patch_journal(store_, undo).error().render(),
              "private patch transaction file is unsafe or oversized");
    ::chmod(journal_path(undo).c_str(), 0600);
    // The mode is back to 0600, so the refusal now comes from the second hard link.
    stdfs::create_hard_link(journal_path(undo), dir_ / "second");
    EXPECT_EQ(load_patch_journal(store_, undo).error().render(),
              "private patch transaction file is unsafe or oversized");
}

TEST_F(Transactions, MissingJournalIsNotFoundButAnUnreadableOneIsAnIoFailure) {
    const std::string undo = *generate_private_id("undo");
    auto missing = load_patch_journal(store_, undo);
    EXPECT_TRUE(missing.error().is<core::UndoNotFoundError>());
    // A journal entry that cannot be inspected is an I/O failure, not a missing transaction.
    stdfs::create_directories(journal_path(undo).parent_path());
    // The link names itself, so following it ends in a loop. The entry exists but cannot be read,
    // which must not pass for a missing transaction.
    stdfs::create_symlink("journal.json", journal_path(undo));
    auto looped = load_patch_journal(store_, undo);
    ASSERT_FALSE(looped.ok());
    EXPECT_FALSE(looped.error().is<core::UndoNotFoundError>());
    EXPECT_TRUE(looped.error().has_os_error());
}

TEST_F(Transactions, SearchFindsItsPatchAndStopsAtAMisplacedJournal) {
    const std::string a = *generate_private_id("undo"), b = *generate_private_id("undo");
    ASSERT_TRUE(save_patch_journal(store_, journal_for(a, "patch_" + std::string(64, '1'))).ok());
    ASSERT_TRUE(save_patch_journal(store_, journal_for(b, "patch_" + std::string(64, '2'))).ok());
    // The search must pass over a well-named directory without a journal and, below, a directory
    // whose name is no undo ID.
    stdfs::create_directories(dir_ / "private/patch-transactions" / *generate_private_id("undo"));  // no journal
    stdfs::create_directories(dir_ / "private/patch-transactions/not-a-transaction");
    auto found = find_patch_transaction(store_, "patch_" + std::string(64, '2'));
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->undo_id, b);
    // No match is a success with an empty value, not an error.
    EXPECT_FALSE(*find_patch_transaction(store_, "patch_" + std::string(64, '3')));

    // A journal copied into another directory blocks every search that meets it.
    const std::string c = *generate_private_id("undo");
    stdfs::create_directories(journal_path(c).parent_path());
    // The copy still carries the undo ID of a while it lies in the directory of c.
    stdfs::copy_file(journal_path(a), journal_path(c));
    EXPECT_EQ(load_patch_journal(store_, c).error().render(),
              "patch transaction identity does not match its directory");
    // No journal has this patch ID, so the search cannot stop early at a match and is bound to
    // reach the misplaced one.
    EXPECT_FALSE(find_patch_transaction(store_, "patch_" + std::string(64, '3')).ok());
}

TEST_F(Transactions, PrivateAreaRefusesALinkedDirectory) {
    stdfs::create_directories(dir_ / "elsewhere");
    stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "private");
    auto root = patch_transaction_root(store_);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().render(),
              "private patch transaction path is not a direct directory: "
              "symbolic link where a directory is expected: " +
                  (store_.root() / "private").string() + ": Too many levels of symbolic links (os error 40)");
    // The search must fail as well; an empty result would claim that no such patch exists.
    EXPECT_FALSE(find_patch_transaction(store_, "patch_" + kJournalHex).ok());
}

// Each directory of a transaction, put back as a link to itself moved aside:
// the step that passes it is refused as an I/O error naming it, and nothing
// is read from or written into the link's target.
TEST_F(Transactions, ALinkInPlaceOfADirectoryIsRefusedAndItsTargetUntouched) {
    const std::string undo = "undo_" + std::string(64, 'd');
    const PatchTransactionJournal journal = journal_for(undo);
    struct Case {
        std::string linked;  // below the state directory
        const char* step;
        std::function<Status()> run;
    };
    // Keeps the error and drops the value, so that loading and searching fit the same Status
    // function type as the saves.
    auto status_of = [](auto result) -> Status {
        if (!result.ok()) return std::move(result).error();
        return {};
    };
    // The cases link each level in turn: the private area, the directory of all transactions, one
    // transaction and the receipts. The transaction's directory comes up three times because
    // loading, saving the preimage and saving the journal each have to refuse it.
    const Case cases[] = {
        {"private", "journal", [&] { return save_patch_journal(store_, journal); }},
        {"private/patch-transactions", "search",
         [&] { return status_of(find_patch_transaction(store_, journal.patch_id)); }},
        {"private/patch-transactions/" + undo, "load", [&] { return status_of(load_patch_journal(store_, undo)); }},
        {"private/patch-transactions/" + undo, "preimage",
         [&] { return save_patch_preimage(store_, journal, "old\n"); }},
        {"private/patch-transactions/" + undo, "journal", [&] { return save_patch_journal(store_, journal); }},
        {"objects/patch-applies", "receipt", [&] { return publish_patch_receipt(store_, journal); }},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(dir_ / "private");
        stdfs::remove_all(dir_ / "objects");
        stdfs::remove_all(dir_ / "aside");
        // These three saves create every directory that a case replaces, and give the later
        // comparison real files to work on.
        ASSERT_TRUE(save_patch_preimage(store_, journal, "old\n").ok());
        ASSERT_TRUE(save_patch_journal(store_, journal).ok());
        ASSERT_TRUE(publish_patch_receipt(store_, journal).ok());
        stdfs::rename(dir_ / c.linked, dir_ / "aside");
        stdfs::create_directory_symlink(dir_ / "aside", dir_ / c.linked);
        // Taken after the move and before the step, so a file added, changed or removed through
        // the link would show.
        const auto before = testing::files_below(dir_ / "aside");

        Status outcome = c.run();
        ASSERT_FALSE(outcome.ok()) << c.linked << " " << c.step;
        EXPECT_FALSE(outcome.error().is<core::UndoNotFoundError>()) << c.linked << " " << c.step;
        // ELOOP shows that the link was refused when it was met, and not that a file was missing
        // behind it.
        EXPECT_EQ(outcome.error().os_errno(), ELOOP) << c.linked << " " << c.step;
        EXPECT_NE(outcome.error().render().find(
                      "symbolic link where a directory is expected: " + (store_.root() / c.linked).string() + ": "),
                  std::string::npos)
            << outcome.error().render();
        EXPECT_EQ(testing::files_below(dir_ / "aside"), before) << c.linked << " " << c.step;
        // Removes the link itself, not the directory it points to; that one is cleared at the
        // start of the next round.
        stdfs::remove(dir_ / c.linked);
    }
}

TEST_F(Transactions, PreimageIsWrittenOnceAndMustMatch) {
    const std::string undo = *generate_private_id("undo");
    PatchTransactionJournal j = journal_for(undo);
    ASSERT_TRUE(save_patch_preimage(store_, j, "old\n").ok());
    const Path file = journal_path(undo).parent_path() / "preimage.bin";
    struct stat first{};
    ::stat(file.c_str(), &first);
    ASSERT_TRUE(save_patch_preimage(store_, j, "old\n").ok());
    struct stat second{};
    ::stat(file.c_str(), &second);
    // The same inode after the second save shows that the existing file was kept and not replaced
    // by an equal one.
    EXPECT_EQ(first.st_ino, second.st_ino);  // left untouched
    // One changed letter gives another hash than the one in the journal, so the bytes are refused
    // before the stored file matters.
    EXPECT_EQ(save_patch_preimage(store_, j, "olD\n").error().render(),
              "patch preimage identity does not match its journal");
    // This journal agrees with its own bytes but has the same undo ID, so it meets the stored
    // old\n in that directory. The first preimage wins, as the load below confirms.
    PatchTransactionJournal other = j;
    other.preimage_id = patch_preimage_id("new\n");
    EXPECT_EQ(save_patch_preimage(store_, other, "new\n").error().render(),
              "patch preimage conflicts with an existing transaction");
    EXPECT_EQ(*load_patch_preimage(store_, j), "old\n");
    // The search skips a transaction that holds only its preimage.
    EXPECT_FALSE(*find_patch_transaction(store_, j.patch_id));
}

}  // namespace
}  // namespace vostrel_core::patch
