// Export into a temporary directory, then verification and inspection of
// the bundle, untouched and tampered with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/json/value.hpp"
#include "platform/json/reader.hpp"
#include "sample_ids.hpp"
#include "temp_dir.hpp"
#include "training/bundle_info.hpp"
#include "training/materialize.hpp"
#include "training/view_check.hpp"

namespace vostrel_core::training {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::sample_id;
using testing::TempDir;
using testing::write_file;

// Ids are integers and the text starts with r, which the in-place edit case searches for. Record 0
// is 20 characters plus a line feed, 21 bytes; from record 10 on it is 23.
std::string source_bytes(int records) {
    std::string out;
    for (int i = 0; i < records; ++i)
        out += "{\"id\":" + std::to_string(i) + ",\"text\":\"r" + std::to_string(i) + "\"}\n";
    return out;
}

// The record set identity is hashed from the given bytes, so binding one text while the file holds
// another imitates a source that changed after sealing.
TrainingSourceBinding binding_for(std::string_view bytes) {
    return TrainingSourceBinding::create(sample_id("ds", 'c'), sample_id("rev", 'c'), sample_id("recordstate", 'c'),
                                         core::blake3_content_id(core::kJsonlRecordsetV1, bytes), "id", std::nullopt,
                                         std::nullopt)
        .value();
}

// With small test records the byte limit is far away, so shards are cut by max_records: at most
// three records each unless a test asks otherwise.
TrainingExportConfig config(std::uint64_t max_records = 3, std::string seed = "vostrel-v1") {
    return TrainingExportConfig::create(std::move(seed), {"train=7", "val=2", "test=1"}, max_records, 268435456)
        .value();
}

// Writes the source and binds it to those same bytes, so a failure comes from the record content
// or the output path, not from a mismatch. Tests that need a mismatch write the file and call
// materialize_training_bundle themselves.
Result<TrainingBundleArtifact> export_bundle(const TempDir& dir, std::string_view bytes, const stdfs::path& out,
                                             const TrainingExportConfig& c) {
    write_file(dir / "data.jsonl", bytes);
    return materialize_training_bundle(dir / "data.jsonl", out, binding_for(bytes), std::nullopt, c);
}

// The error is read only on failure, so both overloads can be streamed into an assertion whatever
// the outcome.
std::string message(const Status& st) { return st.ok() ? "" : st.error().render(); }
template <class T>
std::string message(const Result<T>& r) {
    return r.ok() ? "" : r.error().render();
}

// Runs the inspection with verification on and keeps only success or the error, dropping the
// returned information.
Status verify(const stdfs::path& bundle) {
    BundleInspection options;
    options.verify = true;
    auto info = inspect_training_bundle_with_consumer(bundle / "vostrel.bundle.json", options);
    if (!info.ok()) return std::move(info).error();
    return {};
}

// Directory iteration has no fixed order, so the relative paths are sorted to let two trees be
// compared directly. Directories are listed as well as files, and symbolic links appear as entries
// without being followed.
std::vector<stdfs::path> tree(const stdfs::path& root) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) out.push_back(stdfs::relative(e.path(), root));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TrainingBundle, ExportIsDeterministicAndVerifies) {
    TempDir dir;
    const std::string bytes = source_bytes(20);
    auto first = export_bundle(dir, bytes, dir / "a", config());
    ASSERT_TRUE(first.ok()) << message(first);
    // Called directly, not through export_bundle, so both exports read the very same untouched
    // source file.
    auto second =
        materialize_training_bundle(dir / "data.jsonl", dir / "b", binding_for(bytes), std::nullopt, config());
    ASSERT_TRUE(second.ok()) << message(second);
    EXPECT_EQ(first->bundle_id, second->bundle_id);
    EXPECT_EQ(first->records, 20u);
    ASSERT_EQ(tree(dir / "a"), tree(dir / "b"));
    // The trees were just found equal, so walking one of them covers the files of both;
    // directories have no bytes to compare.
    for (const auto& rel : tree(dir / "a"))
        if (stdfs::is_regular_file(dir / "a" / rel)) {
            EXPECT_EQ(read_file(dir / "a" / rel), read_file(dir / "b" / rel));
        }
    EXPECT_TRUE(verify(dir / "a").ok()) << message(verify(dir / "a"));
    // Nothing but the two bundles and the source is left in the parent.
    std::vector<stdfs::path> top;
    for (const auto& e : stdfs::directory_iterator(dir.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<stdfs::path>{"a", "b", "data.jsonl"}));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    // The bundle directory must be open to its owner alone, with nothing granted to group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The source and limits are unchanged, so a different identity here can come only from the
    // seed.
    auto reseeded = materialize_training_bundle(dir / "data.jsonl", dir / "c", binding_for(bytes), std::nullopt,
                                                config(3, "other"));
    ASSERT_TRUE(reseeded.ok());
    EXPECT_NE(reseeded->bundle_id, first->bundle_id);
}

