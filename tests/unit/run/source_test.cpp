/*
 * Checks how a source file or directory is reduced to a content identity and how its format is
 * settled from file names and the task's declaration. The tests build real trees in a temporary
 * directory, apart from one that reads from /proc, and compare the result with
 * expected_identity(), which rebuilds the hash from paths and bytes. Refusals are table driven:
 * the tree is prepared first, then each row names a source in it with the code and message to
 * expect. The final test pins the member order by itself, without touching the disk.
 */
#include "run/source.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/hash/blake3.hpp"
#include "run/errors.hpp"
#include "run_dsl/parser.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::run {
namespace {

namespace stdfs = std::filesystem;

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: 7 becomes the byte 07 followed by seven zero bytes.
std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The identity computed independently from (relative path, contents) pairs.
std::string expected_identity(const std::vector<std::pair<std::string, std::string>>& members) {
    // The members are hashed in the order given. Nothing is sorted here, so the caller has to list
    // them in the expected order, and a wrong order in the code under test shows up as a different
    // hash.
    blake3::Hasher h;
    // The explicit length counts the closing NUL: 21 characters and one zero byte make 22. Without
    // the length, the view would stop before the NUL and the hash would differ.
    h.update(std::string_view("vostrel-run-source-v1\0", 22));
    for (const auto& [path, bytes] : members) {
        // The length in front of each path and each content keeps the boundaries distinct. Path
        // "a" with content "bc" and path "ab" with content "c" would otherwise both feed "abc" to
        // the hash.
        h.update(le64(path.size()));
        h.update(path);
        h.update(le64(bytes.size()));
        h.update(bytes);
    }
    return "source_" + h.finalize_hex();
}

const RunControlError* control_of(const Error& e) { return e.find<RunControlError>(); }

TEST(RunSource, FingerprintFramesPathsSizesAndContentsInComponentOrder) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    testing::write_file(root / "data.csv", "a,b\n1,2\n");
    // A single file is hashed under the path ".", which is what keeps its name out of the
    // identity.
    EXPECT_EQ(*fingerprint_run_source(root, "data.csv"), expected_identity({{".", "a,b\n1,2\n"}}));
    // A file source's name does not enter its identity.
    testing::write_file(root / "other.csv", "a,b\n1,2\n");
    EXPECT_EQ(*fingerprint_run_source(root, "other.csv"), *fingerprint_run_source(root, "./data.csv"));

    stdfs::create_directories(root / "set/a");
    // This directory has no entry in the expected list below: directories without files add
    // nothing to the identity.
    stdfs::create_directories(root / "set/empty_dir");
    testing::write_file(root / "set/a/b.csv", "x");
    testing::write_file(root / "set/a-b.csv", "yy");
    testing::write_file(root / "set/z.csv", "");
    // "a/b.csv" comes before "a-b.csv" although '-' sorts before '/' as a byte, because the first
    // components "a" and "a-b.csv" are compared first. The empty z.csv still counts, with its path
    // and a size of 0.
    const std::string set_id = expected_identity({{"a/b.csv", "x"}, {"a-b.csv", "yy"}, {"z.csv", ""}});
    EXPECT_EQ(*fingerprint_run_source(root, "set"), set_id);

    // The same tree elsewhere has the same identity; one changed byte, one
    // renamed or one added member does not.
    stdfs::copy(root / "set", root / "copy", stdfs::copy_options::recursive);
    EXPECT_EQ(*fingerprint_run_source(root, "copy/"), set_id);
    testing::write_file(root / "copy/z.csv", "!");
    EXPECT_NE(*fingerprint_run_source(root, "copy"), set_id);
    // Puts z.csv back to empty, so that the next difference can come from new.csv alone. That file
    // is empty too, so its path and zero size are enough to change the identity.
    testing::write_file(root / "copy/z.csv", "");
    testing::write_file(root / "copy/new.csv", "");
    EXPECT_NE(*fingerprint_run_source(root, "copy"), set_id);
}

