/*
 * Exercises the plan that ties a training run to one split of a bundle: the checks on its texts,
 * its content-derived identity, its JSON file form and the path rules around it. Small builders
 * make a consumer plan whose totals agree, built() turns that into a consumption plan, and the
 * tests then change one thing at a time and compare the rendered error. Plan text reaches the
 * reader through a real file in a temporary directory, since reading takes an open descriptor. The
 * path test moves the working directory of the whole process and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/errors.hpp"
#include "platform/fs/posix.hpp"
#include "temp_dir.hpp"
#include "training/consumption.hpp"
#include "training/consumption_plan.hpp"

using namespace vostrel_core;
using training::TrainingConsumptionPlan;
namespace stdfs = std::filesystem;

namespace {

// Callers pass one lower-case hex digit, which gives a 64-digit digest to put after an identifier
// prefix.
std::string hex(char c) { return std::string(64, c); }

// Index 1 of train gives the path train/part-00001.jsonl and the ID shard_ followed by 64 ones.
// The ID repeats the character '0' + index, which is a digit only for indexes 0 to 9.
training::TrainingConsumerShard shard(std::string split, std::uint64_t index, std::uint64_t records,
                                      std::uint64_t bytes) {
    char name[32];
    // The cast keeps the argument in step with %llu, because std::uint64_t is unsigned long on
    // some platforms.
    std::snprintf(name, sizeof name, "/part-%05llu.jsonl", static_cast<unsigned long long>(index));
    return {split + name, split, index, records, bytes, "shard_" + hex(static_cast<char>('0' + index))};
}

// Totals agree at every level: shards of 3 and 2 records make 5, and 30 and 20 bytes make 50.
// Tests take a fresh copy and break one of these sums or lists.
training::TrainingConsumerPlan consumer_plan(std::string split = "train") {
    training::TrainingConsumerPlan plan;
    plan.integrity_scope = "manifest-and-all-shards-v1";
    plan.bundle_id = "bundle_" + hex('b');
    plan.format = "jsonl";
    plan.record_encoding = "source-json-lf-v1";
    plan.source =
        training::TrainingSourceBinding::create("ds_" + hex('1'), "rev_" + hex('2'), "recordstate_" + hex('3'),
                                                "records_" + hex('4'), "id", std::nullopt, std::nullopt)
            .value();
    training::TrainingConsumerSplit s{split, 5, 50, {shard(split, 0, 3, 30), shard(split, 1, 2, 20)}};
    plan.splits.push_back(s);
    plan.records = 5;
    plan.bytes = 50;
    return plan;
}

// The file test searches for these literal texts, such as /runs/r1 and pytorch, so a change here
// has to be carried into its search strings.
TrainingConsumptionPlan built() {
    return TrainingConsumptionPlan::create("run 1", "pytorch", "/b/vostrel.bundle.json", "/runs/r1", consumer_plan(),
                                           "train")
        .value();
}

// Success becomes "ok", so a single string comparison covers both outcomes and a failing test
// prints the real message.
std::string render(const Status& s) { return s.ok() ? "ok" : s.error().render(); }
template <class T>
std::string render(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().render();
}

// Every call writes the same plan.json, so the text under test is the whole file and nothing from
// the previous call may remain.
Result<TrainingConsumptionPlan> read_text(const vostrel_core::testing::TempDir& dir, std::string_view text) {
    vostrel_core::testing::write_file(dir / "plan.json", text);
    fs::Fd fd = fs::open_read(dir / "plan.json").value();
    return TrainingConsumptionPlan::read_file(fd);
}

// Changes the first match only. ASSERT needs a function returning void and leaves just this
// helper, so when the text is absent the test is marked failed but the caller goes on with
// unchanged text.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

}  // namespace

TEST(ConsumptionPlan, RunIdentityAndConsumerRules) {
    std::string greek = "\xce\xb1";  // U+03B1
    // The limit counts bytes, not characters: 100 two-byte letters are 200 bytes and pass, while
    // 150 are 300 bytes and fail although 150 characters would be under 256.
    std::string two100, two150;
    for (int i = 0; i < 100; ++i) two100 += greek;
    for (int i = 0; i < 150; ++i) two150 += greek;
    // Tab, newline, DEL and the two-byte U+0085 are control characters and are refused. U+00A0 is
    // a no-break space, not a control, so it passes. The lone byte 0xff is not valid UTF-8.
    struct Case {
        std::string run_id;
        bool ok;
    } cases[] = {
        {std::string(256, 'r'), true},
        {std::string(257, 'r'), false},
        {"", false},
        {"run 7/" + greek, true},
        {two100, true},
        {two150, false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},
        {"a\xc2\xa0", true},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        auto s = training::validate_run_id(c.run_id);
        EXPECT_EQ(s.ok(), c.ok) << c.run_id;
        if (!s.ok()) {
            EXPECT_TRUE(s.error().is<core::InvalidArgumentError>());
            EXPECT_EQ(s.error().render(), "training consumption run ID must contain 1 to 256 non-control UTF-8 bytes");
        }
    }
    for (std::string_view consumer : {"python", "pytorch", "huggingface"})
        EXPECT_TRUE(training::validate_consumer(consumer).ok());
    // The match is exact: no case folding, trimming or short names.
    for (std::string_view consumer : {"PyTorch", "torch", "python ", "hf"})
        EXPECT_EQ(render(training::validate_consumer(consumer)),
                  "training consumption consumer must be python, pytorch, or huggingface");
}

TEST(ConsumptionPlan, BuiltFromTheNamedVerifiedSplit) {
    TrainingConsumptionPlan plan = built();
    EXPECT_EQ(plan.records, 5u);
    EXPECT_EQ(plan.bytes, 50u);
    EXPECT_EQ(plan.shards.size(), 2u);
    EXPECT_TRUE(plan.consumption_plan_id.starts_with("consume_"));
    // Recomputing the ID from the finished plan must give the stored one, which is the comparison
    // a reader depends on to notice edits.
    EXPECT_EQ(plan.compute_id().value(), plan.consumption_plan_id);
    // Every recorded text is part of the identity.
    auto other = TrainingConsumptionPlan::create("run 1", "pytorch", "/b/vostrel.bundle.json", "/runs/r2",
                                                 consumer_plan(), "train");
    // Only the run directory differs between the two plans, r2 against r1.
    EXPECT_NE(other.value().consumption_plan_id, plan.consumption_plan_id);

    auto empty_split = consumer_plan();
    empty_split.splits[0] = {"train", 0, 0, {}};
    // The totals are zeroed along with the split, so the refusal comes from having no records and
    // not from sums that disagree.
    empty_split.records = empty_split.bytes = 0;
    auto no_split = consumer_plan();
    no_split.splits.clear();
    auto mismatched_total = consumer_plan();
    // The plan now claims 6 records while its split still holds 5.
    mismatched_total.records = 6;
    struct Case {
        training::TrainingConsumerPlan input;
        std::string split;
        std::string message;
        // True when the error carries the InvalidArgumentError marker. A plan without a split is
        // the one case here that lacks it.
        bool argument;
    } cases[] = {
        {empty_split, "train", "training consumption split must contain verified records", true},
        {no_split, "train", "training consumption requires one selected split", false},
        {consumer_plan(), "val", "training consumption split must contain verified records", true},
        {mismatched_total, "train", "training consumption split must contain verified records", true},
    };
    for (const auto& c : cases) {
        // The run ID, consumer and paths are acceptable in each case, which leaves the split as
        // the only cause of refusal.
        auto r = TrainingConsumptionPlan::create("run", "python", "/m", "/r", c.input, c.split);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().render(), c.message);
        EXPECT_EQ(r.error().is<core::InvalidArgumentError>(), c.argument) << c.message;
    }
}

TEST(ConsumptionPlan, FileRoundTripsAndCatchesEveryEdit) {
    vostrel_core::testing::TempDir dir;
    TrainingConsumptionPlan plan = built();
    std::string text = plan.to_file_text().value();
    EXPECT_TRUE(
        text.starts_with("{\n  \"namespace\": \"vostrel\",\n  \"kind\": \"training_consumption_plan\",\n"
                         "  \"schema_version\": 1,\n  \"consumption_plan_id\": \"consume_"));
    // The file text ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    auto read = read_text(dir, text);
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(read->consumption_plan_id, plan.consumption_plan_id);
    // Reformatted (compact, members reordered) it reads with the same identity.
    std::string compact = json::encode_compact(plan);
    std::string reordered = compact;
    replace_once(reordered, "\"namespace\":\"vostrel\",", "");
    // Inserts before the closing brace, so namespace moves from first member to last.
    reordered.insert(reordered.size() - 1, ",\"namespace\":\"vostrel\"");
    EXPECT_EQ(render(read_text(dir, reordered)), "ok");

    const std::string mismatch = "training consumption plan identity does not match its content";
    // Edits that keep the plan well formed are caught by the identity alone. The others break a
    // rule with its own message, which shows that those rules are reported ahead of the identity
    // mismatch. The split edit includes index 1 in its search text so that it hits the second
    // shard.
    struct Case {
        std::string from, to, message;
    } cases[] = {
        {"\"run_dir\": \"/runs/r1\"", "\"run_dir\": \"/runs/r9\"", mismatch},
        {"\"records\": 3", "\"records\": 4", mismatch},
        {"\"consumption_plan_id\": \"consume_", "\"consumption_plan_id\": \"consume_0", mismatch},
        {"\"kind\": \"training_consumption_plan\"", "\"kind\": \"training_bundle\"",
         "unsupported training consumption plan identity or schema"},
        {"\"consumer\": \"pytorch\"", "\"consumer\": \"torch\"",
         "training consumption consumer must be python, pytorch, or huggingface"},
        {"\"records\": 5", "\"records\": 0", "training consumption plan must contain records and shards"},
        {"\"split\": \"train\",\n      \"index\": 1", "\"split\": \"val\",\n      \"index\": 1",
         "training consumption plan contains a shard from another split"},
        {"\"bytes\": 50,", "\"bytes\": 50, \"extra\": 1,",
         "invalid training consumption plan: unknown field `extra`, expected one of `namespace`, `kind`, "
         "`schema_version`, `consumption_plan_id`, `run_id`, `consumer`, `manifest_path`, `run_dir`, `bundle_id`, "
         "`source`, `split`, `records`, `bytes`, `shards`"},
        {"\"bytes\": 50,", "\"bytes\": 50, \"bytes\": 50,",
         "invalid training consumption plan: invalid JSON: duplicate JSON object member \"bytes\""},
        {"\"run_id\": \"run 1\",", "\"run_id\": null,", "invalid training consumption plan: invalid type: null"},
    };
    for (const auto& c : cases) {
        // Starts again from the untouched text, so edits never add up.
        std::string edited = text;
        replace_once(edited, c.from, c.to);
        // Compares a prefix because parse errors go on to give a position after the listed text.
        EXPECT_TRUE(render(read_text(dir, edited)).starts_with(c.message)) << render(read_text(dir, edited));
    }

    // The bound holds on exactly 4194304 bytes of file.
    std::string padded = text + std::string(training::kMaxConsumptionPlanBytes - text.size(), ' ');
    EXPECT_EQ(render(read_text(dir, padded)), "ok");
    EXPECT_EQ(render(read_text(dir, padded + " ")), "training consumption plan exceeds 4194304 bytes");
    EXPECT_EQ(render(read_text(dir, "{\"a\":\"\xff\"}")).rfind("training consumption plan is not valid UTF-8: ", 0),
              0u);
}

TEST(ConsumptionPaths, NewPathsResolveThroughTheirParents) {
    vostrel_core::testing::TempDir dir;
    char cwd[4096];
    // chdir affects the whole process, so the starting directory is saved here for the restore
    // after the loop.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    stdfs::create_directories(dir / "data/w");
    // Working inside a symlink shows that results name the real directory, data/w, and not the
    // link.
    stdfs::create_directory_symlink(dir / "data/w", dir / "w");
    ASSERT_EQ(chdir((dir / "w").c_str()), 0);
    // Canonicalized because the temporary directory may itself lie behind a symlink, which would
    // make the plain path differ from the results.
    stdfs::path real = fs::canonicalize(dir / "data/w").value();
    struct Case {
        std::string path;
        std::string result;  // "" for the no-file-name refusal
        // Parents are created even when the path is refused: "a/.." has no file name, yet
        // directory a exists afterwards.
        std::string made;    // a directory that exists afterwards
    } cases[] = {
        {"runs/r1", (real / "runs/r1").native(), "runs"},
        {"runs/r2/", (real / "runs/r2").native(), "runs"},
        {"deep//x/./plan.json", (real / "deep/x/plan.json").native(), "deep/x"},
        {"bare", (real / "bare").native(), "."},
        {"..", "", "."},
        {"a/..", "", "a"},
    };
    for (const auto& c : cases) {
        auto r = training::resolve_new_path(c.path, "training consumption plan");
        if (c.result.empty()) {
            EXPECT_EQ(render(r), "training consumption plan has no file name") << c.path;
        } else {
            EXPECT_EQ(r.ok() ? r->native() : r.error().render(), c.result) << c.path;
        }
        EXPECT_TRUE(stdfs::is_directory(real / c.made)) << c.path;
    }
    ASSERT_EQ(chdir(cwd), 0);

    vostrel_core::testing::write_file(dir / "file", "x");
    stdfs::create_symlink(dir / "file", dir / "link");
    // The link points at a regular file and is still refused, so the last component is not
    // followed.
    EXPECT_EQ(render(training::canonical_regular_file(dir / "link", "training consumption plan")),
              "training consumption plan must be a regular file");
    EXPECT_EQ(render(training::canonical_regular_file(dir.path(), "training consumption plan")),
              "training consumption plan must be a regular file");
    auto missing = training::canonical_regular_file(dir / "none", "training consumption plan");
    EXPECT_TRUE(render(missing).starts_with("cannot inspect training consumption plan: "));
    EXPECT_TRUE(missing.error().has_os_error());

    // These paths need not exist. Repeated slashes, a trailing slash and "." are tolerated, but
    // ".." is refused even directly under the root.
    for (std::string_view ok : {"/a/b", "//a///b/", "/a/./b"})
        EXPECT_TRUE(training::validate_planned_absolute_path(ok, "published training bundle manifest").ok()) << ok;
    for (std::string_view bad : {"a/b", "/a/../b", "/..", ""})
        EXPECT_EQ(render(training::validate_planned_absolute_path(bad, "published training bundle manifest")),
                  "published training bundle manifest must be an absolute normalized path without '..'")
            << bad;
}
