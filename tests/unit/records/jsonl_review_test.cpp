/*
 * Builds record states from small JSONL files and checks the review document made from a base and
 * a candidate state. Inputs go through the States helper, then through jsonl_review_payload, which
 * returns the document's bytes; create_jsonl_review writes the same bytes to a file and describes
 * the result. One test compares the whole document literally, and the others parse it back and
 * look at findings, status and metadata. Structural faults in the candidate, plain record changes
 * and differences in bytes alone must each lead to their own kind of finding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "records/jsonl_review.hpp"
#include "records/number.hpp"
#include "review/report.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

namespace {

// Owns the directory that its states are built from, so it has to live as long as a test still
// uses those files.
struct States {
    TempDir dir;
    // Uses "id" as the id field, which the report later repeats in its metadata. Each state in a
    // test needs its own file name, or it would replace the file behind an earlier one.
    JsonlRecordStateBundle state(const std::string& name, const std::string& bytes) {
        write_file(dir / name, bytes);
        auto built = build_jsonl_record_state(dir / name, "id");
        EXPECT_TRUE(built.ok()) << built.error().render();
        return built->bundle();
    }
};

// Gives the text under which a numeric id appears in a report's sample_ids. It hashes a JSON
// number, so it does not serve for string ids.
std::string rid(int id) { return record_id_text(*jsonl_record_id_digest(json::Value(id))); }

// Replaces every {key} in text by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    // The closing brace is part of the search, so "base" does not match inside {base_content}, and
    // the document's own braces are left alone. Each search starts again from the beginning, so a
    // value must not contain its own placeholder or the loop would never end. For rid3 the
    // replaced piece is 6 characters, the key and two braces.
    for (const auto& [key, value] : values)
        for (std::size_t at; (at = text.find("{" + key + "}")) != std::string::npos;)
            text.replace(at, key.size() + 2, value);
    return text;
}

// Caller-supplied metadata; the report lists these pairs among its built-in entries.
const review::MetadataPairs kPairs = {{"change_id", "chg_1"}, {"changeset_id", "changeset_1"}};

// The mode is what the report shows as quality_gate_mode. The only rule asks that "v" be a string.
JsonlQualityPolicy changed_only_policy() {
    return JsonlQualityPolicy::from_json(
               R"({"namespace":"vostrel","schema_version":1,"adapter":"jsonl","mode":"changed_only",)"
               R"("fields":{"v":{"types":["string"]}}})")
        .value();
}

// The codes of a report's findings, in order.
std::vector<std::string> codes(const std::string& bytes) {
    // Parsing the payload back also shows that the written document is one the report reader
    // accepts.
    const review::ReviewReport report = review::ReviewReport::from_json(bytes).value();
    std::vector<std::string> out;
    for (const auto& f : report.findings) out.push_back(f.code);
    return out;
}

}  // namespace

TEST(JsonlReview, WritesTheSameDocumentForTheSameInputs) {
    States s;
    const auto base = s.state("base.jsonl",
                              "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"b\"}\n"
                              "{\"id\":3,\"v\":\"c\"}\n{\"id\":4,\"v\":\"d\"}\n");
    // 1 and 2 swap lines, 3 changes, 4 goes, 5 comes.
    const auto candidate = s.state("candidate.jsonl",
                                   "{\"id\":2,\"v\":\"b\"}\n{\"id\":1,\"v\":\"a\"}\n"
                                   "{\"id\":3,\"v\":\"C\"}\n{\"id\":5,\"v\":\"e\"}\n");
    const JsonlQualityPolicy policy = changed_only_policy();
    // Written by hand and not computed from the states: its findings name the fields "a" and "b",
    // which neither the records nor the policy have. The payload is thus seen to report the
    // evaluation as given.
    JsonlQualityEvaluation evaluation{policy.policy_id, "changed_only", {}, 4, 3, 2};
    // The 2 and 1 come out as total_violations and gated_violations. The closing flag becomes
    // samples_truncated, and the two findings differ in it so that both values are seen.
    evaluation.findings = {{"JSONL_POLICY_TYPE", "type", "a", 2, 1, {rid(3)}, false},
                           {"JSONL_POLICY_TYPE", "type", "b", 1, 1, {rid(5)}, true}};

    auto bytes = jsonl_review_payload(base, candidate, &policy, &evaluation, kPairs);
    ASSERT_TRUE(bytes.ok()) << bytes.error().render();
    // Sample ids are listed in the order of their digest text, which need not follow the numbers 1
    // and 2, so the expected pair is sorted the same way.
    std::string moved[] = {rid(1), rid(2)};
    std::sort(std::begin(moved), std::end(moved));
    const std::string expected = fill(R"({
  "baseline": "recordstate:{base}",
  "candidate": "recordstate:{candidate}",
  "complete": true,
  "distributions": [],
  "findings": [
    {
      "code": "JSONL_POLICY_TYPE",
      "evidence": {
        "field": "a",
        "gated_violations": 1,
        "rule": "type",
        "samples_truncated": false,
        "total_violations": 2
      },
      "message": "record values violate the pinned JSONL quality policy",
      "sample_ids": [
        "{rid3}"
      ],
      "severity": "error"
    },
    {
      "code": "JSONL_POLICY_TYPE",
      "evidence": {
        "field": "b",
        "gated_violations": 1,
        "rule": "type",
        "samples_truncated": true,
        "total_violations": 1
      },
      "message": "record values violate the pinned JSONL quality policy",
      "sample_ids": [
        "{rid5}"
      ],
      "severity": "error"
    },
    {
      "code": "RECORD_ADDED",
      "evidence": {
        "count": 1
      },
      "message": "records were added",
      "sample_ids": [
        "{rid5}"
      ],
      "severity": "info"
    },
    {
      "code": "RECORD_MODIFIED",
      "evidence": {
        "count": 1
      },
      "message": "record content changed",
      "sample_ids": [
        "{rid3}"
      ],
      "severity": "info"
    },
    {
      "code": "RECORD_MOVED",
      "evidence": {
        "count": 2
      },
      "message": "records moved to different physical lines",
      "sample_ids": [
        "{moved0}",
        "{moved1}"
      ],
      "severity": "info"
    },
    {
      "code": "RECORD_REMOVED",
      "evidence": {
        "count": 1
      },
      "message": "records were removed",
      "sample_ids": [
        "{rid4}"
      ],
      "severity": "info"
    }
  ],
  "matches": [],
  "metadata": {
    "base_state_id": "{base}",
    "baseline_dataset_content_id": "{base_content}",
    "candidate_dataset_content_id": "{candidate_content}",
    "candidate_state_id": "{candidate}",
    "change_id": "chg_1",
    "changeset_id": "changeset_1",
    "coverage": "records_all_v1",
    "id_field": "id",
    "quality_evaluation": "complete",
    "quality_gate_mode": "changed_only",
    "quality_policy_id": "{policy}",
    "review_engine": "vostrel-jsonl-review-v1"
  },
  "namespace": "vostrel",
  "policy": {
    "effective_policy": {
      "JSONL_POLICY_TYPE": "error",
      "RECORD_ADDED": "info",
      "RECORD_MODIFIED": "info",
      "RECORD_MOVED": "info",
      "RECORD_REMOVED": "info"
    },
    "failures": [
      "JSONL_POLICY_TYPE"
    ],
    "status": "fail",
    "warnings": []
  },
  "samples": [],
  "schema_version": 1
})",
                                      {{"base", base.state().record_state_id},
                                       {"candidate", candidate.state().record_state_id},
                                       {"base_content", base.state().dataset_content_id},
                                       {"candidate_content", candidate.state().dataset_content_id},
                                       {"policy", policy.policy_id},
                                       {"rid3", rid(3)},
                                       {"rid4", rid(4)},
                                       {"rid5", rid(5)},
                                       {"moved0", moved[0]},
                                       {"moved1", moved[1]}});
    EXPECT_EQ(*bytes, expected);
    // A second call with the same arguments must give the same bytes, as nothing in the document
    // may depend on the time or the run.
    EXPECT_EQ(jsonl_review_payload(base, candidate, &policy, &evaluation, kPairs).value(), *bytes);

    // The written report is those bytes, named by their identity.
    const stdfs::path output = s.dir / "latest.review.json";
    // The output already exists, so the write has to replace it completely; a leftover of the old
    // text would fail the byte comparison.
    write_file(output, "older report");
    auto artifact = create_jsonl_review(base, candidate, &policy, &evaluation, kPairs, output);
    ASSERT_TRUE(artifact.ok()) << artifact.error().render();
    EXPECT_EQ(read_file(output), *bytes);
    // The id is computed over the exact bytes under the review tag, so any change in formatting
    // changes it too.
    EXPECT_EQ(artifact->content_id, core::blake3_content_id(core::kReviewV1, *bytes));
    EXPECT_EQ(artifact->bytes, bytes->size());
    // Two policy findings and one each for added, modified, moved and removed.
    EXPECT_EQ(artifact->findings, 6u);
    EXPECT_EQ(artifact->status, "fail");
    // The artifact gives the resolved path, which can differ from the one passed in when the
    // temporary directory is reached through a symbolic link.
    EXPECT_EQ(artifact->output, stdfs::canonical(output).string());
}

TEST(JsonlReview, StructuralFindingsReplaceTheRecordComparison) {
    States s;
    const auto clean = s.state("clean.jsonl", "{\"id\":1}\n");
    const auto broken = s.state("broken.jsonl", "{\"id\":1}\n{\"id\":1}\nnot json\n");
    const JsonlQualityPolicy policy = changed_only_policy();

    struct Case {
        std::string name;
        // Points at the states above, which outlive the table.
        const JsonlRecordStateBundle* base;
        const JsonlRecordStateBundle* candidate;
        std::vector<std::string> codes;
        std::string status;
    } cases[] = {
        {"broken candidate", &clean, &broken, {"JSONL_DUPLICATE_ID", "JSONL_INVALID_RECORD"}, "fail"},
        // Nothing is said about the base's own problems, and nothing is compared.
        {"broken base", &broken, &clean, {}, "pass"},
        {"equal states", &clean, &clean, {}, "pass"},
    };
    for (const Case& c : cases) {
        // Without a policy and an evaluation, findings can come only from the structure or from
        // comparing records.
        auto bytes = jsonl_review_payload(*c.base, *c.candidate, nullptr, nullptr, kPairs);
        ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().render();
        EXPECT_EQ(codes(*bytes), c.codes) << c.name;
        auto report = review::ReviewReport::from_json(*bytes).value();
        EXPECT_EQ(review::status_text(report.policy.status), c.status) << c.name;
        // Both structural codes are errors, so a failing report lists two failures.
        EXPECT_EQ(report.policy.failures.size(), c.status == "fail" ? 2u : 0u) << c.name;
        EXPECT_FALSE(report.metadata.contains("quality_policy_id")) << c.name;
        for (const auto& f : report.findings) {
            // Structural findings carry a count but name no records. The passing cases have no
            // findings, so this loop does nothing for them.
            EXPECT_TRUE(f.sample_ids.empty());
            EXPECT_EQ(f.evidence_usize("count"), 1u);
        }
    }

    // A pinned policy whose evaluation was skipped, and a pair that replaces a
    // built-in entry.
    review::MetadataPairs pairs = kPairs;
    // The key equals a built-in one whose value is otherwise records_all_v1; the caller's pair
    // must win.
    pairs.emplace_back("coverage", "custom");
    // A policy with a null evaluation: the report still has to name the policy's mode and state
    // why no evaluation is present.
    auto skipped = jsonl_review_payload(clean, broken, &policy, nullptr, pairs);
    ASSERT_TRUE(skipped.ok());
    auto report = review::ReviewReport::from_json(*skipped).value();
    EXPECT_EQ(report.metadata_string("quality_evaluation"), "skipped_structural_failure");
    EXPECT_EQ(report.metadata_string("quality_gate_mode"), "changed_only");
    EXPECT_EQ(report.metadata_string("coverage"), "custom");
    EXPECT_EQ(report.metadata_string("change_id"), "chg_1");
}

TEST(JsonlReview, BytesOnlyChangeIsInformation) {
    States s;
    const auto base = s.state("base.jsonl", "{\"id\":1,\"n\":1.0}\n");
    const auto candidate = s.state("candidate.jsonl", "{\"n\":1,  \"id\":1}\r\n");
    auto bytes = jsonl_review_payload(base, candidate, nullptr, nullptr, kPairs);
    ASSERT_TRUE(bytes.ok()) << bytes.error().render();
    auto report = review::ReviewReport::from_json(*bytes).value();
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.findings[0].code, "RECORD_BYTES_ONLY_CHANGED");
    EXPECT_EQ(report.findings[0].evidence_usize("count"), 1u);
    // The finding gives only a count and names no record.
    EXPECT_TRUE(report.findings[0].sample_ids.empty());
    // An informational finding leaves the status at pass.
    EXPECT_EQ(report.policy.status, review::ReviewStatus::Pass);
}

}  // namespace vostrel_core::records