TEST(RunSource, FingerprintRefusals) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    stdfs::create_directories(root / "empty/only/dirs");
    stdfs::create_directories(root / "linked");
    testing::write_file(root / "linked/a.csv", "x");
    // The link points to a regular file in the same directory. It is refused all the same, and
    // a.csv beside it is a valid member, so the message has to name b.csv.
    stdfs::create_symlink(root / "linked/a.csv", root / "linked/b.csv");
    // Here the link is a directory on the way to a regular file. That counts as an invalid path,
    // with a different code from a linked member found inside the source.
    stdfs::create_directory_symlink(root / "linked", root / "via");
    stdfs::create_directories(root / "special");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (root / "special/s.csv").string();
    // sun_path is a short fixed array, so a long temporary directory could overflow it in the copy
    // below. Strictly less leaves room for the closing NUL. Binding then creates the socket file,
    // which is neither a regular file nor a directory.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The messages show the resolved root, which can differ from the temporary path if that path
    // runs through a link.
    const std::string canonical = stdfs::canonical(root).string();

    struct Case {
        std::string source;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", "SOURCE_LOAD_FAILED", "source directory contains no files"},
        {"absent.csv", "SOURCE_LOAD_FAILED",
         "cannot inspect source absent.csv: No such file or directory (os error 2)"},
        {"linked", "SOURCE_LOAD_FAILED", "source member " + canonical + "/linked/b.csv is a symbolic link"},
        {"via/a.csv", "RUN_PATH_INVALID", "source path contains a symbolic link at " + canonical + "/via"},
        {"special", "SOURCE_LOAD_FAILED", "source member " + canonical + "/special/s.csv is not a regular file"},
        {"../x", "RUN_PATH_INVALID", "source must be a non-empty relative path without `..`"},
    };
    for (const auto& c : cases) {
        auto id = fingerprint_run_source(root, c.source);
        ASSERT_FALSE(id.ok()) << c.source;
        ASSERT_NE(control_of(id.error()), nullptr) << id.error().render();
        EXPECT_EQ(control_of(id.error())->code, c.code) << c.source;
        EXPECT_EQ(control_of(id.error())->message, c.message) << c.source;
    }
    ::close(sock);
}

TEST(RunSource, AFileYieldingMoreThanItsSizeIsRefused) {
    // Kernel status files report size 0 and yield text: the size could not
    // frame the content.
    const stdfs::path root = "/proc/" + std::to_string(::getpid());
    // The directory is named by process number because /proc/self is itself a symbolic link. It
    // exists for as long as this test process runs.
    auto id = fingerprint_run_source(root, "status");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(control_of(id.error())->code, "SOURCE_LOAD_FAILED");
    EXPECT_EQ(control_of(id.error())->message,
              "source member " + root.string() + "/status changed size while it was read");
}