TEST(TrainingBundle, ShardsKeepSourceBytesWithLfFraming) {
    TempDir dir;
    // One record ends in CRLF, then come an empty line and one of spaces, and the last record has
    // no line ending. Two records remain, and the spacing and the number 1.50 must survive, which
    // parsing and writing the JSON again could alter.
    const std::string bytes = "{\"id\":\"a\", \"n\":1.50}\r\n\n   \n{\"id\":2}";
    auto c = TrainingExportConfig::create("s", {"all=1"}, 10, 1000).value();
    auto artifact = export_bundle(dir, bytes, dir / "out", c);
    ASSERT_TRUE(artifact.ok()) << message(artifact);
    EXPECT_EQ(artifact->records, 2u);
    const std::string shard = read_file(dir / "out/all/part-00000.jsonl");
    // Written out, the records take 21 and 9 bytes including a line feed each, so the artifact's
    // byte count covers the added line feed and not the dropped CR.
    EXPECT_EQ(shard.size(), artifact->bytes);
    EXPECT_NE(shard.find("{\"id\":\"a\", \"n\":1.50}\n"), std::string::npos);
    EXPECT_NE(shard.find("{\"id\":2}\n"), std::string::npos);
    EXPECT_EQ(shard.find('\r'), std::string::npos);
}

TEST(TrainingBundle, ShardLimitsCutShards) {
    TempDir dir;
    auto by_records = TrainingExportConfig::create("s", {"all=1"}, 2, 1073741824).value();
    auto a = export_bundle(dir, source_bytes(5), dir / "r", by_records);
    ASSERT_TRUE(a.ok());
    // Five records at two per shard are cut as 2, 2 and 1, so the last file has index 2.
    EXPECT_EQ(a->splits.at("all").shards, 3u);
    EXPECT_TRUE(stdfs::exists(dir / "r/all/part-00002.jsonl"));
    // Records of 4 bytes go two to a 10-byte shard; a 20-byte record alone.
    auto by_bytes = TrainingExportConfig::create("s", {"all=1"}, 100, 10).value();
    // The prefix of 7 characters, 11 of x and 2 closing ones make 20, and the line feed makes 21.
    // That exceeds the 10-byte limit, yet a lone record is still exported and verifies.
    auto b = export_bundle(dir, "{\"id\":\"" + std::string(11, 'x') + "\"}\n", dir / "big", by_bytes);
    ASSERT_TRUE(b.ok()) << message(b);
    EXPECT_EQ(b->bytes, 21u);
    EXPECT_TRUE(verify(dir / "big").ok());
}

