#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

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

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(root() / "a/sub");
        stdfs::create_directories(root() / "empty");
        write_file(root() / "a/one.txt", "one");
        write_file(root() / "a/sub/two.bin", std::string(3 * kSnapshotReadChunk + 7, 'x'));
        write_file(root() / ".hidden", "");
    }
    stdfs::path root() const { return tmp_ / "ds"; }

    Result<snapshot::SnapshotManifest> snap(const stdfs::path& out, unsigned threads = 1) {
        return create_snapshot(root(), out, threads);
    }
    static std::string message(const Error& e) { return e.render(); }

    TempDir tmp_;
};

TEST_F(SnapshotTest, ListsRegularFilesAndInsideLinksWorkerCountIndependent) {
    stdfs::create_symlink("a/one.txt", root() / "link.txt");
    stdfs::create_symlink("a", root() / "dirlink");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    auto one = snap(tmp_ / "out/m1.json", 1);
    ASSERT_TRUE(one.ok()) << message(one.error());
    std::vector<std::string> paths;
    for (const auto& e : one->entries()) paths.push_back(e.path());
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "a/one.txt", "a/sub/two.bin", "link.txt"}));
    EXPECT_EQ(one->entries()[3].content_hash(), blake3::hash_hex(std::string_view("one")));
    EXPECT_EQ(one->entries()[2].content_hash(),
              blake3::hash_hex(std::string(3 * kSnapshotReadChunk + 7, 'x')));
    EXPECT_EQ(one->summary().total_bytes, 3 * kSnapshotReadChunk + 7 + 3 + 3);

    auto many = snap(tmp_ / "out/m64.json", 64);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*one, *many);
    EXPECT_EQ(testing::read_file(tmp_ / "out/m1.json"), testing::read_file(tmp_ / "out/m64.json"));
    EXPECT_EQ(testing::read_file(tmp_ / "out/m1.json"), *one->to_json());
    EXPECT_EQ(*snapshot::estimate_manifest_size(*enumerate(root(), fs::DirHandle::open(root()).value())),
              testing::read_file(tmp_ / "out/m1.json").size());
}