TEST(RunSource, FormatResolution) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    // The files can be empty because the format is read from the name, not from the contents.
    testing::write_file(root / "DATA.CSV", "");
    testing::write_file(root / "train.csv", "");
    testing::write_file(root / "x.csv.gz", "");
    testing::write_file(root / "dot.", "");
    stdfs::create_directories(root / "mixed/part");
    testing::write_file(root / "mixed/b.jsonl", "");
    testing::write_file(root / "mixed/part/a.csv", "");
    stdfs::create_directories(root / "parts/p1");
    testing::write_file(root / "parts/p1/x.parquet", "");
    testing::write_file(root / "parts/y.Parquet", "");
    stdfs::create_directories(root / "hidden");
    testing::write_file(root / "hidden/a.csv", "");
    testing::write_file(root / "hidden/.DS_Store", "");
    stdfs::create_directories(root / "bare/d");

    struct Case {
        std::string task_source;  // the text after `from`
        std::string code;         // empty: resolves
        std::string detail;       // the format, or the message
    };
    const std::string canonical = stdfs::canonical(root).string();
    // The last extension decides, in any letter case: DATA.CSV is csv, while x.csv.gz and "dot."
    // are unsupported even when the task declares csv. Hidden files are not skipped, so one
    // .DS_Store refuses the directory. The mixed formats are listed as "csv, jsonl" although
    // b.jsonl comes before part/a.csv in member order.
    const std::vector<Case> cases = {
        {"DATA.CSV", "", "csv"},
        {"parts", "", "parquet"},
        {"parts format parquet", "", "parquet"},
        {"train.csv format parquet", "SOURCE_FORMAT_MISMATCH",
         "source declares parquet but file extension indicates csv"},
        {"parts format csv", "SOURCE_FORMAT_MISMATCH", "source declares csv but directory members are parquet"},
        {"mixed", "MIXED_FORMAT", "source directory contains mixed formats: csv, jsonl"},
        {"x.csv.gz format csv", "SOURCE_FORMAT_UNSUPPORTED",
         "source member " + canonical + "/x.csv.gz must use .csv, .jsonl, or .parquet"},
        {"dot. format csv", "SOURCE_FORMAT_UNSUPPORTED",
         "source member " + canonical + "/dot. must use .csv, .jsonl, or .parquet"},
        {"hidden", "SOURCE_FORMAT_UNSUPPORTED",
         "source member " + canonical + "/hidden/.DS_Store must use .csv, .jsonl, or .parquet"},
        {"bare", "SOURCE_LOAD_FAILED", "source directory contains no files"},
    };
    for (const auto& c : cases) {
        // The row's text is spliced in after "from", so it can carry a format clause along with
        // the path.
        auto task = run_dsl::compile_dsl("from " + c.task_source + " source-id-field auto export id-field k");
        ASSERT_TRUE(task.ok()) << task.error().render();
        auto resolved = resolve_run_source_format(root, std::move(task).value());
        if (c.code.empty()) {
            ASSERT_TRUE(resolved.ok()) << c.task_source << ": " << resolved.error().render();
            // The format is optional in the task, and resolving has to fill it in before it can be
            // dereferenced. Its enum value indexes the table of names.
            EXPECT_EQ(run_dsl::kSourceFormatNames[static_cast<int>(*resolved->task_ast.source.format)], c.detail);
            continue;
        }
        ASSERT_FALSE(resolved.ok()) << c.task_source;
        EXPECT_EQ(control_of(resolved.error())->code, c.code) << c.task_source;
        EXPECT_EQ(control_of(resolved.error())->message, c.detail) << c.task_source;
    }
    EXPECT_EQ(control_of(resolve_run_source_format(
                             root, *run_dsl::compile_dsl("from bare source-id-field auto export id-field k"))
                             .error())
                  ->remediation,
              "add at least one csv, jsonl, or parquet source file");

    // An inferred format gives the intent of the task that declares it.
    auto open =
        resolve_run_source_format(root, *run_dsl::compile_dsl("from parts source-id-field auto export id-field k"));
    auto declared = run_dsl::compile_dsl("from parts format parquet source-id-field auto export id-field k");
    EXPECT_EQ(open->intent_id, declared->intent_id);
    EXPECT_EQ(open->canonical_json, declared->canonical_json);
}

TEST(RunSource, MemberOrderIsComponentWise) {
    // A path sorts before those it is a prefix of, component by component. "a/b/c" precedes
    // "a/b.csv" because "b" is a prefix of "b.csv". Plain byte order would give "a", "a-b.csv",
    // "a/b.csv", "a/b/c", "ab" instead.
    std::vector<std::string> paths{"a-b.csv", "a/b.csv", "ab", "a/b/c", "a"};
    std::sort(paths.begin(), paths.end(), member_path_less);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b/c", "a/b.csv", "a-b.csv", "ab"}));
}

}  // namespace
}  // namespace vostrel_core::run