TEST(TrainingBundle, ShardsHoldRecordsOfEverySizeAroundTheWriteBuffer) {
    TempDir dir;
    std::vector<std::string> lines;
    // The fixed JSON text around each run of x is 15 characters, 16 bytes with the line feed. The
    // second line is therefore 1048572 bytes, 4 short of 1 MiB, and the third 1048602, 26 beyond
    // it; small lines around them leave the buffer partly filled at different points.
    for (std::size_t text : {1u, (1u << 20) - 20, (1u << 20) + 10, 3u, (1u << 19) + 1})
        lines.push_back("{\"id\":" + std::to_string(lines.size()) + ",\"t\":\"" + std::string(text, 'x') + "\"}");
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    // Limits well above the input keep all five records in one shard, so its size can be compared
    // with the whole source.
    auto c = TrainingExportConfig::create("s", {"all=1"}, 100, 268435456).value();
    auto artifact = export_bundle(dir, bytes, dir / "out", c);
    ASSERT_TRUE(artifact.ok()) << message(artifact);
    const std::string shard = read_file(dir / "out/all/part-00000.jsonl");
    EXPECT_EQ(shard.size(), bytes.size());
    // Export reorders records, so each line is searched for instead of comparing the full text. A
    // failure prints the length rather than a megabyte of x.
    for (const std::string& line : lines) EXPECT_NE(shard.find(line + "\n"), std::string::npos) << line.size();
    EXPECT_TRUE(verify(dir / "out").ok()) << message(verify(dir / "out"));
}

TEST(TrainingBundle, RefusalsLeaveNothingBehind) {
    struct Case {
        std::string bytes;
        std::function<void(const TempDir&)> prepare;
        std::string message;
        bool changed = false;
    };
    // The bad-content cases start with a valid record, so the refusal comes after some input has
    // already been accepted. In the link case the target does not exist, and the link itself must
    // still count as existing output.
    const Case cases[] = {
        {"{\"id\":1}\n[1]\n", {}, "training source record is not an object"},
        {"{\"id\":1}\n{\"id\":null}\n", {}, "training source record has an invalid identity"},
        {"{\"id\":1}\n{\"id\":\"  \"}\n", {}, "training source record has an invalid identity"},
        {"{\"id\":1}\n{\"id\":\n",
         {},
         "training source changed after structural validation: EOF while parsing a value at line 1 column 6"},
        {"{\"id\":1}\n", [](const TempDir& d) { stdfs::create_directory(d / "out"); },
         "training export output already exists"},
        {"{\"id\":1}\n", [](const TempDir& d) { stdfs::create_symlink(d / "nowhere", d / "out"); },
         "training export output already exists"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.prepare) c.prepare(dir);
        // Taken after the preparation and before the source is written. The source is then removed
        // from the later listing, so a prepared directory or link must remain and nothing else may
        // appear.
        const auto before = tree(dir.path());
        auto result = export_bundle(dir, c.bytes, dir / "out", config());
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(message(result), c.message);
        auto after = tree(dir.path());
        std::erase(after, stdfs::path("data.jsonl"));
        EXPECT_EQ(after, before) << c.message;
    }
    // A source edited after sealing no longer hashes to the bound identity.
    TempDir dir;
    write_file(dir / "data.jsonl", "{\"id\":2}\n");
    auto edited = materialize_training_bundle(dir / "data.jsonl", dir / "out", binding_for("{\"id\":1}\n"),
                                              std::nullopt, config());
    ASSERT_FALSE(edited.ok());
    EXPECT_TRUE(edited.error().is<core::ConcurrentModificationError>());
    EXPECT_EQ(message(edited), "training export source changed while it was being snapshotted");
    EXPECT_EQ(tree(dir.path()), std::vector<stdfs::path>{"data.jsonl"});
    // The binding now matches the file, so the content is not the obstacle: the output's parent is
    // a regular file and cannot be opened as a directory. Only the start of the message is
    // compared, as the rest may vary.
    auto overlap = materialize_training_bundle(dir / "data.jsonl", dir / "data.jsonl/x", binding_for("{\"id\":2}\n"),
                                               std::nullopt, config());
    EXPECT_EQ(message(overlap).rfind("cannot open training export output parent", 0), 0u);
}