TEST_F(SnapshotTest, ArgumentAndRootErrors) {
    auto zero = create_snapshot(tmp_ / "missing", tmp_ / "m.json", 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_TRUE(zero.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(message(zero.error()), "threads must be at least 1");

    auto missing = create_snapshot(tmp_ / "missing", tmp_ / "m.json", 1);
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
    std::vector<Case> cases = {
        {"escaping link", [&](const stdfs::path& r) { stdfs::create_symlink(tmp_ / "outside", r / "esc"); },
         "snapshot entry escapes dataset root", true},
        {"dangling link", [&](const stdfs::path& r) { stdfs::create_symlink("nothing", r / "dangling"); },
         "cannot resolve snapshot entry: No such file or directory (os error 2)", false},
        {"backslash", [&](const stdfs::path& r) { write_file(r / "a\\b", "x"); },
         "manifest path must be canonical and relative", false},
        {"non-UTF-8 name", [&](const stdfs::path& r) { write_file(r / "\xff", "x"); }, "dataset path is not valid UTF-8",
         false},
    };
    write_file(tmp_ / "outside", "secret");
    for (const auto& c : cases) {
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
    if (sock_path.size() < sizeof addr.sun_path) {
        std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto r = create_snapshot(scratch / "ds", scratch / "m.json", 1);
    ::close(sock);
    ASSERT_TRUE(r.ok()) << message(r.error());
    EXPECT_TRUE(r->entries().empty());
    EXPECT_EQ(r->summary().total_files, 0u);
}

TEST_F(SnapshotTest, OutputPlacement) {
    for (stdfs::path inside : {root() / "m.json", root() / "new/dir/m.json", root() / "a/../m.json"}) {
        auto r = snap(inside);
        ASSERT_FALSE(r.ok()) << inside;
        EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
        EXPECT_EQ(message(r.error()), "output must stay outside the dataset source") << inside;
    }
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
    stdfs::current_path(tmp_.path());
    auto relative = snap("rel/m.json");
    stdfs::current_path(cwd);
    ASSERT_TRUE(relative.ok()) << message(relative.error());
    EXPECT_TRUE(stdfs::exists(tmp_ / "rel/m.json"));

    EXPECT_EQ(message(snap(tmp_ / "..").error()), "snapshot output requires a file name");
}

TEST_F(SnapshotTest, OutputAliasingADatasetFileIsRefused) {
    stdfs::create_hard_link(root() / "a/one.txt", tmp_ / "alias.json");
    auto r = snap(tmp_ / "alias.json");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<core::InvalidArgumentError>());
    EXPECT_EQ(message(r.error()), "snapshot output aliases a dataset source file");
    EXPECT_EQ(testing::read_file(root() / "a/one.txt"), "one");

    stdfs::create_symlink(root() / "a/one.txt", tmp_ / "symalias.json");
    EXPECT_EQ(message(snap(tmp_ / "symalias.json").error()), "snapshot output aliases a dataset source file");
}

TEST_F(SnapshotTest, ChangesAreDetected) {
    auto root_dir = fs::DirHandle::open(root()).value();
    auto candidates = enumerate(root(), root_dir).value();
    const Candidate& one = candidates[1];
    ASSERT_EQ(one.relative_path, "a/one.txt");

    write_file(root() / "a/one.txt", "one more");
    EXPECT_EQ(message(hash_candidate(root_dir, one).error()), "dataset entry changed before hashing: a/one.txt");

    // A pipe swapped in for the file must not stall the hasher.
    stdfs::remove(root() / "a/one.txt");
    ASSERT_EQ(::mkfifo((root() / "a/one.txt").c_str(), 0600), 0);
    EXPECT_EQ(message(hash_candidate(root_dir, one).error()), "dataset entry changed before hashing: a/one.txt");
    stdfs::remove(root() / "a/one.txt");

    auto gone = hash_candidate(root_dir, one);
    EXPECT_EQ(message(gone.error()), "cannot open snapshot entry: No such file or directory (os error 2)");

    // A touch alone changes the candidate, which the second walk compares.
    write_file(root() / "a/one.txt", "one");
    auto before = enumerate(root(), root_dir).value();
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "a/one.txt").c_str(), times, 0), 0);
    EXPECT_NE(before, enumerate(root(), root_dir).value());
}

TEST_F(SnapshotTest, AtomicWriteGivesUpAfterAllTemporaryNamesAreTaken) {
    write_file(tmp_ / "out.json", "previous");
    auto target = safe_destination(tmp_ / "out.json", root()).value();
    for (int i = 0; i < 100; ++i) write_file(tmp_ / fs::temporary_file_name("out.json", i), "");
    EXPECT_EQ(message(atomic_write(target, "new").error()), "cannot allocate temporary manifest");
    EXPECT_EQ(testing::read_file(tmp_ / "out.json"), "previous");
    stdfs::remove(tmp_ / fs::temporary_file_name("out.json", 57));
    ASSERT_TRUE(atomic_write(target, "new").ok());
    EXPECT_EQ(testing::read_file(tmp_ / "out.json"), "new");
    EXPECT_FALSE(stdfs::exists(tmp_ / fs::temporary_file_name("out.json", 57)));
}

TEST(RelativeToPosix, Components) {
    EXPECT_EQ(*relative_to_posix("a/b/c"), "a/b/c");
    EXPECT_EQ(relative_to_posix("").error().render(), "dataset path is empty");
    EXPECT_EQ(relative_to_posix("/a").error().render(), "dataset path is not canonical and relative");
    EXPECT_EQ(relative_to_posix("a/../b").error().render(), "dataset path is not canonical and relative");
    EXPECT_EQ(relative_to_posix("a/\xff").error().render(), "dataset path is not valid UTF-8");
}

}  // namespace
}  // namespace vostrel_core::snapshot
