/*
 * Exercises the verifier of transform output candidates with real files in temporary directories.
 * A JSON Lines text is written as the candidate, verified against a declared schema and limits,
 * and either checked in place or rewritten in canonical form to a second file. The result carries
 * row, byte and ID counts and a content ID over the canonical bytes, and it can then be published
 * under a new name. Later tests require the same outcome at several worker counts, and from a
 * verification that follows the candidate while it is still being written. Refusals are compared
 * by exact message, by kind, or by message prefix.
 */
#include "transform/output_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/identity.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Kind = TransformOutputErrorKind;

namespace {

// Fields refuse null unless a test asks for nullable, so a null in a row is a fault by default.
TransformField schema_field(std::string name, std::string type, bool nullable = false) {
    return TransformField{std::move(name), std::move(type), nullable};
}

// Schema for tests where the ID rules or the file handling matter and the other columns would only
// distract.
const std::vector<TransformField> kIdOnly{schema_field("id", "string")};

// Writes the candidate, then verifies it with "id" as the ID field. In place, the candidate path
// is also passed as the canonical path; in write_canonical mode the output goes to
// canonical.jsonl, which must not exist yet, so a directory serves only one such call.
Result<VerifiedTransformOutput> verify_candidate(const TempDir& dir, std::string_view candidate,
                                                 const std::vector<TransformField>& schema, TransformLimits limits = {},
                                                 CandidateMode mode = CandidateMode::verify_in_place) {
    write_file(dir / "candidate.jsonl", candidate);
    const auto canonical = mode == CandidateMode::write_canonical ? dir / "canonical.jsonl" : dir / "candidate.jsonl";
    return verify_transform_candidate_mode(dir / "candidate.jsonl", canonical, "id", schema, limits, mode);
}

}  // namespace