TEST(TrainingBundle, AViewDerivedFromTheCopyIsTheBoundView) {
    TempDir dir;
    const std::string bytes = source_bytes(30);
    write_file(dir / "data.jsonl", bytes);
    // Both recipes differ only in the operator applied to id, a field all the source records
    // carry. Testing for its presence leaves every record to the sampling step, and testing for
    // its absence leaves none.
    auto recipe_with = [](std::string_view op) {
        return JsonlSubsetRecipe::from_json(
                   std::string(
                       R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":[{"field":"id","op":")") +
                   std::string(op) + R"("}],"sample":{"rate_bps":5000,"seed":"s"}})")
            .value();
    };
    const JsonlSubsetRecipe recipe = recipe_with("exists");
    auto view = inspect_subset_view(dir / "data.jsonl", binding_for(bytes), recipe);
    ASSERT_TRUE(view.ok()) << message(view);
    auto bound = materialize_training_bundle(dir / "data.jsonl", dir / "a", binding_for(bytes), *view, config());
    ASSERT_TRUE(bound.ok()) << message(bound);
    // One export is given the finished view and the other only the recipe. Equal identities and
    // manifest bytes show that deriving the view during export gives the same result as inspecting
    // it beforehand.
    BundleSource from_recipe;
    from_recipe.recipe = recipe;
    auto derived = materialize_training_bundle(dir / "data.jsonl", dir / "b", binding_for(bytes), std::nullopt,
                                               config(), from_recipe);
    ASSERT_TRUE(derived.ok()) << message(derived);
    EXPECT_EQ(derived->bundle_id, bound->bundle_id);
    EXPECT_EQ(derived->view_id, view->view_id);
    EXPECT_EQ(read_file(dir / "a/vostrel.bundle.json"), read_file(dir / "b/vostrel.bundle.json"));

    from_recipe.recipe = recipe_with("missing");
    auto empty = materialize_training_bundle(dir / "data.jsonl", dir / "c", binding_for(bytes), std::nullopt, config(),
                                             from_recipe);
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().is<core::EmptyViewError>());
    EXPECT_EQ(message(empty), "subset view selects no records; no training bundle was created");

    // A copy that is not the bound content is worded by the caller, or as a
    // concurrent change when the caller has nothing to say.
    int asked = 0;
    // The first call supplies its own error and the second declines, so the two passes of the loop
    // below meet the two wordings in that order. The counter is captured by reference and must
    // outlive both exports.
    from_recipe.differs = [&]() -> std::optional<Error> {
        if (++asked == 1) return core::raise(core::UnstagedChangesError("not the sealed content"));
        return std::nullopt;
    };
    for (const char* expected :
         {"not the sealed content", "training export source changed while it was being snapshotted"}) {
        // The recipe still selects no records, but the expected message is about changed content,
        // so the content comparison has to come before the view is judged empty.
        auto other = materialize_training_bundle(dir / "data.jsonl", dir / "d", binding_for("{\"id\":1}\n"),
                                                 std::nullopt, config(), from_recipe);
        ASSERT_FALSE(other.ok());
        EXPECT_EQ(message(other), expected);
    }
    // The 3 are the directories a and b and data.jsonl; the refused exports to c and d must add
    // nothing.
    EXPECT_EQ(tree(dir.path()).size(), tree(dir / "a").size() + tree(dir / "b").size() + 3);
}

TEST(TrainingBundle, AFailedFlushOfTheParentKeepsThePublishedBundle) {
    TempDir dir;
    // The hook is shared by the whole process, so it is put back right after the export. An ASSERT
    // returns from the test at once, and restoring it later could leave the failing hook installed
    // for other tests.
    auto saved = detail::sync_published_parent;
    detail::sync_published_parent = [](const fs::DirHandle&) -> Status { return Error::os(EIO); };
    auto result = export_bundle(dir, source_bytes(5), dir / "out", config());
    detail::sync_published_parent = saved;
    // The call reports failure although the bundle is already in place: the flush comes after
    // publishing, so an error there does not mean that the output is absent.
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().has_os_error());
    EXPECT_EQ(message(result).rfind("cannot sync training export output parent: ", 0), 0u);
    EXPECT_TRUE(verify(dir / "out").ok());
    EXPECT_EQ(tree(dir.path()).size(), tree(dir / "out").size() + 2);  // out and the source only
}

