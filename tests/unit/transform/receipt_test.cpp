/*
 * Checks that a transform receipt can only be made from evidence that fits its plan, and that a
 * changed receipt is refused when read back. A plan and its evidence give a receipt, which is
 * written as JSON and read again through from_path or from_json. The refusal tests start from a
 * good receipt and change one thing at a time, so the message shows which check caught it.
 */
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.hpp"
#include "transform/receipt.hpp"
#include "transform_fixtures.hpp"

using namespace vostrel_core;
namespace vt = vostrel_core::testing;
using transform::TransformReceipt;
using vt::evidence_of;
using vt::outcome;
using vt::sample_plan;

TEST(TransformReceipt, CreateIsDeterministicAndCopiesThePlan) {
    const transform::TransformPlan plan = sample_plan();
    // Two receipts from the same plan must get the same id, so nothing like the time of creation
    // may go into it.
    auto a = TransformReceipt::create(plan, evidence_of(plan));
    auto b = TransformReceipt::create(plan, evidence_of(plan));
    ASSERT_TRUE(a.ok()) << a.error().render();
    EXPECT_EQ(a->receipt_id, b->receipt_id);
    EXPECT_EQ(a->receipt_id.substr(0, 8), "xformed_");
    EXPECT_EQ(a->source_aliases, (std::vector<std::string>{"events", "users"}));
    EXPECT_EQ(a->plan_id, plan.plan_id);
    EXPECT_EQ(a->provider, plan.provider);
}

TEST(TransformReceipt, EvidenceMustMatchThePlan) {
    const transform::TransformPlan plan = sample_plan();
    using Edit = void (*)(transform::TransformExecutionEvidence&);
    // One change each: field order, byte count, output path and the nullable flag. The first shows
    // that the same fields in another order do not count as a match.
    const Edit edits[] = {
        [](transform::TransformExecutionEvidence& e) { std::swap(e.schema[0], e.schema[1]); },
        [](transform::TransformExecutionEvidence& e) { e.bytes += 1; },
        [](transform::TransformExecutionEvidence& e) { e.output_path = "/data/out2.jsonl"; },
        [](transform::TransformExecutionEvidence& e) { e.schema[1].nullable = false; },
    };
    for (Edit edit : edits) {
        // Fresh evidence for every edit; otherwise the changes would pile up and later cases would
        // prove nothing of their own.
        transform::TransformExecutionEvidence evidence = evidence_of(plan);
        edit(evidence);
        auto r = TransformReceipt::create(plan, evidence);
        EXPECT_EQ(outcome(r), "transform execution evidence does not match the accepted plan");
        EXPECT_TRUE(vt::is_argument_error(r));
    }
}

TEST(TransformReceipt, FileRefusals) {
    vt::TempDir dir;
    const transform::TransformPlan plan = sample_plan();
    const TransformReceipt receipt = TransformReceipt::create(plan, evidence_of(plan)).value();
    vt::write_file(dir / "r.json", receipt.to_json());
    // Proves first that the unchanged receipt survives the round trip, so the refusals below come
    // from the edits.
    EXPECT_EQ(TransformReceipt::from_path(dir / "r.json").value(), receipt);
    EXPECT_EQ(TransformReceipt::from_json(receipt.to_json()).value(), receipt);

    // Edits whose identity is recomputed, so only the later checks can refuse.
    using Edit = void (*)(TransformReceipt&);
    // An edit, the message it must lead to, and whether the error is of the argument kind. The
    // digest format errors are not.
    struct Case {
        Edit edit;
        std::string message;
        bool argument;
    };
    // The content id is tried with a wrong prefix, with 63 digits instead of 64, and with the
    // right length in capitals. Swapped aliases are refused too, so their order is part of a valid
    // receipt.
    const Case recomputed[] = {
        {[](TransformReceipt& r) { r.unique_ids = r.rows + 1; }, "transform receipt identity is invalid", true},
        {[](TransformReceipt& r) { r.source_aliases.push_back("zeta"); }, "transform receipt identity is invalid",
         true},
        {[](TransformReceipt& r) { r.schema_version = 2; }, "transform receipt identity is invalid", true},
        {[](TransformReceipt& r) { r.namespace_name = "other"; }, "transform receipt identity is invalid", true},
        {[](TransformReceipt& r) { r.output_content_id = "xform_" + std::string(64, 'b'); },
         "output_content_id has an invalid prefix", false},
        {[](TransformReceipt& r) { r.output_content_id = "prepared_" + std::string(63, 'b'); },
         "output_content_id must contain a 64-character lowercase hexadecimal digest", false},
        {[](TransformReceipt& r) { r.output_content_id = "prepared_" + std::string(64, 'B'); },
         "output_content_id must contain a 64-character lowercase hexadecimal digest", false},
        {[](TransformReceipt& r) { r.id_field = "missing"; }, "transform receipt evidence is invalid", true},
        {[](TransformReceipt& r) { std::swap(r.source_aliases[0], r.source_aliases[1]); },
         "transform receipt evidence is invalid", true},
        {[](TransformReceipt& r) { r.provider_id = "provider_" + std::string(64, 'c'); },
         "transform receipt provider is invalid", true},
    };
    for (const Case& c : recomputed) {
        TransformReceipt edited = receipt;
        c.edit(edited);
        // Must follow the edit. With the old id left in place, the mismatch alone could explain a
        // refusal, as it does for the changed row count further down.
        edited.receipt_id = edited.compute_id();
        vt::write_file(dir / "r.json", edited.to_json());
        auto r = TransformReceipt::from_path(dir / "r.json");
        EXPECT_EQ(outcome(r), c.message);
        EXPECT_EQ(vt::is_argument_error(r), c.argument) << c.message;
    }

    // Edits of the file itself.
    const std::string text = receipt.to_json();
    // Edits a copy of the text at the first match. The searched text must occur, since replace
    // throws when find comes back empty-handed.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = text;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The changed row count keeps the old id and fails on it. An unknown key and a repeated key
    // are refused earlier, as an invalid receipt. The last file is one byte over 1048576 and holds
    // only spaces, yet it is reported for its size and not as bad JSON.
    const std::pair<std::string, std::string> files[] = {
        {replace("\"rows\": 3", "\"rows\": 4"), "transform receipt identity is invalid"},
        {replace("\"kind\"", "\"extra\": 1,\n  \"kind\""), "transform receipt is invalid"},
        {replace("\"kind\"", "\"rows\": 3,\n  \"kind\""), "transform receipt is invalid"},
        {std::string(1048577, ' '), "transform receipt exceeds 1048576 bytes"},
    };
    for (const auto& [bytes, message] : files) {
        vt::write_file(dir / "r.json", bytes);
        EXPECT_EQ(outcome(TransformReceipt::from_path(dir / "r.json")), message);
    }
}