TEST(OutputVerification, CanonicalFormAndIdentity) {
    TempDir dir;
    auto one = verify_candidate(dir, "{\"id\":\"a\"}\n", kIdOnly);
    ASSERT_TRUE(one.ok()) << one.error().render();
    EXPECT_EQ(one->rows, 1u);
    // The object is 10 bytes and its line feed makes 11.
    EXPECT_EQ(one->bytes, 11u);
    EXPECT_EQ(one->unique_ids, 1u);
    // The content ID hashes the canonical bytes, final line feed included, under the
    // kPreparedJsonlV1 domain.
    EXPECT_EQ(one->output_content_id, core::blake3_content_id(core::kPreparedJsonlV1, "{\"id\":\"a\"}\n"));

    struct Case {
        std::string candidate;
        std::vector<TransformField> schema;
        std::string canonical;
    };
    const std::vector<TransformField> mixed{schema_field("id", "integer"), schema_field("b", "integer"),
                                            schema_field("a", "string")};
    const std::vector<TransformField> doubles{schema_field("id", "integer"), schema_field("x", "double")};
    std::vector<Case> cases{
        {"{\"id\":1,\"b\":1,\"a\":\"x\"}", mixed, "{\"a\":\"x\",\"b\":1,\"id\":1}\n"},
        {"{ \"a\" : \"\\u00e9\\/\\u0001\" , \"b\":2, \"id\":2}\r\n", mixed,
         "{\"a\":\"\xc3\xa9/\\u0001\",\"b\":2,\"id\":2}\n"},
        {"{\"id\":1,\"x\":2.50}\n{\"id\":2,\"x\":-0.0}\n{\"id\":3,\"x\":100}\n{\"id\":4,\"x\":1e300}\n"
         "{\"id\":5,\"x\":0.00001}\n{\"id\":6,\"x\":15e-8}\n",
         doubles,
         "{\"id\":1,\"x\":2.5}\n{\"id\":2,\"x\":0}\n{\"id\":3,\"x\":100.0}\n{\"id\":4,\"x\":1e+300}\n"
         "{\"id\":5,\"x\":0.00001}\n{\"id\":6,\"x\":1.5e-7}\n"},
        // Names compare after unescaping; a row's first value may be null.
        {"{\"\\u0069d\":\"a\",\"b\":null}\n",
         {schema_field("b", "integer", true), schema_field("id", "string")},
         "{\"b\":null,\"id\":\"a\"}\n"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, since a canonical file left by the previous case would make
        // creation fail.
        TempDir d;
        auto written = verify_candidate(d, c.candidate, c.schema, {}, CandidateMode::write_canonical);
        ASSERT_TRUE(written.ok()) << c.candidate << ": " << written.error().render();
        EXPECT_EQ(read_file(d / "canonical.jsonl"), c.canonical);
        // The count is of canonical bytes, not of candidate bytes: the first case has no line feed
        // in the candidate but gains one here.
        EXPECT_EQ(written->bytes, c.canonical.size());
        EXPECT_EQ(written->output_content_id, core::blake3_content_id(core::kPreparedJsonlV1, c.canonical));
        struct stat st{};
        ::stat((d / "canonical.jsonl").c_str(), &st);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Verifying in place gives the same numbers and writes nothing.
        auto in_place = verify_candidate(d, c.candidate, c.schema);
        ASSERT_TRUE(in_place.ok());
        // The candidate is not in canonical form, yet the IDs agree, so in-place verification also
        // hashes the canonical form and not the bytes it finds on disk.
        EXPECT_EQ(in_place->output_content_id, written->output_content_id);
        EXPECT_EQ(read_file(d / "candidate.jsonl"), c.candidate);
    }
}

TEST(OutputVerification, RefusalsCarryTheirKind) {
    const std::vector<TransformField> typed{schema_field("id", "integer"), schema_field("v", "integer"),
                                            schema_field("u", "unsigned_integer"), schema_field("d", "double"),
                                            schema_field("n", "string", true)};
    // Builds one row for the typed schema. The defaults fit their columns, with null allowed only
    // for n, so a case changes just the value it wants refused.
    auto row = [](std::string_view v, std::string_view u = "1", std::string_view d = "1.0", std::string_view n = "null",
                  std::string_view id = "1") {
        return "{\"id\":" + std::string(id) + ",\"v\":" + std::string(v) + ",\"u\":" + std::string(u) +
               ",\"d\":" + std::string(d) + ",\"n\":" + std::string(n) + "}\n";
    };
    struct Case {
        std::string candidate;
        std::vector<TransformField> schema;
        Kind kind;
        std::string message;
    };
    std::vector<Case> cases{
        {"", {}, Kind::Schema, "transform output schema is empty"},
        {"",
         {schema_field("id", "integer"), schema_field("id", "string")},
         Kind::Schema,
         "transform output field names must be safe and unique"},
        {"",
         {schema_field("id", "integer"), schema_field("a\tb", "string")},
         Kind::Schema,
         "transform output field names must be safe and unique"},
        {"",
         {schema_field("id", "integer"), schema_field("t", "date")},
         Kind::UnsupportedType,
         "transform output field \"t\" has unsupported type \"date\""},
        {"",
         {schema_field("other", "integer")},
         Kind::IdIntegrity,
         "transform output schema is missing the configured ID field"},
        {row("1") + "\n", typed, Kind::MalformedRow, "transform output contains a blank row"},
        {row("1") + "\r\n", typed, Kind::MalformedRow, "transform output contains a blank row"},
        {row("1.0"), typed, Kind::MalformedRow, "transform output field \"v\" does not match its declared type"},
        {row("1e2"), typed, Kind::MalformedRow, "transform output field \"v\" does not match its declared type"},
        {row("1", "-1"), typed, Kind::MalformedRow, "transform output field \"u\" does not match its declared type"},
        {row("1", "1", "1e400"), typed, Kind::NonFinite, "transform output field \"d\" is not a finite double"},
        {row("1", "1", "\"1\""), typed, Kind::MalformedRow, "transform output field \"d\" is not numeric"},
        {row("null"), typed, Kind::MalformedRow, "transform output field \"v\" is unexpectedly null"},
        {row("[1]"), typed, Kind::MalformedRow, "transform output field \"v\" does not match its declared type"},
        {"{\"id\":7}\n{\"id\":7.0}\n",
         {schema_field("id", "double")},
         Kind::IdIntegrity,
         "transform output contains a duplicate normalized ID"},
        {"{\"id\":\"\"}\n", kIdOnly, Kind::IdIntegrity, "transform output ID must be a nonempty string or number"},
        {"{\"id\":\"  \"}\n", kIdOnly, Kind::IdIntegrity, "transform output ID must be a nonempty string or number"},
        {"{\"id\":true}\n", kIdOnly, Kind::IdIntegrity, "transform output ID must be a nonempty string or number"},
        {"{\"x\":\"a\"}\n", kIdOnly, Kind::IdIntegrity, "transform output row is missing its ID field"},
        {"{\"id\":\"a\",\"x\":1}\n", kIdOnly, Kind::MalformedRow,
         "transform output row does not match the observed schema"},
        {"{\"id\":\"a\",\"id\":\"b\"}\n", kIdOnly, Kind::MalformedRow, "transform output row is not strict JSON"},
        {"{\"id\":\"a\",\"\\u0069d\":\"b\"}\n", kIdOnly, Kind::MalformedRow, "transform output row is not strict JSON"},
        {"{\"id\":\"a\"}\n{\"id\":\"a\"}\n", kIdOnly, Kind::IdIntegrity,
         "transform output contains a duplicate normalized ID"},
        {"{\"id\":\"a\"} x\n", kIdOnly, Kind::MalformedRow, "transform output row is not strict JSON"},
        {"[1]\n", kIdOnly, Kind::MalformedRow, "transform output row must be a JSON object"},
        {"{\"id\":\"\xff\"}\n", kIdOnly, Kind::MalformedRow, "transform output is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Canonical mode is used so that the check below can show that a refusal leaves no partial
        // output behind.
        auto out = verify_candidate(dir, c.candidate, c.schema, {}, CandidateMode::write_canonical);
        ASSERT_FALSE(out.ok()) << c.candidate;
        auto* e = out.error().find<TransformOutputError>();
        // The lookup gives null for another error type, so this must stop the test before the kind
        // is read.
        ASSERT_NE(e, nullptr) << out.error().render();
        EXPECT_EQ(e->kind, c.kind) << c.message;
        EXPECT_EQ(out.error().render(), c.message);
        EXPECT_FALSE(std::filesystem::exists(dir / "canonical.jsonl")) << c.message;
    }
    TempDir dir;
    auto both = verify_candidate(dir, "{\"id\":\"7\"}\n{\"id\":\"8\"}", kIdOnly);
    ASSERT_TRUE(both.ok());  // a last row without a line feed is a row
    EXPECT_EQ(both->rows, 2u);
}

TEST(OutputVerification, LimitsCarryLimitBlocks) {
    struct Case {
        std::string candidate;
        TransformLimits limits;
        std::string message;
        // The expected block holds the limit's name, the count seen, whether that count is only a
        // lower bound, the limit and the unit.
        core::TransformLimitDetails details;
    };
    TransformLimits one_row;
    one_row.output_rows = 1;
    // Applies to the candidate's own size. The 21 spaces are no valid row either, but the size is
    // what gets reported.
    TransformLimits small;
    small.output_bytes = 20;
    // The candidate is exactly 10 bytes and passes as a file; its canonical form adds a line feed
    // and reaches 11, so the second size check refuses it.
    TransformLimits canonical_small;
    canonical_small.output_bytes = 10;
    // The flag is true where counting stops early: the row limit reports 2 as "at least 2", and an
    // overlong line is not measured to its end. File and canonical sizes are exact, so the flag is
    // false there.
    std::vector<Case> cases{
        {"{\"id\":\"a\"}\n{\"id\":\"b\"}\n",
         one_row,
         "transform output contains at least 2 rows > limit 1 row",
         {"output_rows", 2, true, 1, "rows"}},
        {std::string(21, ' '),
         small,
         "transform candidate is 21 bytes > limit 20 bytes",
         {"output_bytes", 21, false, 20, "bytes"}},
        {"{\"id\":\"a\"}",
         canonical_small,
         "canonical transform output is 11 bytes > limit 10 bytes",
         {"output_bytes", 11, false, 10, "bytes"}},
        {std::string(kOutputRowByteLimit + 1, 'x'),
         {},
         "transform output row exceeds the line byte limit",
         {"output_row_bytes", kOutputRowByteLimit + 1, true, kOutputRowByteLimit, "bytes"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // This runs in place, so the limit on canonical size holds even when no canonical file is
        // written.
        auto out = verify_candidate(dir, c.candidate, kIdOnly, c.limits);
        ASSERT_FALSE(out.ok()) << c.message;
        auto* e = out.error().find<TransformOutputError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, Kind::OutputLimit);
        EXPECT_EQ(out.error().render(), c.message);
        EXPECT_EQ(e->limit_details, c.details);
    }
    // With no rows at all, the width of the schema alone is enough for a refusal.
    TransformLimits fields;
    fields.output_fields = 1;
    TempDir dir;
    auto wide = verify_candidate(dir, "", {schema_field("id", "string"), schema_field("x", "string")}, fields);
    EXPECT_EQ(wide.error().render(), "transform output schema has 2 fields > limit 1 fields");
}

// A row holds at most kOutputRowByteLimit bytes before its line feed, a
// carriage return counted; a refusal counts at most two bytes past that.
TEST(OutputVerification, RowByteLimitCountsTheCarriageReturn) {
    const std::uint64_t limit = kOutputRowByteLimit;
    // The text around the value takes 9 bytes, 7 before it and 2 after, so the row is exactly the
    // requested length. The argument must be at least 9, or the unsigned subtraction wraps.
    const auto row = [](std::uint64_t bytes) { return "{\"id\":\"" + std::string(bytes - 9, 'x') + "\"}"; };
    struct Case {
        std::string candidate;
        // The count includes the line feed when there is one, and stops at limit + 2. A full row
        // with CRLF is limit + 1 bytes plus the line feed, so limit + 2; the same row ending in a
        // bare carriage return at end of file gives limit + 1. Rows 9 MiB and 30 MiB too long
        // still report limit + 2, so the figure does not depend on how far the row runs on.
        std::uint64_t refused_at;  // 0: accepted
    } cases[] = {
        {row(limit) + "\n", 0},
        {row(limit), 0},
        {row(limit - 1) + "\r\n", 0},
        {"{\"id\":\"a\"}\n" + row(limit) + "\r\n", limit + 2},
        {row(limit) + "\r", limit + 1},
        {row(limit + 1) + "\n", limit + 2},
        {row(limit + 1), limit + 1},
        {row(limit + (9 << 20)) + "\n", limit + 2},
        {row(limit + (30 << 20)), limit + 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto out = verify_candidate(dir, c.candidate, kIdOnly);
        if (c.refused_at == 0) {
            ASSERT_TRUE(out.ok()) << out.error().render();
            EXPECT_EQ(out->rows, 1u);
            continue;
        }
        ASSERT_FALSE(out.ok()) << c.refused_at;
        auto* e = out.error().find<TransformOutputError>();
        ASSERT_NE(e, nullptr) << out.error().render();
        EXPECT_EQ(out.error().render(), "transform output row exceeds the line byte limit");
        // The lower-bound flag is expected even where the count happens to be the full length, as
        // with a row of limit + 1 bytes at end of file.
        EXPECT_EQ(e->limit_details,
                  (core::TransformLimitDetails{"output_row_bytes", c.refused_at, true, limit, "bytes"}));
    }
}

TEST(OutputVerification, FilesMustBeRegularAndNew) {
    TempDir dir;
    write_file(dir / "real.jsonl", "{\"id\":\"a\"}\n");
    // The target is a regular file with a valid row, so only the link itself can be the reason for
    // the refusal.
    std::filesystem::create_symlink(dir / "real.jsonl", dir / "link.jsonl");
    auto linked = verify_transform_candidate_mode(dir / "link.jsonl", dir / "link.jsonl", "id", kIdOnly, {},
                                                  CandidateMode::verify_in_place);
    EXPECT_EQ(linked.error().render(), "transform candidate must be a regular file");

    // The canonical file must be created new. An existing one is neither truncated nor removed, as
    // its unchanged content shows.
    write_file(dir / "canonical.jsonl", "keep");
    auto taken = verify_transform_candidate_mode(dir / "real.jsonl", dir / "canonical.jsonl", "id", kIdOnly, {},
                                                 CandidateMode::write_canonical);
    ASSERT_FALSE(taken.ok());
    // Only the start of the message is fixed here; the rest may vary with the cause.
    EXPECT_TRUE(taken.error().render().starts_with("cannot create canonical transform candidate: "));
    EXPECT_EQ(read_file(dir / "canonical.jsonl"), "keep");
}

TEST(OutputVerification, PublishNeverReplacesAndProvesTheFile) {
    TempDir dir;
    write_file(dir / "candidate.jsonl", "{\"id\":\"a\"}\n");
    auto verified = verify_transform_candidate_mode(dir / "candidate.jsonl", dir / "canonical.jsonl", "id", kIdOnly, {},
                                                    CandidateMode::write_canonical);
    ASSERT_TRUE(verified.ok());
    write_file(dir / "taken.jsonl", "other");
    // A taken destination refuses the publication and keeps its content. The canonical file also
    // stays, which lets the same result be published under another name below.
    auto refused = verified->publish_new(dir / "taken.jsonl");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().render().starts_with("cannot atomically publish transform output: "));
    EXPECT_EQ(read_file(dir / "taken.jsonl"), "other");
    EXPECT_TRUE(std::filesystem::exists(dir / "canonical.jsonl"));

    ASSERT_TRUE(verified->publish_new(dir / "out.jsonl").ok());
    EXPECT_EQ(read_file(dir / "out.jsonl"), "{\"id\":\"a\"}\n");
    // Publishing moves the canonical file: after success its old name is gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "canonical.jsonl"));

    // An in-place result made no file of its own, so it has nothing to publish and says that it is
    // read-only.
    auto in_place = verify_transform_candidate_mode(dir / "out.jsonl", dir / "out.jsonl", "id", kIdOnly, {},
                                                    CandidateMode::verify_in_place);
    ASSERT_TRUE(in_place.ok());
    EXPECT_EQ(in_place->publish_new(dir / "again.jsonl").error().render(), "verified transform output is read-only");

    // A canonical file swapped after verification is not published.
    write_file(dir / "c2.jsonl", "{\"id\":\"b\"}\n");
    auto second = verify_transform_candidate_mode(dir / "c2.jsonl", dir / "canon2.jsonl", "id", kIdOnly, {},
                                                  CandidateMode::write_canonical);
    ASSERT_TRUE(second.ok());
    // Removing and writing again puts a different file with valid content at the same path.
    // Publication must notice that it is not the file that was verified, and must not create the
    // destination.
    std::filesystem::remove(dir / "canon2.jsonl");
    write_file(dir / "canon2.jsonl", "{\"id\":\"evil\"}\n");
    auto swapped = second->publish_new(dir / "out2.jsonl");
    ASSERT_FALSE(swapped.ok());
    EXPECT_TRUE(swapped.error().render().starts_with("canonical transform output changed after verification"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out2.jsonl"));
}

TEST(OutputVerification, SameResultAtEveryWorkerCount) {
    const std::vector<TransformField> schema{schema_field("id", "integer"), schema_field("x", "double")};
    std::string clean, canonical;
    // The two texts are built side by side. Row 8 is {"x":1.50,"id":8} in the candidate and
    // {"id":8,"x":1.5} in canonical form, so both key order and number text have to be rewritten.
    for (int i = 0; i < 20000; ++i) {
        clean += "{\"x\":" + std::to_string(i % 7) + ".50,\"id\":" + std::to_string(i) + "}\n";
        canonical += "{\"id\":" + std::to_string(i) + ",\"x\":" + std::to_string(i % 7) + ".5}\n";
    }
    // Takes the position just after the first line feed at or beyond the middle, so the split
    // falls between rows and a faulty row can be inserted whole.
    const std::size_t cut = clean.find('\n', clean.size() / 2) + 1;
    const std::string middle = clean.substr(0, cut);
    const std::string rest = clean.substr(cut);
    // An empty refusal means acceptance. The inserted rows use ID -1, which no other row has, so
    // their value of x is the only fault. In the third candidate a repeated ID 3 also stands at
    // the very end, and the earlier type fault must win however the work is divided.
    const std::vector<std::pair<std::string, std::string>> candidates{
        {clean, ""},
        // A duplicate far from its first.
        {clean + "{\"id\":17,\"x\":1}\n", "transform output contains a duplicate normalized ID"},
        // The first fault in file order is the one reported.
        {middle + "{\"id\":-1,\"x\":\"1\"}\n" + rest + "{\"id\":3,\"x\":1}\n",
         "transform output field \"x\" is not numeric"},
        {middle + "\n" + rest, "transform output contains a blank row"},
        {middle + "{\"id\":-1,\"x\":1e400}\n" + rest, "transform output field \"x\" is not a finite double"},
    };
    for (const auto& [candidate, refusal] : candidates) {
        std::optional<std::string> first_bytes, first_message;
        // One worker goes first and sets the reference that the runs with 2 and 8 workers must
        // match.
        for (std::size_t workers : {1u, 2u, 8u}) {
            TempDir dir;
            write_file(dir / "candidate.jsonl", candidate);
            auto out = verify_transform_candidate_mode(dir / "candidate.jsonl", dir / "canonical.jsonl", "id", schema,
                                                       {}, CandidateMode::write_canonical, workers);
            // Holds the content ID on success and the refusal otherwise, so a run that succeeds
            // where another fails also shows up as a difference.
            const std::string message = out.ok() ? out->output_content_id : out.error().render();
            const std::string bytes = out.ok() ? read_file(dir / "canonical.jsonl") : "";
            EXPECT_EQ(out.ok() ? "" : message, refusal) << workers << " workers";
            if (out.ok()) {
                EXPECT_EQ(bytes, canonical) << workers << " workers";
            }
            if (!out.ok()) {
                EXPECT_FALSE(std::filesystem::exists(dir / "canonical.jsonl"));
            }
            if (!first_message) {
                first_message = message;
                first_bytes = bytes;
                continue;
            }
            EXPECT_EQ(message, *first_message) << workers << " workers";
            EXPECT_EQ(bytes, *first_bytes) << workers << " workers";
        }
    }
}

namespace {

// Appends the text in pieces, as a provider writes its candidate.
void write_in_pieces(const std::filesystem::path& path, const std::string& text, std::size_t pieces) {
    // The added 1 keeps the step above zero and the number of appends within pieces: 100 bytes in
    // 40 pieces gives a step of 3 and 34 appends. Pieces ignore row ends, so a reader can find
    // half a row at the end of the file. The number of pieces must not be zero.
    const std::size_t step = text.size() / pieces + 1;
    for (std::size_t at = 0; at < text.size(); at += step) {
        // The temporary stream closes at the end of the statement, so the piece has reached the
        // file before the pause starts.
        std::ofstream(path, std::ios::binary | std::ios::app) << text.substr(at, step);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// Followed while it is written, a candidate verifies as it would afterwards,
// or the verification is left to verify_transform_candidate_mode.
TEST(OutputVerification, AFollowedCandidateVerifiesAsItWouldAfterwards) {
    const std::vector<TransformField> schema{schema_field("id", "integer"), schema_field("x", "double", true)};
    std::string clean;
    // Every fifth row has a null x, so the rows fit only a schema where x is nullable.
    for (int i = 0; i < 120000; ++i)
        clean += "{\"x\":" + (i % 5 ? std::to_string(i % 7) + ".50" : "null") + ",\"id\":" + std::to_string(i) + "}\n";
    // The first match is in row 2, which becomes 3.50. The row stays valid and the file keeps its
    // length, so neither a size check nor the row checks would reveal the change.
    std::string changed = clean;
    changed[changed.find("2.50")] = '3';  // the same size, another value
    const std::vector<TransformField> other{schema_field("id", "integer"), schema_field("x", "double", false)};
    // The name labels a failure, written is appended while the follower runs, and declared is the
    // schema passed to take, which may differ from the one being followed.
    struct Case {
        std::string name;
        std::string written;
        std::vector<TransformField> declared;
        std::string left;  // what the candidate holds when the provider ends
        bool taken;
    };
    // Where taken is false the follower gives no result instead of an error. That covers even a
    // duplicate ID 7, which is left to the full verification to refuse.
    const std::vector<Case> cases{
        {"clean", clean, schema, clean, true},
        {"another declared schema", clean, other, clean, false},
        {"rewritten after it was read", clean, schema, changed, false},
        {"a row for the exact checks", clean + "{\"id\":7,\"x\":1}\n", schema, clean + "{\"id\":7,\"x\":1}\n", false},
        {"never written", "", schema, "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto candidate = dir / "provider-candidate.jsonl";
        // Starts before the candidate exists, so the follower has to cope with a missing file; in
        // the last case the file never appears.
        FollowedVerification followed(candidate, dir.path(), "id", schema, TransformLimits{}, 1000);
        if (!c.written.empty()) {
            write_file(candidate, "");
            write_in_pieces(candidate, c.written, 40);
        }
        // Rewrites the file after the last append and before take, when the follower may already
        // have read the old rows.
        if (c.left != c.written) write_file(candidate, c.left);
        auto taken = followed.take(c.declared, dir / "canonical.jsonl");
        EXPECT_EQ(taken.has_value(), c.taken) << c.name;
        if (!taken) {
            EXPECT_FALSE(std::filesystem::exists(dir / "canonical.jsonl")) << c.name;
            continue;
        }
        // Verifies the same candidate from the start into a second file, as the reference for the
        // followed result.
        auto afterwards = verify_transform_candidate_mode(candidate, dir / "afterwards.jsonl", "id", c.declared, {},
                                                          CandidateMode::write_canonical);
        ASSERT_TRUE(afterwards.ok()) << afterwards.error().render();
        EXPECT_EQ(read_file(dir / "canonical.jsonl"), read_file(dir / "afterwards.jsonl"));
        EXPECT_EQ(taken->output_content_id, afterwards->output_content_id);
        EXPECT_EQ(std::tie(taken->rows, taken->bytes, taken->unique_ids),
                  std::tie(afterwards->rows, afterwards->bytes, afterwards->unique_ids));
        EXPECT_EQ(taken->schema, c.declared);
        EXPECT_EQ(taken->path, dir / "canonical.jsonl");
        EXPECT_EQ(fs::lstat(dir / "canonical.jsonl")->st_mode & 0777, 0600u);
        // A followed result must publish like an ordinary one. The comparisons above come first
        // because publishing removes canonical.jsonl.
        ASSERT_TRUE(taken->publish_new(dir / "out.jsonl").ok());
        EXPECT_EQ(read_file(dir / "out.jsonl"), read_file(dir / "afterwards.jsonl"));
    }
}

TEST(OutputVerification, AFollowedVerificationDroppedMidwayLeavesNothing) {
    TempDir dir;
    const auto candidate = dir / "provider-candidate.jsonl";
    std::string rows;
    for (int i = 0; i < 100000; ++i) rows += "{\"id\":" + std::to_string(i) + "}\n";
    write_file(candidate, rows);
    const auto begin = std::chrono::steady_clock::now();
    {
        // The block ends without a call to take, so the destructor has to stop the work in
        // progress.
        FollowedVerification followed(candidate, dir.path(), "id", {schema_field("id", "integer")}, TransformLimits{},
                                      10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The time covers construction, the 50 ms pause and destruction, so a destructor that hangs or
    // waits too long fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The follower was given this directory, so a working file it left there would be listed
    // beside the candidate.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"provider-candidate.jsonl"});
}

}  // namespace vostrel_core::transform