// The bundle's first shard of the named split and its descriptor rewritten
// so that only the deeper checks can tell.
void rewrite_manifest(const stdfs::path& bundle, const std::function<void(TrainingBundleManifest&)>& edit) {
    auto m = parse_training_bundle_manifest(read_file(bundle / "vostrel.bundle.json")).value();
    edit(m);
    // The identity is recomputed after the edit; otherwise reading the manifest would stop at the
    // identity mismatch and never reach the shard checks.
    m.bundle_id = m.compute_id();
    // Write permission is added first because write_file does not report a file it could not open,
    // and the old manifest would then stay unnoticed.
    stdfs::permissions(bundle / "vostrel.bundle.json", stdfs::perms::owner_write, stdfs::perm_options::add);
    write_file(bundle / "vostrel.bundle.json", m.to_json().value());
}

std::string shard_id_of(std::string_view bytes) { return core::blake3_content_id(core::kTrainingShard, bytes); }

// Writes the shard and makes every count and identity of the manifest agree.
void replace_shard(const stdfs::path& bundle, const std::string& path, const std::string& bytes) {
    write_file(bundle / path, bytes);
    // A last line without a line feed still counts as a record: "a\nb" has one line feed and gives
    // 2. The bytes must not be empty, since back() reads the last one.
    std::uint64_t lines = std::count(bytes.begin(), bytes.end(), '\n') + (bytes.back() != '\n');
    rewrite_manifest(bundle, [&](TrainingBundleManifest& m) {
        for (auto& s : m.shards)
            if (s.path == path) {
                auto& summary = m.splits[s.split];
                // The old shard values are subtracted before they are overwritten further down.
                // With a total of 440, a shard going from 63 to 62 bytes gives 440 - 63 + 62 =
                // 439.
                m.bytes = m.bytes - s.bytes + bytes.size();
                summary.bytes = summary.bytes - s.bytes + bytes.size();
                m.records = m.records - s.records + lines;
                summary.records = summary.records - s.records + lines;
                s.bytes = bytes.size();
                s.records = lines;
                s.shard_id = shard_id_of(bytes);
            }
    });
}

// Each piece keeps its line feed, so joining the pieces gives the text back. For "a\nb\n" start
// moves 0, 2, 4 and the result is "a\n" and "b\n".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return out;
}

