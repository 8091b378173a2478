/*
 * Runs snapshot creation against real temporary directory trees and checks the entries, hashes,
 * output bytes and error texts it gives. Most tests call create_snapshot as a whole; others drive
 * its stages by hand, taking candidates from enumerate through an open root handle and passing one
 * to hash_candidate after the tree has been altered. Output placement and the atomic write are
 * tested on their own too, both by the error returned and by what is left on disk. Trees too deep
 * or too long for ordinary paths are built and removed through directory descriptors by local
 * helpers. A few tests touch process-wide state, such as the working directory or the resolver
 * switch, and put it back before they assert.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/fs/atomic.hpp"

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::snapshot {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// googletest builds a fresh fixture for each test, so every test starts with its own copy of this
// tree and may alter it freely.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(root() / "a/sub");
        // An empty directory must leave no trace in the manifest, which lists files alone.
        stdfs::create_directories(root() / "empty");
        write_file(root() / "a/one.txt", "one");
        // Three full read chunks and 7 bytes more, so hashing has to loop and then finish on a
        // short read.
        write_file(root() / "a/sub/two.bin", std::string(3 * kSnapshotReadChunk + 7, 'x'));
        // The empty file covers zero-length content, and its leading dot sorts it before "a/",
        // which fixes the indexes the tests use.
        write_file(root() / ".hidden", "");
    }
    // The dataset sits one level below the temporary directory, so outputs placed beside it in
    // tmp_ are outside the dataset but on the same file system.
    stdfs::path root() const { return tmp_ / "ds"; }

    Result<snapshot::SnapshotManifest> snap(const stdfs::path& out, unsigned threads = 1) {
        return create_snapshot(root(), out, threads);
    }
    static std::string message(const Error& e) { return e.render(); }

    TempDir tmp_;
};

TEST_F(SnapshotTest, ListsRegularFilesAndInsideLinksWorkerCountIndependent) {
    stdfs::create_symlink("a/one.txt", root() / "link.txt");
    // The link to a directory is neither listed nor followed: the expected paths hold no "dirlink"
    // and no "dirlink/one.txt". The pipe is left out as well.
    stdfs::create_symlink("a", root() / "dirlink");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    auto one = snap(tmp_ / "out/m1.json", 1);
    ASSERT_TRUE(one.ok()) << message(one.error());
    std::vector<std::string> paths;
    for (const auto& e : one->entries()) paths.push_back(e.path());
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "a/one.txt", "a/sub/two.bin", "link.txt"}));
    // Index 3 is link.txt, whose hash is that of the file it points to and not of the link text.
    EXPECT_EQ(one->entries()[3].content_hash(), blake3::hash_hex(std::string_view("one")));
    EXPECT_EQ(one->entries()[2].content_hash(), blake3::hash_hex(std::string(3 * kSnapshotReadChunk + 7, 'x')));
    // The linked file counts twice, once as a/one.txt and once as link.txt, which gives the two
    // 3s; .hidden adds 0.
    EXPECT_EQ(one->summary().total_bytes, 3 * kSnapshotReadChunk + 7 + 3 + 3);

    // Far more workers than the four files, so the order in which they finish must not show in the
    // manifest or its bytes.
    auto many = snap(tmp_ / "out/m64.json", 64);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*one, *many);
    EXPECT_EQ(testing::read_file(tmp_ / "out/m1.json"), testing::read_file(tmp_ / "out/m64.json"));
    EXPECT_EQ(testing::read_file(tmp_ / "out/m1.json"), *one->to_json());
    // The estimate has to match the written size to the byte, not just bound it.
    EXPECT_EQ(*snapshot::estimate_manifest_size(*enumerate(root(), fs::DirHandle::open(root()).value())),
              testing::read_file(tmp_ / "out/m1.json").size());
}

TEST_F(SnapshotTest, ArgumentAndRootErrors) {
    // The root is missing as well, so this also pins the order of checks: the thread count is
    // judged before the root is resolved.
    auto zero = create_snapshot(tmp_ / "missing", tmp_ / "m.json", 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_TRUE(zero.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(message(zero.error()), "threads must be at least 1");

    auto missing = create_snapshot(tmp_ / "missing", tmp_ / "m.json", 1);
    // rfind with position 0 can match at the start only, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(message(missing.error()).rfind("cannot resolve dataset root: ", 0), 0u);
    auto file_root = create_snapshot(root() / "a/one.txt", tmp_ / "m.json", 1);
    EXPECT_TRUE(file_root.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(message(file_root.error()), "dataset root is not a directory");
}

TEST_F(SnapshotTest, EntryErrors) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> setup;
        std::string message;
        bool invalid_argument;
    };
    // Only the escaping link is an InvalidArgumentError; the other three report a plain failure
    // with their own message.
    std::vector<Case> cases = {
        {"escaping link", [&](const stdfs::path& r) { stdfs::create_symlink(tmp_ / "outside", r / "esc"); },
         "snapshot entry escapes dataset root", true},
        {"dangling link", [&](const stdfs::path& r) { stdfs::create_symlink("nothing", r / "dangling"); },
         "cannot resolve snapshot entry: No such file or directory (os error 2)", false},
        {"backslash", [&](const stdfs::path& r) { write_file(r / "a\\b", "x"); },
         "manifest path must be canonical and relative", false},
        {"non-UTF-8 name", [&](const stdfs::path& r) { write_file(r / "\xff", "x"); },
         "dataset path is not valid UTF-8", false},
    };
    // The link target must exist before the cases run, or the escaping link would be a dangling
    // one and give the other error.
    write_file(tmp_ / "outside", "secret");
    for (const auto& c : cases) {
        // Each case gets a new dataset so that earlier bad entries cannot cause its error, while
        // the output path is shared and must still be absent after every case.
        TempDir scratch;
        stdfs::create_directories(scratch / "ds");
        c.setup(scratch / "ds");
        auto r = create_snapshot(scratch / "ds", tmp_ / "m.json", 2);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(message(r.error()), c.message) << c.name;
        EXPECT_EQ(r.error().is<core::InvalidArgumentError>(), c.invalid_argument) << c.name;
        EXPECT_FALSE(stdfs::exists(tmp_ / "m.json")) << c.name;
    }
}

TEST_F(SnapshotTest, EmptyRootAndSpecialFiles) {
    TempDir scratch;
    stdfs::create_directories(scratch / "ds/empty");
    ASSERT_EQ(::mkfifo((scratch / "ds/pipe").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (scratch / "ds/sock").string();
    // A socket path has to fit the fixed sun_path array with its terminating zero. With a longer
    // temporary path the bind is skipped, and the test covers the pipe and the empty directory
    // only.
    if (sock_path.size() < sizeof addr.sun_path) {
        std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
        // Binding is what creates the socket entry in the dataset directory.
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto r = create_snapshot(scratch / "ds", scratch / "m.json", 1);
    ::close(sock);
    ASSERT_TRUE(r.ok()) << message(r.error());
    EXPECT_TRUE(r->entries().empty());
    EXPECT_EQ(r->summary().total_files, 0u);
}

TEST_F(SnapshotTest, OutputPlacement) {
    // The three forms are an output directly in the root, one below directories that do not exist
    // yet, and one that reaches the root through "..".
    for (stdfs::path inside : {root() / "m.json", root() / "new/dir/m.json", root() / "a/../m.json"}) {
        auto r = snap(inside);
        ASSERT_FALSE(r.ok()) << inside;
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(message(r.error()), "output must stay outside the dataset source") << inside;
    }
    // The refusal has to come before the output's parent directories are made, or the dataset
    // would gain "new".
    EXPECT_FALSE(stdfs::exists(root() / "new"));

    // A link into the dataset does not smuggle the output inside.
    stdfs::create_symlink(root() / "a", tmp_ / "into");
    EXPECT_EQ(message(snap(tmp_ / "into/m.json").error()), "output must stay outside the dataset source");

    // Missing directories outside are created; an unrelated existing file is replaced.
    ASSERT_TRUE(snap(tmp_ / "x/y/z/m.json").ok());
    EXPECT_TRUE(stdfs::is_regular_file(tmp_ / "x/y/z/m.json"));
    write_file(tmp_ / "old.json", "old");
    ASSERT_TRUE(snap(tmp_ / "old.json").ok());
    EXPECT_NE(testing::read_file(tmp_ / "old.json"), "old");

    // Relative outputs resolve against the working directory.
    stdfs::path cwd = stdfs::current_path();
    // The working directory belongs to the whole process, so it is restored before the assertion
    // below, which would otherwise leave the test with it still changed.
    stdfs::current_path(tmp_.path());
    auto relative = snap("rel/m.json");
    stdfs::current_path(cwd);
    ASSERT_TRUE(relative.ok()) << message(relative.error());
    EXPECT_TRUE(stdfs::exists(tmp_ / "rel/m.json"));

    // A path ending in ".." names a directory, so there is no file name to write to.
    EXPECT_EQ(message(snap(tmp_ / "..").error()), "snapshot output requires a file name");
}

TEST_F(SnapshotTest, OutputAliasingADatasetFileIsRefused) {
    // A hard link has a path outside the dataset but is the same file as a/one.txt, so comparing
    // paths cannot reveal it.
    stdfs::create_hard_link(root() / "a/one.txt", tmp_ / "alias.json");
    auto r = snap(tmp_ / "alias.json");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(message(r.error()), "snapshot output aliases a dataset source file");
    EXPECT_EQ(testing::read_file(root() / "a/one.txt"), "one");

    // The symbolic link gets the same refusal although replacing it would leave the file it points
    // to intact.
    stdfs::create_symlink(root() / "a/one.txt", tmp_ / "symalias.json");
    EXPECT_EQ(message(snap(tmp_ / "symalias.json").error()), "snapshot output aliases a dataset source file");
}

TEST_F(SnapshotTest, ChangesAreDetected) {
    auto root_dir = fs::DirHandle::open(root()).value();
    auto candidates = enumerate(root(), root_dir).value();
    // Index 1 follows .hidden in the sorted order. The reference points into candidates, which
    // must stay unchanged while it is used.
    const Candidate& one = candidates[1];
    ASSERT_EQ(one.relative_path, "a/one.txt");

    // The size grows from 3 to 8 bytes, so the change shows even if both writes fall on the same
    // timestamp.
    write_file(root() / "a/one.txt", "one more");
    EXPECT_EQ(message(hash_candidate(root_dir, one).error()), "dataset entry changed before hashing: a/one.txt");

    // A pipe swapped in for the file must not stall the hasher.
    stdfs::remove(root() / "a/one.txt");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((root() / "a/one.txt").c_str(), 0600), 0);
    EXPECT_EQ(message(hash_candidate(root_dir, one).error()), "dataset entry changed before hashing: a/one.txt");
    stdfs::remove(root() / "a/one.txt");

    // A file that has vanished is reported as a failed open with its system error, not as a
    // changed entry.
    auto gone = hash_candidate(root_dir, one);
    EXPECT_EQ(message(gone.error()), "cannot open snapshot entry: No such file or directory (os error 2)");

    // A touch alone changes the candidate, which the second walk compares.
    write_file(root() / "a/one.txt", "one");
    auto before = enumerate(root(), root_dir).value();
    // UTIME_OMIT keeps the access time, and the modification time becomes 12345 seconds after the
    // epoch; content and size stay the same.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "a/one.txt").c_str(), times, 0), 0);
    EXPECT_NE(before, enumerate(root(), root_dir).value());
}

// A file swapped after the walk for a link out of the root, or found through
// a directory swapped so, is refused at its confined open as the walk refuses
// such a link, by either resolver.
TEST(SnapshotEscape, AnEntrySwappedForALinkOutOfTheRootIsTheEscape) {
    struct Case {
        const char* name;
        const char* swapped;
        const char* target;  // the link's text; "/" marks a path below the scratch directory
        const char* candidate;
    };
    // The climbing link lies in ds/a, so "../.." leads to the scratch directory and on to
    // outside/one.txt. In the third case the file itself is untouched, but its parent a/sub
    // becomes a link to outside, which holds a two.txt of its own. Every target therefore exists,
    // and a refusal cannot come from a missing file.
    const Case cases[] = {
        {"absolute link", "a/one.txt", "/outside/one.txt", "a/one.txt"},
        {"climbing link", "a/one.txt", "../../outside/one.txt", "a/one.txt"},
        {"directory on the way", "a/sub", "/outside", "a/sub/two.txt"},
    };
    for (bool openat2 : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (openat2 ? " through openat2" : " through the portable resolver"));
            TempDir scratch;
            const stdfs::path root = scratch / "ds";
            stdfs::create_directories(root / "a/sub");
            stdfs::create_directories(scratch / "outside");
            write_file(root / "a/one.txt", "one");
            write_file(root / "a/sub/two.txt", "two");
            write_file(scratch / "outside/one.txt", "secret");
            write_file(scratch / "outside/two.txt", "secret");
            // The handle and the candidates are taken before the swap, as the hasher would hold
            // them when the tree changes after the walk.
            auto root_dir = fs::DirHandle::open(root).value();
            auto candidates = enumerate(root, root_dir).value();
            auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Candidate& k) { return k.relative_path == c.candidate; });
            ASSERT_NE(it, candidates.end());
            stdfs::remove_all(root / c.swapped);
            // The scratch directory is only known at run time, so a target of "/outside" becomes
            // the full scratch path followed by "/outside"; a relative target is used as written.
            const std::string target = c.target[0] == '/' ? scratch.path().string() + c.target : c.target;
            stdfs::create_symlink(target, root / c.swapped);

            // The setter returns the old value, which is put back right after the one call under
            // test. A failed ASSERT returns from the test, so restoring later could leave the
            // setting changed for other tests.
            const bool previous = fs::detail::set_openat2_enabled(openat2);
            auto hashed = hash_candidate(root_dir, *it);
            fs::detail::set_openat2_enabled(previous);
            ASSERT_FALSE(hashed.ok());
            EXPECT_EQ(hashed.error().render(), "snapshot entry escapes dataset root");
            EXPECT_TRUE(hashed.error().is<core::InvalidArgumentError>());
            // Both resolvers must give the same bare refusal, with no system error code attached
            // that could differ between them.
            EXPECT_FALSE(hashed.error().has_os_error());
            // The walk gives the same refusal once it meets the link itself.
            EXPECT_EQ(enumerate(root, root_dir).error().render(), "snapshot entry escapes dataset root");
        }
}

TEST_F(SnapshotTest, AtomicWriteGivesUpAfterAllTemporaryNamesAreTaken) {
    write_file(tmp_ / "out.json", "previous");
    auto target = safe_destination(tmp_ / "out.json", root()).value();
    // Occupies the names for 0 to 99, which is every attempt the writer makes before it gives up.
    for (int i = 0; i < 100; ++i) write_file(tmp_ / fs::temporary_file_name("out.json", i), "");
    EXPECT_EQ(message(atomic_write(target, "new").error()), "cannot allocate temporary manifest");
    // The failed write must leave the previous output whole.
    EXPECT_EQ(testing::read_file(tmp_ / "out.json"), "previous");
    // With 57 as the one free name, the write succeeds only if it carries on past names that are
    // taken.
    stdfs::remove(tmp_ / fs::temporary_file_name("out.json", 57));
    ASSERT_TRUE(atomic_write(target, "new").ok());
    EXPECT_EQ(testing::read_file(tmp_ / "out.json"), "new");
    // The temporary file must not outlive a successful write.
    EXPECT_FALSE(stdfs::exists(tmp_ / fs::temporary_file_name("out.json", 57)));
}

TEST(RelativeToPosix, Components) {
    EXPECT_EQ(*relative_to_posix("a/b/c"), "a/b/c");
    EXPECT_EQ(relative_to_posix("").error().render(), "dataset path is empty");
    EXPECT_EQ(relative_to_posix("/a").error().render(), "dataset path is not canonical and relative");
    EXPECT_EQ(relative_to_posix("a/../b").error().render(), "dataset path is not canonical and relative");
    // The byte 0xff cannot occur anywhere in valid UTF-8.
    EXPECT_EQ(relative_to_posix("a/\xff").error().render(), "dataset path is not valid UTF-8");
}

}  // namespace
}  // namespace vostrel_core::snapshot

namespace vostrel_core::snapshot {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Removes a tree through directory descriptors, so paths longer than the
// kernel's limit go too.
void remove_at(int parent, const std::string& name) {
    // O_DIRECTORY makes the open fail on ordinary files and O_NOFOLLOW on links, so both fall to
    // the plain unlink below and a link's target is never entered.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    // The handle stays open while its children are removed, so this uses one descriptor and one
    // stack frame per level. That suits the 16 levels it is used for here; the 1500-level chain
    // has remove_chain instead.
    fs::DirHandle dir{fs::Fd(fd)};
    auto entries = dir.list();
    if (entries.ok())
        for (const auto& e : *entries) remove_at(dir.fd(), e.name);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// A chain top/d/d/.../d of depth directories, built and removed one level
// at a time so neither needs long paths or many descriptors (the files in
// it are removed first).
void make_chain(const stdfs::path& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        // The child is opened before its parent is closed, since the name is looked up relative to
        // the parent. No more than two descriptors are open at once.
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// Works in two passes, first down to the deepest "d" while counting levels, then up again removing
// one directory per step. The top directory itself is kept.
void remove_chain(const stdfs::path& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    // The loop ends at the first level without a "d", leaving fd on the deepest directory and
    // depth at the number of levels below top.
    for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++depth) {
        ::close(fd);
        fd = next;
    }
    for (; depth > 0; --depth) {
        // A directory can only be removed from its parent, so the walk steps up through ".." first
        // and then removes the "d" it came from. AT_REMOVEDIR fails on a directory that still
        // holds files.
        int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = parent;
        ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    ::close(fd);
}

TEST(SnapshotWalk, DeepTreesNeedNeitherRecursionNorADescriptorPerLevel) {
    TempDir tmp;
    stdfs::path root = tmp / "ds";
    stdfs::create_directories(root);
    // 1500 levels are far beyond the 64 descriptors allowed below, while the path of about 3000
    // bytes stays under the usual limit of 4096.
    make_chain(root, 1500);
    write_file(root / "top.txt", "t");
    write_file(root / "d/d/inner.txt", "i");
    // In a child with few descriptors and a small stack, so that a
    // descriptor or frame per level fails instead of passing by luck.
    int code = testing::in_child_with_deadline(
        [&] {
            // The hard limits are lowered along with the soft ones and cannot be raised again
            // without privilege, which is another reason to do this in a child.
            struct rlimit few{64, 64};
            // 256 KiB over 1500 levels leaves about 174 bytes a level, too little for a recursive
            // walk with frames of ordinary size.
            struct rlimit small_stack{256 * 1024, 256 * 1024};
            // The result reaches the parent as a number: 3 means the limits could not be set, 1
            // that the snapshot failed, 2 that the paths were wrong and 0 success.
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0 || ::setrlimit(RLIMIT_STACK, &small_stack) != 0) return 3;
            auto manifest = create_snapshot(root, tmp / "out/m.json", 2);
            if (!manifest.ok()) return 1;
            std::vector<std::string> paths;
            for (const auto& e : manifest->entries()) paths.push_back(e.path());
            return paths == std::vector<std::string>{"d/d/inner.txt", "top.txt"} ? 0 : 2;
        },
        60);
    EXPECT_EQ(code, 0);
    // inner.txt lies inside the chain and would keep its directory from being removed; top.txt is
    // in the root, which remove_chain leaves alone.
    stdfs::remove(root / "d/d/inner.txt");
    remove_chain(root);
}

TEST(SnapshotWalk, PathsOfTheFullCanonicalLengthAreReadThroughHandles) {
    TempDir tmp;
    stdfs::path root = tmp / "ds";
    stdfs::create_directories(root);
    // 15 names of 255 bytes, one of 254 and a file name of 1: 4096 bytes
    // with the 16 separators; the file "fg" is one byte over.
    std::string relative;
    // Each turn adds 256 bytes, so 15 turns give 3840 and the 254 that follow make 4094. "/f" then
    // reaches 4096 exactly and "/fg" 4097.
    for (int i = 0; i < 15; ++i) relative += std::string(255, static_cast<char>('a' + i)) + "/";
    relative += std::string(254, 'z');
    int deepest = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    // Creates the directories one name at a time, because the full path is too long for a single
    // call. For the last name find returns npos, which min cuts to the length, and start then
    // passes the end and stops the loop.
    for (std::size_t start = 0; start < relative.size();) {
        std::size_t slash = std::min(relative.find('/', start), relative.size());
        std::string name = relative.substr(start, slash - start);
        ASSERT_EQ(::mkdirat(deepest, name.c_str(), 0755), 0);
        int next = ::openat(deepest, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(deepest);
        deepest = next;
        start = slash + 1;
    }
    for (const char* name : {"f", "fg"}) {
        int file = ::openat(deepest, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_EQ(::write(file, "full", 4), 4);
        ::close(file);
    }
    std::string full = relative + "/f";
    ASSERT_EQ(full.size(), 4096u);

    // One path over the limit fails the whole snapshot, even though its neighbour "f" is within
    // it.
    auto over = create_snapshot(root, tmp / "out/m.json", 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().render(), "manifest path exceeds 4096 UTF-8 bytes");

    // Removed through the descriptor still open on the deepest directory, as no single path could
    // reach it.
    ASSERT_EQ(::unlinkat(deepest, "fg", 0), 0);
    ::close(deepest);
    // The relative path alone fills the limit, and the root's own path comes on top of it, so the
    // file can only be opened step by step from a directory handle.
    auto manifest = create_snapshot(root, tmp / "out/m.json", 1);
    ASSERT_TRUE(manifest.ok()) << manifest.error().render();
    ASSERT_EQ(manifest->entries().size(), 1u);
    EXPECT_EQ(manifest->entries()[0].path(), full);
    EXPECT_EQ(manifest->entries()[0].content_hash(), blake3::hash_hex(std::string_view("full")));

    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    // The tree hangs from the first name, 255 times 'a', so removing that one entry from the root
    // takes everything below it.
    remove_at(dir, std::string(255, 'a'));
    ::close(dir);
}

TEST(SnapshotPlacement, DotDotAfterAMissingDirectoryMeansItsParent) {
    TempDir tmp;
    stdfs::create_directories(tmp / "ds");
    stdfs::create_directories(tmp / "other");
    write_file(tmp / "ds/a.txt", "a");
    // The temporary directory's own name lets one case climb above it and come back in by name.
    std::string base = tmp.path().filename();
    struct Case {
        std::string output;  // below tmp
        bool refused;
        std::vector<std::string> created;  // directories that must exist after
    };
    // "other/x" never exists, so the kernel could not resolve these paths and the ".." parts must
    // be worked out beforehand. In the first, x/.. gives other, the next .. gives tmp, and
    // ds/new/out.json is then inside the dataset. The third climbs one level further and returns
    // through base. The fourth comes down to other/y/m.json, which is outside and allowed.
    const std::vector<Case> cases = {
        {"other/x/../../ds/new/out.json", true, {}},
        {"other/x/y/../../../ds/out.json", true, {}},
        {"other/x/../../" + std::string("../") + base + "/ds/m.json", true, {}},
        {"other/x/../y/m.json", false, {"other/y"}},
        {"other/x/./../z/./m.json", false, {"other/z"}},
    };
    for (const auto& c : cases) {
        auto r = create_snapshot(tmp / "ds", tmp / c.output, 1);
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << c.output;
            EXPECT_TRUE(r.error().is<core::InvalidArgumentError>()) << c.output;
            EXPECT_EQ(r.error().render(), "output must stay outside the dataset source") << c.output;
        } else {
            EXPECT_TRUE(r.ok()) << c.output << ": " << r.error().render();
        }
        for (const auto& dir : c.created) EXPECT_TRUE(stdfs::is_directory(tmp / dir)) << c.output;
        // A directory that ".." cancels must not be created on the way, whether the output is
        // refused or accepted.
        EXPECT_FALSE(stdfs::exists(tmp / "other/x")) << c.output;
        // The dataset must hold just its one file after every case, with no output, temporary file
        // or new directory left in it.
        EXPECT_EQ(testing::names_in(tmp / "ds"), std::vector<std::string>{"a.txt"}) << c.output;
    }
}

}  // namespace
}  // namespace vostrel_core::snapshot
