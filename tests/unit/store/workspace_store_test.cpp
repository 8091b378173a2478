/*
 * Pins how the workspace store behaves at the level of files: opening, locking, immutable
 * publishing, proofs of written files, bounded loads, listing of ids, and the refusal of links in
 * place of directories. Tests lay out files, links or fifos in a TempDir, run store calls and
 * compare error texts exactly, including Linux error numbers. Calls that could block on a fifo or
 * an endless device run in a child process with a deadline. A lock lasts as long as the object
 * that holds it, so scopes and moves in the lock tests are part of what is tested.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "result_text.hpp"
#include "snapshot/snapshot.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::store {

using testing::error_of;
using testing::in_child_with_deadline;
using testing::mode_of;
using testing::names_in;
using testing::open_store;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace {

// Gives n as 64 hex digits, the length an object id needs; the buffer has one more byte for the
// terminating null. The zero padding makes text order equal to numeric order, which the sorting
// tests depend on: 0xff becomes 62 zeros and "ff" and sorts after 7.
std::string id_hex(unsigned n) {
    char buf[65];
    snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

}  // namespace

TEST(WorkspaceStoreOpen, ResolvesLinksAndRequiresDirectory) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "state").c_str(), 0755), 0);
    // The target is relative to the directory that holds the link, so "alias" leads to the "state"
    // beside it.
    ASSERT_EQ(symlink("state", (dir / "alias").c_str()), 0);
    auto store = WorkspaceStore::open(dir / "alias");
    ASSERT_TRUE(store.ok());
    // The root is the resolved path and not the alias. The expected side is made canonical too,
    // since the temporary directory may itself lie behind a link.
    EXPECT_EQ(store->root(), std::filesystem::canonical(dir / "state"));

    write_file(dir / "file", "");
    EXPECT_EQ(error_of(WorkspaceStore::open(dir / "file")), "workspace store is not a directory");
    EXPECT_EQ(error_of(WorkspaceStore::open(dir / "missing")),
              "cannot resolve workspace store: No such file or directory (os error 2)");
}

// Two lock objects of one process must conflict with each other, which POSIX record locks, owned
// by the process as a whole, would not provide.
TEST(WorkspaceLock, SharedAndExclusiveConflictWithinOneProcess) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    const std::string busy = "workspace is busy with another dataset transaction";
    {
        // Stays alive to the end of the block, so both attempts below meet a held lock.
        auto first = store.lock_exclusive();
        ASSERT_TRUE(first.ok());
        auto second = store.lock_exclusive();
        ASSERT_FALSE(second.ok());
        EXPECT_TRUE(second.error().is<core::WorkspaceBusyError>());
        EXPECT_EQ(second.error().render(), busy);
        EXPECT_EQ(error_of(store.lock_shared()), busy);
    }
    {
        // Succeeds only because the lock above was released at the end of its block.
        auto again = store.lock_exclusive();
        ASSERT_TRUE(again.ok());
    }
    auto a = store.lock_shared();
    auto b = store.lock_shared();
    ASSERT_TRUE(a.ok() && b.ok());
    // Two shared locks live side by side, and together they keep an exclusive one out.
    EXPECT_EQ(error_of(store.lock_exclusive()), busy);
    // Moving a lock keeps it held; dropping the moved-to value releases it.
    WorkspaceLock moved = std::move(a).value();
    {
        // Takes over the lock of b and drops it at the closing brace. The lock in moved is still
        // held, so the exclusive attempt after the block stays busy.
        WorkspaceLock gone = std::move(b).value();
    }
    EXPECT_EQ(error_of(store.lock_exclusive()), busy);
    // The right-hand side takes a new shared lock while moved still has the old one; after the
    // assignment moved must hold the new lock, or the next attempt would succeed.
    moved = std::move(store.lock_shared().value());
    EXPECT_EQ(error_of(store.lock_exclusive()), busy);
    // All this locking leaves a single file in the store's directory.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".workspace.lock"});
}

TEST(WorkspaceLock, ConflictsWithAnotherProcess) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    auto shared = store.lock_shared();
    ASSERT_TRUE(shared.ok());
    auto child_attempt = [&](bool exclusive) {
        // The child answers with its exit code: 0 for a lock taken, 1 for a busy workspace, 2 for
        // some other error.
        return in_child_with_deadline([&] {
            auto lock = exclusive ? store.lock_exclusive() : store.lock_shared();
            if (lock.ok()) return 0;
            return lock.error().is<core::WorkspaceBusyError>() ? 1 : 2;
        });
    };
    EXPECT_EQ(child_attempt(true), 1);
    EXPECT_EQ(child_attempt(false), 0);

    // A child holding the exclusive lock makes this process busy, until it exits.
    int ready[2], release[2];
    // The ready pipe carries one byte from the child once it has tried the lock, and the release
    // pipe carries one byte back that lets it exit. Without them this process could test the lock
    // before the child holds it.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // Overwriting the result with an error destroys the shared lock in it. This has to happen
    // before the fork, or the child's exclusive attempt would be refused.
    shared = Error::msg("dropped");
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = store.lock_exclusive();
        char c = lock.ok() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // Ends the child without running destructors or exit handlers of the test program; the
        // lock goes when the kernel closes the child's files.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has reported, so from here on the exclusive lock is known to be taken
    // or refused.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    auto busy = store.lock_shared();
    EXPECT_FALSE(busy.ok());
    // Tests ok() again because the EXPECT above does not stop the test, and error() is meaningful
    // only for a failure.
    EXPECT_TRUE(!busy.ok() && busy.error().is<core::WorkspaceBusyError>());
    ASSERT_EQ(write(release[1], "x", 1), 1);
    // The exit must be complete before the next attempt, since it is the exit that releases the
    // lock.
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(store.lock_exclusive().ok());
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Each case puts something other than a plain, singly linked file at the lock's path. The store
// itself still opens; the refusal comes when the lock is taken.
TEST(WorkspaceLock, RefusesIndirectLockFiles) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;
        std::string message;
    } cases[] = {
        {"symlink to a regular file",
         [](const TempDir& d) {
             // The target is an ordinary file, so the link alone is the reason for the refusal.
             write_file(d / "real", "");
             ASSERT_EQ(symlink("real", (d / ".workspace.lock").c_str()), 0);
         },
         "cannot open workspace transaction lock: Too many levels of symbolic links (os error 40)"},
        {"dangling symlink",
         [](const TempDir& d) { ASSERT_EQ(symlink("nowhere", (d / ".workspace.lock").c_str()), 0); },
         "cannot open workspace transaction lock: Too many levels of symbolic links (os error 40)"},
        {"hard link",
         [](const TempDir& d) {
             // The lock path is a regular file here, but the second name raises its link count to
             // 2.
             write_file(d / ".workspace.lock", "");
             ASSERT_EQ(link((d / ".workspace.lock").c_str(), (d / "other").c_str()), 0);
         },
         "workspace transaction lock must not be hard linked"},
        {"fifo", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / ".workspace.lock").c_str(), 0600), 0); },
         "workspace transaction lock must be a direct regular file"},
        {"directory", [](const TempDir& d) { ASSERT_EQ(mkdir((d / ".workspace.lock").c_str(), 0700), 0); },
         "cannot open workspace transaction lock: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.setup(dir);
        WorkspaceStore store = open_store(dir);
        EXPECT_EQ(error_of(store.lock_exclusive()), c.message) << c.name;
        // Following the dangling link with a creating open would have made this file, so its
        // absence shows that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.name;
    }
}

TEST(WorkspaceLock, ModeIsResetEvenWhenBusy) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    {
        auto lock = store.lock_shared();
        ASSERT_TRUE(lock.ok());
    }
    // The first lock created the file, with access for the owner alone.
    EXPECT_EQ(mode_of(dir / ".workspace.lock"), 0600u);
    auto held = store.lock_exclusive();
    ASSERT_TRUE(held.ok());
    // Loosens the mode while the exclusive lock is held, so the shared attempt below must fail.
    ASSERT_EQ(chmod((dir / ".workspace.lock").c_str(), 0644), 0);
    EXPECT_TRUE(store.lock_shared().error().is<core::WorkspaceBusyError>());
    // The attempt that ended in "busy" still put 0600 back, so the reset does not depend on
    // getting the lock.
    EXPECT_EQ(mode_of(dir / ".workspace.lock"), 0600u);
}

TEST(ObjectPath, ValidatesIdentityAndFormsPath) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    auto p = store.object_path(kRevisions, "rev_" + id_hex(1));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, store.root() / "objects" / "revisions" / ("rev_" + id_hex(1) + ".json"));
    EXPECT_EQ(error_of(store.object_path("revisions", "chg_" + id_hex(1), "rev")),
              "workspace object id has an invalid prefix");
    // The prefix is right, so it is the digest check that keeps dots and slashes out of the file
    // name.
    EXPECT_EQ(error_of(store.object_path("revisions", "rev_../../x", "rev")),
              "workspace object id must contain a 64-character lowercase hexadecimal digest");
}

TEST(PublishImmutable, SameBytesAcceptedDifferentRefused) {
    TempDir dir;
    // The directories objects/changesets do not exist yet; publish_immutable has to create them.
    const auto path = dir / "objects/changesets/x.json";
    ASSERT_TRUE(publish_immutable(path, "{\"a\": 1}", "dataset changeset").ok());
    ASSERT_TRUE(publish_immutable(path, "{\"a\": 1}", "dataset changeset").ok());
    // After two publishes there is only the final file and no temporary one beside it.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"x.json"});
    // The three variants are of equal length with one byte changed, longer with the same start,
    // and shorter; a comparison of size alone or of a common prefix would accept one of them.
    for (std::string other : {"{\"a\": 2}", "{\"a\": 1}x", "{\"a\""}) {
        EXPECT_EQ(error_of(publish_immutable(path, other, "dataset changeset")),
                  "existing dataset changeset has different content");
    }
    EXPECT_EQ(read_file(path), "{\"a\": 1}");
}

// The proof of files just written stands on what was written, never on
// whatever the files hold by the time it is taken: a file changed after the
// write, even with its size and times put back, is not vouched for.
TEST(ProveWritten, VouchesOnlyForTheBytesWritten) {
    const std::string written = "{\"a\": 1}";
    struct Case {
        const char* name;
        void (*after_write)(const std::filesystem::path& file);
        bool proven;
    } cases[] = {
        {"untouched", [](const std::filesystem::path&) {}, true},
        {"a byte flipped, size and times kept",
         [](const std::filesystem::path& file) {
             // The times must be read before the rewrite, which would change them.
             struct stat st{};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             // The new text has the same 8 bytes in length, so the size gives nothing away.
             write_file(file, "{\"a\": 2}");
             // Puts access and modification time back to the nanosecond. The inode's change time
             // cannot be set this way and moves on regardless.
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         false},
        {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WorkspaceStore store = open_store(dir);
        const std::string id = "changeset_" + id_hex(7);
        ASSERT_TRUE(store.publish_object(kChangesets, id, written).ok());
        c.after_write(dir / ("objects/changesets/" + id + ".json"));
        const ObjectFile file{kChangesets.directory, id};
        const std::string_view bytes[] = {written};
        // The two sequences run in parallel: bytes[i] is what was written to files[i].
        const auto proof = store.prove_written(std::span(&file, 1), bytes);
        // When the single file cannot be vouched for there is no proof at all; the next test shows
        // that one proven file among several is enough to get one.
        ASSERT_EQ(proof.has_value(), c.proven);
        if (!proof) continue;
        // Settled: no later write can leave the fingerprint as it is.
        ASSERT_EQ(proof->files.size(), 1u);
        EXPECT_FALSE(proof->files[0].racily_clean(proof->recorded_ns));
        EXPECT_EQ(store.object_fingerprint(kChangesets, id), proof->files[0]);
    }
}

// A file stamped ahead of the clock (restored from a machine whose clock ran
// ahead) is left unproven at once, never waited for; a file just written
// beside it is proven after a tick at most.
TEST(ProveWritten, WaitsATickAtMostAndOnlyForFilesJustWritten) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    const std::string written = "{\"a\": 1}";
    const std::string fresh = "changeset_" + id_hex(8), ahead = "changeset_" + id_hex(9);
    ASSERT_TRUE(store.publish_object(kChangesets, fresh, written).ok());
    ASSERT_TRUE(store.publish_object(kChangesets, ahead, written).ok());
    // UTIME_OMIT leaves the access time alone, and the modification time is set three seconds
    // ahead of the clock.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ("objects/changesets/" + ahead + ".json")).c_str(), times, 0), 0);

    const ObjectFile files[] = {{kChangesets.directory, fresh}, {kChangesets.directory, ahead}};
    const std::string_view bytes[] = {written, written};
    const auto started = std::chrono::steady_clock::now();
    const auto proof = store.prove_written(files, bytes);
    // The limit is well under the three seconds of lead, so a call that waited for the clock to
    // reach the stamp would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(proof.has_value());
    ASSERT_EQ(proof->files.size(), 2u);
    EXPECT_TRUE(proof->proven(0));
    // Results keep the order of the input, so index 1 is the file stamped ahead. It alone makes
    // the proof incomplete.
    EXPECT_FALSE(proof->proven(1));
    EXPECT_FALSE(proof->complete());
    // The unproven file still has its current fingerprint recorded.
    EXPECT_EQ(store.object_fingerprint(kChangesets, ahead), proof->files[1]);
}

// The bound is inclusive: 1000 bytes load with a bound of 1000 and fail with 999. A bound of 0
// still admits an empty file.
TEST(LoadBounded, SizeBoundIsExact) {
    TempDir dir;
    write_file(dir / "obj", std::string(1000, 'x'));
    auto loaded = load_bounded_bytes(dir / "obj", 1000, "dataset changeset");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->size(), 1000u);
    EXPECT_EQ(error_of(load_bounded_bytes(dir / "obj", 999, "dataset changeset")),
              "dataset changeset exceeds 999 bytes");
    write_file(dir / "empty", "");
    EXPECT_EQ(load_bounded_bytes(dir / "empty", 0, "x").value(), "");
}

TEST(LoadBounded, RefusesEverythingButDirectRegularFiles) {
    TempDir dir;
    write_file(dir / "valid", "{}");
    ASSERT_EQ(symlink("valid", (dir / "link").c_str()), 0);
    // Reading /dev/zero never reaches an end, so a loader that followed this link could not finish
    // by reading to the end of the file.
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // A plain open of a fifo for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string label = "workspace revision";
    struct Case {
        std::string name, message;
    } cases[] = {
        {"link", "workspace revision must be a direct regular file"},
        {"zero", "workspace revision must be a direct regular file"},
        {"sub", "workspace revision must be a direct regular file"},
        {"fifo", "workspace revision must be a direct regular file"},
        {"missing", "cannot inspect workspace revision path: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // The child returns 0 when the message matches, so a call that hangs shows up as a failed
        // case through the deadline.
        int code = in_child_with_deadline(
            [&] { return error_of(load_bounded_bytes(dir / c.name, 1 << 20, label)) == c.message ? 0 : 1; });
        // The text after the macro is evaluated only when the check fails, so passing cases do not
        // make the call in this process.
        EXPECT_EQ(code, 0) << c.name << ": " << error_of(load_bounded_bytes(dir / c.name, 1 << 20, label));
    }
    write_file(dir / "bad", "\xff\xfe");
    EXPECT_EQ(error_of(load_bounded_text(dir / "bad", 100, label)), "workspace revision is not valid UTF-8");
    EXPECT_EQ(load_bounded_text(dir / "valid", 100, label).value(), "{}");
}

TEST(OpenDirectFile, RefusesFifoLinksAndDevicesPromptly) {
    TempDir dir;
    write_file(dir / "blob", "data");
    // Gives "blob" a link count of 2, while "single" keeps 1.
    ASSERT_EQ(link((dir / "blob").c_str(), (dir / "second").c_str()), 0);
    write_file(dir / "single", "data");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("single", (dir / "link").c_str()), 0);
    const std::string label = "JSONL revision blob";
    const std::string refused = "JSONL revision blob must be a direct, unlinked regular file";
    struct Case {
        std::string name;
        // Says whether further hard links are allowed: "blob" opens with any and is refused with
        // single.
        fs::LinkCount links;
        std::string expected;
    } cases[] = {
        {"single", fs::LinkCount::single, "ok"},
        {"blob", fs::LinkCount::any, "ok"},
        {"blob", fs::LinkCount::single, refused},
        {"fifo", fs::LinkCount::any, refused},
        {"link", fs::LinkCount::any,
         "cannot open JSONL revision blob: Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        int code = in_child_with_deadline(
            [&] { return error_of(open_direct_file(dir / c.name, label, c.links)) == c.expected ? 0 : 1; });
        EXPECT_EQ(code, 0) << c.name << ": " << error_of(open_direct_file(dir / c.name, label, c.links));
    }
}

// Google Test builds a new fixture for each test, so no files carry over. dir must stay the first
// member, because the initializers of store and kind_dir use it and members are initialized in
// order of declaration.
class ListObjectIds : public ::testing::Test {
protected:
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    // This is a path only; the tests create the directory themselves, since one of them needs it
    // to be missing.
    std::filesystem::path kind_dir = dir / "objects" / "changesets";

    void add(const std::string& name) { write_file(kind_dir / name, "{}"); }
    // Lists afresh on each call and gives "ok" when the listing succeeds.
    std::string list_error() { return error_of(store.list_object_ids(kChangesets)); }
};

TEST_F(ListObjectIds, MissingOrEmptyDirectoryIsEmpty) {
    auto ids = store.list_object_ids(kChangesets);
    ASSERT_TRUE(ids.ok());
    EXPECT_TRUE(ids->empty());
    std::filesystem::create_directories(kind_dir);
    EXPECT_TRUE(store.list_object_ids(kChangesets).value().empty());
}

TEST_F(ListObjectIds, SortedAndSkipsLeftoverTemporaryFiles) {
    std::filesystem::create_directories(kind_dir);
    for (unsigned n : {7u, 3u, 0xffu, 1u}) add("changeset_" + id_hex(n) + ".json");
    // A leftover is recognised by its whole shape: a leading dot, the object's file name, two
    // numeric fields and ".tmp". The test after this one shows that near misses are errors.
    add(".changeset_" + id_hex(9) + ".json.4711.0.tmp");
    add(".changeset_" + id_hex(9) + ".json.4711.12.tmp");
    auto ids = store.list_object_ids(kChangesets);
    ASSERT_TRUE(ids.ok()) << list_error();
    std::vector<std::string> expected;
    for (unsigned n : {1u, 3u, 7u, 0xffu}) expected.push_back("changeset_" + id_hex(n));
    EXPECT_EQ(*ids, expected);
}

// An entry that is neither an object nor a leftover fails the whole listing, with a text that
// tells a wrong file type, a bad name and a bad id apart.
TEST_F(ListObjectIds, ForeignEntriesFail) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;
    } cases[] = {
        {"subdirectory", [](const auto& p) { std::filesystem::create_directory(p / "sub"); },
         "workspace changesets objects must be direct regular files"},
        {"symlink",
         [&](const auto& p) {
             // Both the link's own name and its target are valid, which leaves the link itself as
             // the reason to refuse.
             std::filesystem::create_symlink("changeset_" + id_hex(1) + ".json",
                                             p / ("changeset_" + id_hex(2) + ".json"));
         },
         "workspace changesets objects must be direct regular files"},
        {"notes", [](const auto& p) { write_file(p / "notes.txt", ""); },
         "workspace changesets object name is invalid"},
        {"hidden", [](const auto& p) { write_file(p / ".hidden", ""); }, "workspace changesets object name is invalid"},
        {"tmp without pid", [](const auto& p) { write_file(p / ".x.tmp", ""); },
         "workspace changesets object name is invalid"},
        {"tmp with letters", [](const auto& p) { write_file(p / ".x.json.12a.0.tmp", ""); },
         "workspace changesets object name is invalid"},
        {"invalid utf-8", [](const auto& p) { write_file(p / "\xff.json", ""); },
         "workspace changesets object name is not valid UTF-8"},
        {"wrong prefix", [&](const auto& p) { write_file(p / ("rev_" + id_hex(1) + ".json"), ""); },
         "workspace object id has an invalid prefix"},
        {"bare suffix", [](const auto& p) { write_file(p / ".json", ""); },
         "workspace object id has an invalid prefix"},
    };
    for (const auto& c : cases) {
        // Starting from an empty directory keeps one case's entry from causing the error of the
        // next.
        std::filesystem::remove_all(kind_dir);
        std::filesystem::create_directories(kind_dir);
        // A valid object is present in each case, so the error shows that good entries do not hide
        // a foreign one.
        add("changeset_" + id_hex(1) + ".json");
        c.make(kind_dir);
        EXPECT_EQ(list_error(), c.message) << c.name;
    }
    std::filesystem::remove_all(kind_dir);
    std::filesystem::create_directories(kind_dir.parent_path());
    // Puts a regular file where the directory belongs. Only a missing directory counts as empty;
    // this one is an error.
    write_file(kind_dir, "");
    EXPECT_EQ(list_error(), "cannot list workspace changesets objects: Not a directory (os error 20)");
}

TEST_F(ListObjectIds, CountLimit) {
    std::filesystem::create_directories(kind_dir);
    // Ids 0 to 4095 make exactly 4096 objects, which is still allowed; the one added further down
    // is the first too many.
    for (unsigned n = 0; n < 4096; ++n) add("changeset_" + id_hex(n) + ".json");
    auto ids = store.list_object_ids(kChangesets);
    ASSERT_TRUE(ids.ok()) << list_error();
    EXPECT_EQ(ids->size(), 4096u);
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
    add("changeset_" + id_hex(4096) + ".json");
    EXPECT_EQ(list_error(), "workspace changesets object count exceeds 4096");
}

namespace {

// Moves the directory below root aside and puts a symbolic link to it in its
// place.
void swap_for_link(const std::filesystem::path& root, const std::string& relative, const std::filesystem::path& aside) {
    // The rename has to come first, because it frees the name that the link then takes.
    std::filesystem::rename(root / relative, aside);
    std::filesystem::create_directory_symlink(aside, root / relative);
}

// Drops the value and keeps the error, so operations with different result types fit the one
// signature in the table below.
template <class T>
Status status_of(Result<T> result) {
    if (!result.ok()) return std::move(result).error();
    return {};
}

}  // namespace

// Replaces one directory of the store by a link to the very same directory and expects reads and
// writes alike to fail with ELOOP, although following the link would lead to the right files.
TEST(StoreDirectories, ALinkInPlaceOfADirectoryIsRefusedAndItsTargetUntouched) {
    using vostrel_core::testing::files_below;
    using Scratch = const std::filesystem::path&;
    const std::string kept = "changeset_" + id_hex(1);
    const std::string fresh = "changeset_" + id_hex(2);
    const std::string blob = "records_ebd53c0924d0a8c39edc762471c13cac28f4aea3c24fa64cef9d8740ed3b4e01";  // empty
    struct Case {
        std::string linked;  // below the state directory
        const char* operation;
        // The second argument is the directory around the store, where the blob operations find
        // their source and put their output.
        std::function<Status(const WorkspaceStore&, Scratch)> run;
    };
    // The "republish" case offers bytes that are already stored, which would be accepted through
    // the real directory; the link must be refused all the same.
    const Case cases[] = {
        {"objects", "publish",
         [&](const WorkspaceStore& s, Scratch) { return s.publish_object(kChangesets, fresh, "{}"); }},
        {"objects", "load",
         [&](const WorkspaceStore& s, Scratch) { return status_of(s.load_object_bytes(kChangesets, kept)); }},
        {"objects/changesets", "publish",
         [&](const WorkspaceStore& s, Scratch) { return s.publish_object(kChangesets, fresh, "{}"); }},
        {"objects/changesets", "republish",
         [&](const WorkspaceStore& s, Scratch) { return s.publish_object(kChangesets, kept, "{}"); }},
        {"objects/changesets", "list",
         [&](const WorkspaceStore& s, Scratch) { return status_of(s.list_object_ids(kChangesets)); }},
        {"objects/jsonl-blobs", "publish",
         [&](const WorkspaceStore& s, Scratch scratch) {
             return status_of(s.publish_jsonl_blob(scratch / "empty.jsonl", blob));
         }},
        {"objects/jsonl-blobs", "materialize",
         [&](const WorkspaceStore& s, Scratch scratch) {
             return status_of(s.materialize_jsonl_blob(blob, 0, scratch / "out.jsonl"));
         }},
        {"objects/jsonl-blobs", "verify",
         [&](const WorkspaceStore& s, Scratch) { return status_of(s.verified_jsonl_blob_path(blob, 0)); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The store sits one level down, so "aside" and "out.jsonl" lie outside it.
        ASSERT_EQ(mkdir((dir / "state").c_str(), 0755), 0);
        WorkspaceStore store = WorkspaceStore::open(dir / "state").value();
        // This object and the blob below bring both kind directories into being, so there is
        // something to swap and something for the reading operations to find.
        ASSERT_TRUE(store.publish_object(kChangesets, kept, "{}").ok());
        write_file(dir / "empty.jsonl", "");
        ASSERT_TRUE(store.publish_jsonl_blob(dir / "empty.jsonl", blob).ok());
        // The link leads to the real directory, moved aside: a perfect look-alike.
        swap_for_link(store.root(), c.linked, dir / "aside");
        // Taken after the swap and before the operation, so a difference later on can only come
        // from the operation.
        const auto before = files_below(dir / "aside");

        Status outcome = c.run(store, dir.path());
        ASSERT_FALSE(outcome.ok()) << c.linked << " " << c.operation;
        EXPECT_EQ(outcome.error().os_errno(), ELOOP) << c.linked << " " << c.operation;
        // The message must name the linked path inside the store and not the place it leads to.
        EXPECT_NE(outcome.error().render().find(
                      "symbolic link where a directory is expected: " + (store.root() / c.linked).string() + ": "),
                  std::string::npos)
            << outcome.error().render();
        EXPECT_EQ(files_below(dir / "aside"), before) << c.linked << " " << c.operation;
        // A refused materialize must not leave an output file; for the other operations this holds
        // trivially.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jsonl"));
    }
}

TEST(StoreDirectories, TheStateDirectoryIsTheOneOpened) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "state").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "decoy").c_str(), 0755), 0);
    WorkspaceStore store = WorkspaceStore::open(dir / "state").value();
    // The store is already open when its directory is renamed and a link to the decoy takes over
    // the old path.
    std::filesystem::rename(dir / "state", dir / "moved");
    std::filesystem::create_directory_symlink(dir / "decoy", dir / "state");
    const std::string id = "changeset_" + id_hex(1);
    ASSERT_TRUE(store.publish_object(kChangesets, id, "{}").ok());
    // The object lands in the renamed directory: the store goes on working in the directory it
    // opened and does not look the path up again. The decoy stays empty.
    EXPECT_EQ(read_file(dir / "moved/objects/changesets" / (id + ".json")), "{}");
    EXPECT_TRUE(vostrel_core::testing::files_below(dir / "decoy").empty());
}

}  // namespace vostrel_core::store