TEST(TrainingBundle, VerificationCatchesTampering) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> tamper;
        std::string message;
        std::string other = "-";  // the walk may meet a second failure first
    };
    const std::string shard0 = "train/part-00000.jsonl";
    const std::string shard1 = "train/part-00001.jsonl";
    // Cases that use replace_shard or rewrite_manifest keep the manifest consistent, so only
    // reading the records can tell. The others change files behind an unchanged manifest.
    const Case cases[] = {
        {"extra top-level file", [](const stdfs::path& b) { write_file(b / "notes.txt", "x"); },
         "training bundle contains an unexpected directory"},
        {"extra shard file", [](const stdfs::path& b) { write_file(b / "train/extra.jsonl", "x"); },
         "training bundle contains unexpected shard files", "training bundle contains an unexpected shard"},
        {"shard swapped for a link",
         [&](const stdfs::path& b) {
             // The link leads to the original bytes, so hashing would find nothing wrong; the
             // shard has to be refused for being a link.
             stdfs::rename(b / shard0, b.parent_path() / "copy");
             stdfs::create_symlink(b.parent_path() / "copy", b / shard0);
         },
         "cannot open training shard"},
        {"missing final line feed",
         [&](const stdfs::path& b) {
             // The record count stays the same because replace_shard counts the unfinished line
             // too, which leaves the missing line feed as the only fault.
             std::string s = read_file(b / shard0);
             s.pop_back();
             replace_shard(b, shard0, s);
         },
         "training shard contains an invalid JSONL record"},
        {"CRLF framing",
         [&](const stdfs::path& b) {
             std::string s = read_file(b / shard0);
             s.insert(s.find('\n'), "\r");
             replace_shard(b, shard0, s);
         },
         "training shard does not use canonical LF JSONL framing"},
        {"empty line",
         [&](const stdfs::path& b) {
             // A lone line feed takes the place of the first record, so the number of lines, and
             // with it the record count, does not change.
             auto l = lines_of(read_file(b / shard0));
             l[0] = "\n";
             std::string s;
             for (auto& x : l) s += x;
             replace_shard(b, shard0, s);
         },
         "training shard contains invalid JSON"},
        {"swapped lines, same bytes",
         [&](const stdfs::path& b) {
             // The manifest is left alone, so the shard's hash is wrong as well. The expected
             // message shows that order is checked while records are read, before the hash is
             // compared.
             auto l = lines_of(read_file(b / shard0));
             std::swap(l[0], l[1]);
             std::string s;
             for (auto& x : l) s += x;
             write_file(b / shard0, s);
         },
         "training shard records are not in deterministic order"},
        {"shards of one split exchanged",
         [&](const stdfs::path& b) {
             // Each file stays ordered within itself and the descriptors follow their contents, so
             // only comparing records across the shard boundary reveals the exchange. Split totals
             // need no change, as both shards belong to train.
             const std::string a = read_file(b / shard0), c = read_file(b / shard1);
             write_file(b / shard0, c);
             write_file(b / shard1, a);
             rewrite_manifest(b, [&](TrainingBundleManifest& m) {
                 // Shards are listed by split and index, so the entry after part 0 of train is
                 // part 1. Paths and indexes stay where they are; only the values describing the
                 // contents trade places.
                 auto first = std::find_if(m.shards.begin(), m.shards.end(), [&](auto& s) { return s.path == shard0; });
                 auto& s0 = first[0];
                 auto& s1 = first[1];
                 std::swap(s0.bytes, s1.bytes);
                 std::swap(s0.records, s1.records);
                 std::swap(s0.shard_id, s1.shard_id);
             });
         },
         "training bundle records are not in deterministic order"},
        {"record copied into another split",
         [&](const stdfs::path& b) {
             const std::string line = lines_of(read_file(b / shard0))[0];
             std::string val;
             // Zero-padded names sort like their numbers, so the greatest name is the last shard.
             // It needs room for one more record, because a fourth line would break the limit of
             // three and be refused as a bad descriptor first.
             for (const auto& e : stdfs::directory_iterator(b / "val"))  // the last, least full shard
                 val = std::max(val, "val/" + e.path().filename().string());
             replace_shard(b, val, read_file(b / val) + line);
         },
         "training shard record is assigned to the wrong split",
         "training bundle contains duplicate record identifiers"},
        {"record edited in place, same length",
         [&](const stdfs::path& b) {
             // Turns a text such as "r5" into "q5". The length, the JSON and the id stay valid, so
             // only the shard's hash can give the edit away.
             std::string s = read_file(b / shard0);
             s[s.find("\"r") + 1] = 'q';
             write_file(b / shard0, s);
         },
         "training shard does not match its manifest descriptor"},
        {"manifest deleted", [](const stdfs::path& b) { stdfs::remove(b / "vostrel.bundle.json"); },
         "cannot open training bundle manifest"},
    };
    // Every case tampers with its own new export, so damage never carries over. Messages are
    // compared by their beginning, since an open failure may go on to name a cause.
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(export_bundle(dir, source_bytes(20), dir / "out", config()).ok());
        c.tamper(dir / "out");
        Status st = verify(dir / "out");
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_TRUE(message(st).starts_with(c.message) || message(st).starts_with(c.other))
            << c.name << ": " << message(st);
    }
}

