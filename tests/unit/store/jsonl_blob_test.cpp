/*
 * Checks how the workspace store keeps JSONL record sets as files named after a hash of their
 * content. Bytes go in by publishing a source path or by adopting a file from an open directory,
 * and come out as a verified path or a materialized copy. The tests pass the identity and size a
 * caller expects, then check both the error type returned and what is left on disk. Each test has
 * its own temporary directory, while the steps inside a test build on the files of earlier steps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "temp_dir.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::store {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

namespace {

// Identities computed with the blake3 Python package over
// b"vostrel-jsonl-recordset-v1\0" + content.
const std::string kEmptyId = "records_ebd53c0924d0a8c39edc762471c13cac28f4aea3c24fa64cef9d8740ed3b4e01";
const std::string kSmall = "{\"id\":1}\n{\"id\":2}\n";
const std::string kSmallId = "records_32307e087d32a81238484fb149364e38190fb32da2b4ac520bf8749815a5ef7c";
const std::string kPatternId = "records_12dcd784b40cb972d5ee79ca5c8ae7ec32cb058d850c0ea4e05995a649af03b0";

// The values repeat every 251 bytes, since 7 and 251 share no factor: index 35 gives 245, index 36
// gives 252 % 251 = 1. That period does not line up with power-of-two buffers, so a chunk that is
// dropped, repeated or swapped changes the bytes and the identity.
std::string pattern_bytes() {  // bytes(i*7%251 for i in range(200000)): several chunks
    std::string s(200000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

// Members are built in order and destroyed in reverse, so the directory exists before the store
// opens in it and outlives the store. Keep dir first.
struct BlobStore {
    TempDir dir;
    WorkspaceStore store = WorkspaceStore::open(dir.path()).value();
    stdfs::path source(std::string_view bytes) {
        stdfs::path p = dir / "source.jsonl";
        write_file(p, bytes);
        return p;
    }
    stdfs::path blob(const std::string& id) { return store.jsonl_blob_path(id).value(); }
};

}  // namespace

TEST(JsonlBlob, StreamsKnownIdentitiesAndCopiesEveryByte) {
    TempDir dir;
    const std::string pattern = pattern_bytes();
    struct Case {
        std::string bytes, id;
    } cases[] = {{"", kEmptyId}, {kSmall, kSmallId}, {pattern, kPatternId}};
    for (const auto& c : cases) {
        write_file(dir / "in", c.bytes);
        auto in = fs::open_read(dir / "in").value();
        stdfs::remove(dir / "out");
        auto out = fs::create_new(dir / "out", 0600).value();
        auto digest = stream_recordset(in, &out);
        ASSERT_TRUE(digest.ok()) << digest.error().render();
        EXPECT_EQ(digest->identity, c.id);
        EXPECT_EQ(digest->bytes, c.bytes.size());
        EXPECT_EQ(read_file(dir / "out"), c.bytes);
    }
}

TEST(JsonlBlob, PublishTwiceLeavesOneVerifiedBlob) {
    BlobStore s;
    const std::string pattern = pattern_bytes();
    stdfs::path src = s.source(pattern);
    EXPECT_EQ(s.store.publish_jsonl_blob(src, kPatternId).value(), pattern.size());
    stdfs::remove(src);  // the second call only verifies the stored blob
    EXPECT_EQ(s.store.publish_jsonl_blob(src, kPatternId).value(), pattern.size());
    EXPECT_EQ(names_in(s.dir / "objects" / "jsonl-blobs"), std::vector<std::string>{kPatternId + ".jsonl"});
    struct stat st;
    ASSERT_EQ(::stat(s.blob(kPatternId).c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the expected mode is 0600; a mask of 0277 would make it 0400.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
    EXPECT_EQ(s.store.verified_jsonl_blob_path(kPatternId, pattern.size()).value(), s.blob(kPatternId));
}

TEST(JsonlBlob, AdoptMovesTheCopyInOrVerifiesTheBlobThere) {
    BlobStore s;
    const stdfs::path copies = s.dir / "copies";
    stdfs::create_directory(copies);
    auto from = fs::DirHandle::open(copies).value();
    // Adoption takes an open directory, a name in it and an open file. The lambda writes
    // copies/copy anew and returns a fresh read handle, so it works again after the first copy was
    // moved away.
    auto copy = [&](std::string_view bytes) {
        write_file(copies / "copy", bytes);
        ::chmod((copies / "copy").c_str(), 0600);
        return fs::open_read(copies / "copy").value();
    };
    // Moved in under its name: the copy is gone, the blob verifies.
    auto first = copy(kSmall);
    EXPECT_TRUE(s.store.adopt_jsonl_blob(from, "copy", first, kSmallId).value());
    EXPECT_TRUE(names_in(copies).empty());
    EXPECT_EQ(read_file(s.blob(kSmallId)), kSmall);
    EXPECT_EQ(s.store.verified_jsonl_blob_path(kSmallId, kSmall.size()).value(), s.blob(kSmallId));
    // A blob already there is verified and the copy left alone.
    auto second = copy(kSmall);
    EXPECT_TRUE(s.store.adopt_jsonl_blob(from, "copy", second, kSmallId).value());
    EXPECT_EQ(names_in(copies), std::vector<std::string>{"copy"});
    // A damaged blob there is corrupt, whatever the copy holds.
    write_file(s.blob(kSmallId), "{\"id\":3}\n");
    // The handle second still reads the correct 18 bytes, while the blob now holds one record of
    // 9; the stored file decides the result.
    auto damaged = s.store.adopt_jsonl_blob(from, "copy", second, kSmallId);
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(damaged.error().is<core::RevisionContentCorruptError>());
    // A copy that cannot be moved leaves the publication to the caller.
    EXPECT_FALSE(s.store.adopt_jsonl_blob(from, "missing", second, kEmptyId).value());
    EXPECT_FALSE(stdfs::exists(s.blob(kEmptyId)));
}

TEST(JsonlBlob, PublishRefusesWrongIdentityAndOccupiedName) {
    BlobStore s;
    stdfs::path src = s.source(kSmall);
    auto wrong = s.store.publish_jsonl_blob(src, kEmptyId);
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().is<core::RevisionContentCorruptError>());
    EXPECT_TRUE(names_in(s.dir / "objects" / "jsonl-blobs").empty());  // temporary removed

    // substr(8) drops "records_" and keeps the 64 digits, so the sole difference is the missing s
    // in the prefix.
    auto bad = s.store.publish_jsonl_blob(src, "record_" + kSmallId.substr(8));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().render(), "dataset content ID has an invalid prefix");

    // A dangling link at the blob name is neither replaced nor accepted.
    stdfs::create_directories(s.blob(kSmallId).parent_path());
    // A check that follows links would call this name free, since the target does not exist; the
    // last expectation therefore looks at the link itself.
    stdfs::create_symlink(s.dir / "nowhere", s.blob(kSmallId));
    auto occupied = s.store.publish_jsonl_blob(src, kSmallId);
    ASSERT_FALSE(occupied.ok());
    EXPECT_TRUE(occupied.error().is<core::RevisionContentCorruptError>());
    EXPECT_TRUE(stdfs::is_symlink(s.blob(kSmallId)));
}

TEST(JsonlBlob, DamagedBlobIsCorrupt) {
    // Each function starts from a valid blob and spoils one property of it. The hard-link case
    // leaves the bytes as they were and raises the link count to 2. The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*damage)(BlobStore&);
    } cases[] = {
        {"changed byte",
         [](BlobStore& s) {
             stdfs::path b = s.blob(kSmallId);
             stdfs::permissions(b, stdfs::perms::owner_write, stdfs::perm_options::add);
             std::string bytes = kSmall;
             // Index 3 is the d of the first id, so the text becomes {"iX":1} and stays 18 bytes
             // long: comparing sizes cannot find this, comparing hashes does.
             bytes[3] = 'X';
             write_file(b, bytes);
         }},
        {"link to a correct copy",
         [](BlobStore& s) {
             stdfs::path b = s.blob(kSmallId);
             stdfs::rename(b, s.dir / "copy");
             stdfs::create_symlink(s.dir / "copy", b);
         }},
        {"second hard link", [](BlobStore& s) { stdfs::create_hard_link(s.blob(kSmallId), s.dir / "extra"); }},
        {"directory",
         [](BlobStore& s) {
             stdfs::remove(s.blob(kSmallId));
             stdfs::create_directory(s.blob(kSmallId));
         }},
    };
    for (const auto& c : cases) {
        BlobStore s;
        ASSERT_TRUE(s.store.publish_jsonl_blob(s.source(kSmall), kSmallId).ok());
        c.damage(s);
        auto verified = s.store.verified_jsonl_blob_path(kSmallId, kSmall.size());
        ASSERT_FALSE(verified.ok()) << c.name;
        EXPECT_TRUE(verified.error().is<core::RevisionContentCorruptError>()) << c.name;
        auto out = s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), s.dir / "out.jsonl");
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_TRUE(out.error().is<core::RevisionContentCorruptError>()) << c.name << ": " << out.error().render();
        EXPECT_FALSE(stdfs::exists(s.dir / "out.jsonl")) << c.name;
    }
}

// An absent blob gets another error type than a damaged one, so callers can tell missing content
// from wrong content.
TEST(JsonlBlob, MissingBlobIsUnavailable) {
    BlobStore s;
    auto verified = s.store.verified_jsonl_blob_path(kSmallId, kSmall.size());
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().is<core::RevisionContentUnavailableError>());
    auto out = s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), s.dir / "out.jsonl");
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is<core::RevisionContentUnavailableError>());
}

TEST(JsonlBlob, MaterializeCreatesOnlyNewPaths) {
    BlobStore s;
    ASSERT_TRUE(s.store.publish_jsonl_blob(s.source(kSmall), kSmallId).ok());
    stdfs::path out = s.dir / "deep" / "dir" / "out.jsonl";
    auto created = s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), out);
    ASSERT_TRUE(created.ok()) << created.error().render();
    EXPECT_EQ(*created, (CopyOutcome{"created", kSmall.size()}));
    EXPECT_EQ(read_file(out), kSmall);
    EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"out.jsonl"});
    // The same call again finds equal bytes at the path and succeeds, so a caller may repeat it.
    EXPECT_EQ(s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), out).value(),
              (CopyOutcome{"already_present", kSmall.size()}));

    // The identity is right but the size is 19 instead of 18: the stated size has to match as
    // well.
    auto wrong_size = s.store.materialize_jsonl_blob(kSmallId, kSmall.size() + 1, s.dir / "other.jsonl");
    ASSERT_FALSE(wrong_size.ok());
    EXPECT_TRUE(wrong_size.error().is<core::RevisionContentCorruptError>());
    EXPECT_FALSE(stdfs::exists(s.dir / "other.jsonl"));

    write_file(s.dir / "different.jsonl", "{}\n");
    stdfs::create_directory(s.dir / "a-directory");
    // This link leads to out, which holds exactly the right bytes, yet it is refused: a link does
    // not count as already present.
    stdfs::create_symlink(out, s.dir / "link.jsonl");
    for (const char* name : {"different.jsonl", "a-directory", "link.jsonl"}) {
        auto refused = s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), s.dir / name);
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_TRUE(refused.error().is<core::OutputExistsError>()) << name;
    }
    EXPECT_EQ(read_file(s.dir / "different.jsonl"), "{}\n");

    auto no_parent = s.store.materialize_jsonl_blob(kSmallId, kSmall.size(), "");
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error().render(), "materialized output has no parent");
}

}  // namespace vostrel_core::store
