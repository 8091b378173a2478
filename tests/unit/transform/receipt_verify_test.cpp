/*
 * Checks that a receipt on disk is accepted only for the output it was made for. Published writes
 * an output and a matching receipt into a temp directory. The tests then call the verifier with a
 * receipt path, the output path the receipt should bind, the file whose content is read, and the
 * ID field, and vary these to see which check answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/identity.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"
#include "transform/receipt_verify.hpp"
#include "transform_fixtures.hpp"

using namespace vostrel_core;
namespace vt = vostrel_core::testing;
namespace stdfs = std::filesystem;

namespace {

// Size and digest below are taken from this text, but the row and ID counts are written by hand
// and must be changed along with it.
const std::string kOutput = "{\"id\":1,\"name\":\"a\"}\n{\"id\":2,\"name\":\"b\"}\n";

// A published output and the receipt that binds it, built by hand.
struct Published {
    vt::TempDir dir;
    stdfs::path output;
    stdfs::path receipt;

    Published() {
        // The path is made canonical because the temp directory may be reached through a link, and
        // the tests compare it with resolved paths.
        output = stdfs::canonical(dir.path()) / "out.jsonl";
        receipt = stdfs::path(output.native() + ".vostrel.transform.json");
        // Both counts are 2: two lines, with the distinct ids 1 and 2.
        transform::TransformExpectedOutput expected{{{"id", "integer", false}, {"name", "string", false}},
                                                    2,
                                                    kOutput.size(),
                                                    2,
                                                    core::blake3_content_id(core::kPreparedJsonlV1, kOutput)};
        // Plan and receipt are made before the output is written; they take its description from
        // expected.
        auto plan = transform::TransformPlan::create({vt::sample_source("events")}, "SELECT 1", {}, "id",
                                                     output.native(), vt::sample_provider(), {}, expected);
        auto made = transform::TransformReceipt::create(*plan, vt::evidence_of(*plan));
        vt::write_file(output, kOutput);
        vt::write_file(receipt, made->to_json());
    }
};

// Turns the result into one string so that a check can compare success and failure alike.
std::string verify_receipt(const stdfs::path& receipt, const stdfs::path& output, const stdfs::path& file,
                           const std::string& id = "id") {
    auto r = transform::verify_transform_receipt_snapshot(receipt, output, file, id);
    return r.ok() ? "ok" : r.error().render();
}

}  // namespace

TEST(TransformReceiptVerification, BindsPathIdFieldAndCanonicalContent) {
    Published p;
    auto verified = transform::verify_transform_receipt_snapshot(p.receipt, p.output, p.output, "id");
    ASSERT_TRUE(verified.ok()) << verified.error().render();
    EXPECT_EQ(verified->receipt_path, p.receipt);
    EXPECT_EQ(verified->for_lineage().receipt.receipt_id, verified->receipt.receipt_id);

    // Through links and other spellings of the same files.
    stdfs::create_symlink(p.receipt, p.dir / "link.json");
    // The directory has to exist, or the spelling sub/.. could not be resolved on disk.
    stdfs::create_directory(p.dir / "sub");
    EXPECT_EQ(
        transform::verify_transform_receipt_snapshot(p.dir / "link.json", p.dir / "sub/../out.jsonl", p.output, "id")
            ->receipt_path,
        p.receipt);

    // Only the canonical form counts: other spacing verifies, a private copy too.
    vt::write_file(p.dir / "copy.jsonl", "{\"name\": \"a\", \"id\": 1}\n{\"id\":2,\"name\":\"b\"}");
    // The copy differs in key order, spacing and the final newline, so its raw bytes do not match
    // the receipt's digest.
    EXPECT_EQ(verify_receipt(p.receipt, p.output, p.dir / "copy.jsonl"), "ok");

    const std::string unbound = "transform receipt does not bind this output path and ID field";
    // Same content as the bound output, but another path: matching content does not make up for
    // that.
    EXPECT_EQ(verify_receipt(p.receipt, p.dir / "copy.jsonl", p.dir / "copy.jsonl"), unbound);
    // The field name is compared with its case. The next call uses a field that exists in the
    // schema but is not the bound one.
    EXPECT_EQ(verify_receipt(p.receipt, p.output, p.output, "ID"), unbound);
    auto drifted = transform::verify_transform_receipt_snapshot(p.receipt, p.output, p.output, "name");
    EXPECT_TRUE(drifted.error().is<transform::TransformDriftError>());

    // Only one letter differs, so row count, ids and file size all still agree and the content has
    // to reveal it.
    vt::write_file(p.dir / "changed.jsonl", "{\"id\":1,\"name\":\"a\"}\n{\"id\":2,\"name\":\"c\"}\n");
    EXPECT_EQ(verify_receipt(p.receipt, p.output, p.dir / "changed.jsonl"),
              "published transform output no longer matches its receipt");
    // This content does not match the receipt either, but the repeated id is what gets reported.
    vt::write_file(p.dir / "repeated.jsonl", "{\"id\":1,\"name\":\"a\"}\n{\"id\":1,\"name\":\"b\"}\n");
    EXPECT_EQ(verify_receipt(p.receipt, p.output, p.dir / "repeated.jsonl"),
              "transform output contains a duplicate normalized ID");
}

TEST(TransformReceiptVerification, ResolutionFailuresInOrder) {
    Published p;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this text.
    EXPECT_EQ(verify_receipt(p.dir / "missing.json", p.output, p.output).rfind("cannot resolve transform receipt: ", 0),
              0u);
    EXPECT_EQ(verify_receipt(p.receipt, p.dir / "missing.jsonl", p.output)
                  .rfind("cannot resolve transform receipt output: ", 0),
              0u);
    // The copy lets the given output path resolve once the original is gone, so the failure moves
    // on to the path stored in the receipt.
    stdfs::copy_file(p.output, p.dir / "kept.jsonl");
    stdfs::remove(p.output);
    EXPECT_EQ(verify_receipt(p.receipt, p.dir / "kept.jsonl", p.dir / "kept.jsonl")
                  .rfind("cannot resolve output bound by transform receipt: ", 0),
              0u);
    // The bound output is still missing, yet the size is reported: the receipt is read before the
    // path in it is resolved.
    vt::write_file(p.receipt, std::string(1048577, ' '));
    EXPECT_EQ(verify_receipt(p.receipt, p.dir / "kept.jsonl", p.dir / "kept.jsonl"),
              "transform receipt exceeds 1048576 bytes");
}