TEST(TrainingBundle, InspectionPinsAndConsumerPlan) {
    TempDir dir;
    auto artifact = export_bundle(dir, source_bytes(20), dir / "out", config());
    ASSERT_TRUE(artifact.ok());
    const auto manifest = dir / "out/vostrel.bundle.json";
    BundleInspection plain;
    auto info = inspect_training_bundle_with_consumer(manifest, plain);
    ASSERT_TRUE(info.ok());
    // Without verification the manifest is still read and described, but the result must not claim
    // to be verified, and the JSON omits the plan and view members instead of writing them as
    // null.
    EXPECT_FALSE(info->verified);
    json::Value value = info->to_value();
    EXPECT_EQ(value.find("consumer_plan"), nullptr);
    EXPECT_EQ(value.find("view_id"), nullptr);

    // All the pins agree with the export, so the call succeeds, and naming a split narrows the
    // plan's totals to val alone.
    BundleInspection plan;
    plan.verify = plan.consumer_plan = true;
    plan.split = "val";
    plan.expect_bundle = artifact->bundle_id;
    plan.expect_revision = sample_id("rev", 'c');
    plan.require_assurance = "structural";
    info = inspect_training_bundle_with_consumer(manifest, plan);
    ASSERT_TRUE(info.ok()) << message(info);
    ASSERT_EQ(info->consumer_plan->splits.size(), 1u);
    EXPECT_EQ(info->consumer_plan->records, artifact->splits.at("val").records);
    EXPECT_EQ(info->consumer_plan->splits[0].shards.size(), artifact->splits.at("val").shards);

    BundleInspection all;
    all.verify = all.consumer_plan = true;
    info = inspect_training_bundle_with_consumer(manifest, all);
    ASSERT_TRUE(info.ok());
    std::vector<std::string> names;
    for (const auto& s : info->consumer_plan->splits) names.push_back(s.name);
    // The plan lists splits by name, not in the configured order of train, val, test. With no
    // split chosen it covers all 20 records.
    EXPECT_EQ(names, (std::vector<std::string>{"test", "train", "val"}));
    EXPECT_EQ(info->consumer_plan->records, 20u);

    struct Case {
        std::function<void(BundleInspection&)> set;
        std::string message;
        bool argument;
    };
    // The first two cases leave verify off and are refused for that alone, even with a meaningless
    // assurance value. Later ones turn it on to reach their own check: quality_policy is a known
    // level this bundle lacks, while strict is not a level at all.
    const Case cases[] = {
        {[](auto& o) { o.consumer_plan = true; }, "training consumer plans and identity pins require --verify", true},
        {[](auto& o) { o.require_assurance = "x"; }, "training consumer plans and identity pins require --verify",
         true},
        {[](auto& o) { o.verify = true, o.split = "val"; }, "--split requires --consumer-plan", true},
        {[](auto& o) { o.verify = true, o.expect_bundle = "bundle_x"; },
         "training bundle does not match the expected bundle ID", true},
        {[](auto& o) { o.verify = true, o.expect_revision = "rev_x"; },
         "training bundle does not match the expected source revision", true},
        {[](auto& o) { o.verify = true, o.require_assurance = "quality_policy"; },
         "training bundle does not meet the required assurance", true},
        {[](auto& o) { o.verify = true, o.require_assurance = "strict"; },
         "required training assurance must be structural or quality_policy", true},
        {[](auto& o) { o.verify = o.consumer_plan = true, o.split = "nope"; }, "training bundle split was not found",
         true},
    };
    for (const Case& c : cases) {
        // Options start from their defaults for each case, so a flag set by one cannot satisfy a
        // requirement in the next.
        BundleInspection o;
        c.set(o);
        auto refused = inspect_training_bundle_with_consumer(manifest, o);
        ASSERT_FALSE(refused.ok()) << c.message;
        EXPECT_EQ(message(refused), c.message);
        EXPECT_EQ(refused.error().is<core::InvalidArgumentError>(), c.argument);
    }

    // A copy under another name reads, but does not verify.
    stdfs::copy_file(manifest, dir / "out/manifest.json");
    EXPECT_TRUE(inspect_training_bundle_with_consumer(dir / "out/manifest.json", plain).ok());
    EXPECT_EQ(message(inspect_training_bundle_with_consumer(dir / "out/manifest.json", plan)),
              "verified training bundle manifest must be named vostrel.bundle.json");
}

}  // namespace
}  // namespace vostrel_core::training
