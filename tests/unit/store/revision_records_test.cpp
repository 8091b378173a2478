/*
 * Pins the revision record, the provenance and lineage nested in it, and the provider identity
 * nested in the lineage. The helpers build from the inside out: a provider goes into a receipt,
 * the receipt becomes a lineage, and the lineage goes into a schema-3 revision. Identity tests
 * compare with hashes worked out separately and JSON tests compare exact text, so a change to
 * member order, escaping or optional members shows up as a failure. Validation tests damage a good
 * value and check the first message reported, which fixes the order of the checks as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/revision.hpp"
#include "store/transform_records.hpp"

namespace vostrel_core::store {

using store::TransformProviderIdentity;

namespace {

// Repeats one character to the 64 that a digest needs: h('a') passes as lowercase hexadecimal,
// while h('A') is used where the refusal of uppercase is tested.
std::string h(char c) { return std::string(64, c); }

// Identities computed with the blake3 Python package over payloads written
// out by hand (tag, zero byte, compact JSON).
const std::string kV1Id = "rev_eb9a47c1cccb29e540b02114b5fd82736371ab35002a2766819100dfcf9828f4";
const std::string kV3LineageId = "rev_a419d439c3aba7cd29546d7f41ee3a156b30e296c3b0e6b201ef52a444b0da86";
const std::string kV3NoLineageId = "rev_85517ff6143a5bfef2b4d65808e5f8e5d3386a727c048e98c080a0476d36fe3e";
const std::string kV2Id = "rev_ec7464650bd97a977237bfce9e214975f1d73619afe6c8915ced93adea50299b";

// Member order matters: the writer's output is compared with this text byte for byte, and the same
// text is the input from which provider() is parsed.
const std::string kProviderCompact =
    "{\"protocol\":\"vostrel.transform-provider.v1\",\"protocol_version\":1,\"implementation\":\"vostrel-duckdb-"
    "python\",\"implementation_version\":\"0.9.0\",\"duckdb_version\":\"1.1.3\",\"python_implementation\":"
    "\"CPython\",\"python_version\":\"3.11.2\",\"serializer_version\":1,\"source_loader_policy_version\":2,"
    "\"sql_policy_version\":1,\"provider_id\":\"provider_" +
    h('6') + "\"}";

RevisionProvenance system_provenance() {
    return RevisionProvenance::create("system", std::nullopt, "0.9.0", "Initialize dataset workspace").value();
}
// The message holds a quote, a newline, a slash, a two-byte UTF-8 character, a control byte and a
// tab. It goes into the hashed JSON, so the schema-3 identities also fix how each of these is
// written.
RevisionProvenance agent_provenance() {
    return RevisionProvenance::create("agent", "task-1", "0.9.0", "Seal \"q\"\n/\xc3\xa9\x01\t").value();
}

TransformProviderIdentity provider() { return TransformProviderIdentity::from_json(kProviderCompact).value(); }

// The provider ID is given twice, inside provider and beside it, and both have to agree for the
// lineage to validate. The source ID "b" shows that no prefix or digest is required there, while
// the count has to match the aliases.
store::VerifiedTransformReceipt receipt() {
    store::TransformReceipt r{
        .receipt_id = "xformed_" + h('8'),
        .plan_id = "xform_" + h('7'),
        .source_aliases = {"orders", "users"},
        .source_content_ids = {"source_a", "b"},
        .sql_content_id = "sql_" + h('9'),
        .parameter_content_id = "params_" + h('a'),
        .provider = provider(),
        .provider_id = "provider_" + h('6'),
        .output_content_id = "prepared_" + h('b'),
    };
    // The path literal is split after \xa9 because a hex escape takes every hex digit that
    // follows, and the c and e of "ceipt" are such digits.
    return {r,
            "/tmp/r\xc3\xa9"
            "ceipt.json"};
}

TransformLineage lineage() { return TransformLineage::from_verified_receipt(receipt()).value(); }

DatasetRevision v1() {
    return DatasetRevision::create(std::nullopt, "imagefolder", "inventory_" + h('1'), "inventory_" + h('1'),
                                   "review_" + h('2'), system_provenance(), "1700000000000000000")
        .value();
}

// The time "0000" keeps its leading zeros because it is held as a string, not as a number. Passing
// no lineage gives a valid revision with another identity.
DatasetRevision v3(std::optional<TransformLineage> l) {
    return DatasetRevision::create_record_with_lineage("rev_" + h('3'), "recordstate_" + h('4'), "records_" + h('5'),
                                                       std::nullopt, agent_provenance(), std::move(l), "0000")
        .value();
}

void expect_error(const Status& s, const std::string& message, const std::string& what = "") {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_EQ(s.error().render(), message) << what;
}

std::string length_message(const std::string& label) { return label + " must contain 1 to 4096 UTF-8 bytes"; }

}  // namespace

TEST(RevisionIdentity, PinnedAcrossSchemas) {
    EXPECT_EQ(v1().revision_id, kV1Id);
    EXPECT_EQ(v3(lineage()).revision_id, kV3LineageId);
    EXPECT_EQ(v3(std::nullopt).revision_id, kV3NoLineageId);

    // Schema 2 is only read; its stored text is written here by hand.
    const std::string v2 = "{\"schema_version\":2,\"parent\":null,\"adapter\":\"jsonl\",\"state_id\":\"recordstate_" +
                           h('4') + "\",\"dataset_content_id\":\"records_" + h('5') +
                           "\",\"provenance\":{\"actor_kind\":\"system\",\"tool_version\":\"0.9.0\",\"message\":"
                           "\"Initialize dataset workspace\"},\"created_at_unix_ns\":\"42\",\"revision_id\":\"" +
                           kV2Id + "\"}";
    // The text leaves out accepted_report_id and task_id, so these members may be absent as well
    // as null. Reading checks the identity against the content, which ties kV2Id to this text.
    auto read = DatasetRevision::from_json(v2);
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(read->schema_version, 2);
    EXPECT_EQ(state_id(*read), "recordstate_" + h('4'));
}

TEST(RevisionIdentity, EveryInputMemberCounts) {
    DatasetRevision base = v3(lineage());
    // Takes every argument from base except the time, so a different identity can come from that
    // alone; the second variant keeps "0000" and drops the task ID.
    auto other_time =
        DatasetRevision::create_record_with_lineage(base.parent, *base.state_id, base.dataset_content_id, std::nullopt,
                                                    base.provenance, base.transform_lineage, "1");
    auto no_task = base.provenance;
    no_task.task_id.reset();
    auto other_task = DatasetRevision::create_record_with_lineage(
        base.parent, *base.state_id, base.dataset_content_id, std::nullopt, no_task, base.transform_lineage, "0000");
    EXPECT_NE(other_time->revision_id, base.revision_id);
    EXPECT_NE(other_task->revision_id, base.revision_id);
}

TEST(RevisionJson, StoredFormAndRoundTrip) {
    const std::string expected =
        "{\n"
        "  \"schema_version\": 1,\n"
        "  \"parent\": null,\n"
        "  \"adapter\": \"imagefolder\",\n"
        "  \"inventory_id\": \"inventory_" +
        h('1') +
        "\",\n"
        "  \"dataset_content_id\": \"inventory_" +
        h('1') +
        "\",\n"
        "  \"accepted_report_id\": \"review_" +
        h('2') +
        "\",\n"
        "  \"provenance\": {\n"
        "    \"actor_kind\": \"system\",\n"
        "    \"task_id\": null,\n"
        "    \"tool_version\": \"0.9.0\",\n"
        "    \"message\": \"Initialize dataset workspace\"\n"
        "  },\n"
        "  \"created_at_unix_ns\": \"1700000000000000000\",\n"
        "  \"revision_id\": \"" +
        kV1Id +
        "\"\n"
        "}";
    // The stored text writes an absent task ID as null, has no state_id member for schema 1, and
    // ends without a newline.
    EXPECT_EQ(v1().to_json().value(), expected);
    EXPECT_EQ(inventory_id(v1()), "inventory_" + h('1'));
    EXPECT_EQ(state_id(v1()), "inventory_" + h('1'));

    for (const DatasetRevision& r : {v1(), v3(lineage()), v3(std::nullopt)}) {
        std::string stored = r.to_json().value();
        auto back = DatasetRevision::from_json(stored);
        ASSERT_TRUE(back.ok()) << back.error().render();
        EXPECT_EQ(back->to_json().value(), stored);
        // Other member order (sorted keys) and no whitespace: the same revision.
        auto reordered = DatasetRevision::from_json(json::to_compact(r.to_value(), json::KeyOrder::sorted));
        ASSERT_TRUE(reordered.ok()) << reordered.error().render();
        EXPECT_EQ(reordered->revision_id, r.revision_id);
    }

    // A missing lineage is left out of the text, unlike a missing task ID. An explicit null is
    // still read, means the same and disappears when the revision is written again, so the
    // identity is unaffected.
    std::string stored = v3(std::nullopt).to_json().value();
    EXPECT_EQ(stored.find("transform_lineage"), std::string::npos);
    std::string with_null = stored;
    with_null.insert(with_null.find("  \"created_at"), "  \"transform_lineage\": null,\n");
    auto nulled = DatasetRevision::from_json(with_null);
    ASSERT_TRUE(nulled.ok()) << nulled.error().render();
    EXPECT_FALSE(nulled->transform_lineage);
    EXPECT_EQ(nulled->to_json().value(), stored);
}

TEST(RevisionJson, Refusals) {
    const std::string stored = v1().to_json().value();
    // Replaces the first match. Were the text missing, find would return npos and replace would
    // throw, so a row cannot pass by leaving the document unchanged.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = stored;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Only the beginning of each message is compared, which leaves out trailing positions and
    // field lists. The duplicate row puts a second adapter ahead of the real one, so the error
    // arises at the original member. The row without a message also removes the comma before it,
    // to keep the JSON well formed. The last row is one byte over 1048576 and fails by size before
    // its blank content matters.
    struct Case {
        std::string text, prefix;
    } cases[] = {
        {replaced(kV1Id, "rev_" + h('0')), "revision_id does not match revision content"},
        {replaced(kV1Id, "not an identity"), "revision_id does not match revision content"},
        {replaced("\"schema_version\": 1", "\"schema_version\": 300"),
         "invalid revision JSON: invalid value: integer `300`, expected u8 at line 2"},
        {replaced("\"parent\": null", "\"extra\": null"),
         "invalid revision JSON: unknown field `extra`, expected one of"},
        {replaced("\"parent\": null", "\"adapter\": \"x\""), "invalid revision JSON: duplicate field `adapter`"},
        {replaced(",\n    \"message\": \"Initialize dataset workspace\"", ""),
         "invalid revision JSON: missing field `message`"},
        {replaced("\"task_id\": null", "\"task_id\": 5"), "invalid revision JSON: invalid type: integer `5`"},
        {stored + " x", "invalid revision JSON: trailing characters"},
        {std::string(1048577, ' '), "revision exceeds 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = DatasetRevision::from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.prefix;
        EXPECT_EQ(r.error().render().substr(0, c.prefix.size()), c.prefix) << r.error().render();
    }
    // Filled up to exactly 1048576 bytes: the limit is inclusive, and whitespace after the
    // document is accepted where " x" above was not.
    std::string padded = stored + std::string(1048576 - stored.size(), ' ');
    EXPECT_TRUE(DatasetRevision::from_json(padded).ok());
}

TEST(RevisionValidation, RefusalOrder) {
    auto with = [](auto change, DatasetRevision r) {
        change(r);
        return r;
    };
    DatasetRevision a = v1(), c = v3(lineage());
    // Rows with two or three faults fix the order of checks. Schema 4 alone is unsupported; add an
    // empty adapter and the adapter is reported; add the parent "rev_x" and the parent comes
    // first. An empty message likewise wins over the time "x". For schema 1, a stray state_id is
    // reported as an invalid descriptor before the missing inventory_id.
    struct Case {
        DatasetRevision r;
        std::string message;
    } cases[] = {
        {with([](auto& r) { r.adapter = "ImageFolder"; }, a), "schema-1 revision descriptor is invalid"},
        {with([](auto& r) { r.state_id = "recordstate_" + h('4'), r.inventory_id.reset(); }, a),
         "schema-1 revision descriptor is invalid"},
        {with([](auto& r) { r.inventory_id.reset(); }, a), "schema-1 revision is missing inventory_id"},
        {with([](auto& r) { r.inventory_id = "inv_" + h('1'); }, a), "inventory_id has an invalid prefix"},
        {with([](auto& r) { r.inventory_id = "inventory_" + h('1'); }, c), "schema-3 revision descriptor is invalid"},
        {with([](auto& r) { r.schema_version = 2; }, c), "schema-2 revision descriptor is invalid"},
        {with([](auto& r) { r.state_id.reset(); }, c), "schema-3 revision is missing state_id"},
        {with([](auto& r) { r.dataset_content_id = "inventory_" + h('1'); }, c),
         "dataset_content_id has an invalid prefix"},
        {with([](auto& r) { r.transform_lineage->verified = false; }, c), "transform lineage is invalid"},
        {with([](auto& r) { r.schema_version = 4; }, c), "unsupported revision schema 4"},
        {with([](auto& r) { r.schema_version = 4, r.adapter = ""; }, c), length_message("revision adapter")},
        {with([](auto& r) { r.schema_version = 4, r.adapter = "", r.parent = "rev_x"; }, c),
         "revision parent must contain a 64-character lowercase hexadecimal digest"},
        {with([](auto& r) { r.accepted_report_id = "rev_" + h('1'); }, a), "accepted_report_id has an invalid prefix"},
        {with([](auto& r) { r.provenance.message = "", r.created_at_unix_ns = "x"; }, a),
         length_message("revision message")},
        {with([](auto& r) { r.created_at_unix_ns = ""; }, a), length_message("created_at_unix_ns")},
        {with([](auto& r) { r.created_at_unix_ns = "1.5"; }, a), "created_at_unix_ns must be a decimal string"},
        {with([](auto& r) { r.created_at_unix_ns = "+1"; }, a), "created_at_unix_ns must be a decimal string"},
        {with([](auto& r) { r.created_at_unix_ns = " 1"; }, a), "created_at_unix_ns must be a decimal string"},
    };
    for (const auto& k : cases) expect_error(k.r.validate_fields(), k.message, k.message);
    // Lineage is optional in schema 3. The copy still carries the revision_id computed with the
    // lineage, so validate_fields looks at the fields alone and does not compare the identity.
    EXPECT_TRUE(with([](auto& r) { r.transform_lineage.reset(); }, c).validate_fields().ok());
}

TEST(Provenance, Validation) {
    std::string max(4096, 'm');
    EXPECT_TRUE(RevisionProvenance::create("agent", std::nullopt, "0.9.0", max).ok());
    expect_error(RevisionProvenance::create("agent", std::nullopt, "0.9.0", max + "m").error(),
                 length_message("revision message"));
    // An absent task ID is allowed, an empty one is not.
    expect_error(RevisionProvenance::create("agent", "", "0.9.0", "m").error(), length_message("revision task_id"));
    // All three texts are empty and the actor kind is reported; with that filled in, the tool
    // version comes before the message.
    expect_error(RevisionProvenance::create("", std::nullopt, "", "").error(), length_message("revision actor_kind"));
    expect_error(RevisionProvenance::create("a", std::nullopt, "", "").error(),
                 length_message("revision tool_version"));
}

TEST(Lineage, CopiesTheVerifiedReceipt) {
    TransformLineage l = lineage();
    EXPECT_EQ(l.plan_id, "xform_" + h('7'));
    EXPECT_EQ(l.receipt_id, "xformed_" + h('8'));
    EXPECT_EQ(l.provider, provider());
    EXPECT_EQ(l.source_aliases, (std::vector<std::string>{"orders", "users"}));
    EXPECT_EQ(l.receipt_path,
              "/tmp/r\xc3\xa9"
              "ceipt.json");
    EXPECT_TRUE(l.verified);
    EXPECT_EQ(l, lineage());

    // Equality covers the receipt path and the provider's details, so a moved receipt or another
    // interpreter version makes a different lineage, though the receipt and plan IDs are the same.
    auto moved = receipt();
    moved.path = "/elsewhere/receipt.json";
    EXPECT_NE(TransformLineage::from_verified_receipt(moved).value(), l);
    auto python = receipt();
    python.receipt.provider.python_version = "3.12.0";
    EXPECT_NE(TransformLineage::from_verified_receipt(python).value(), l);

    auto not_utf8 = receipt();
    not_utf8.path = "/tmp/\xff.json";
    // The bad plan ID is a second fault, here to show that the path's encoding is checked first.
    not_utf8.receipt.plan_id = "bad";
    expect_error(TransformLineage::from_verified_receipt(not_utf8).error(),
                 "transform receipt path is not valid UTF-8");
}

TEST(Lineage, ValidationOrder) {
    auto with = [](auto change) {
        TransformLineage l = lineage();
        change(l);
        return l;
    };
    const std::string invalid = "transform lineage is invalid";
    // The first row has a wrong plan prefix and an empty receipt ID; the plan is reported. The
    // provider_id with h('0') is well formed but differs from the one inside provider. Clearing
    // both source lists keeps their lengths equal, so emptiness alone is refused, while the extra
    // "c" makes three IDs for two aliases. An empty source ID is found before the empty path.
    struct Case {
        TransformLineage l;
        std::string message;
    } cases[] = {
        {with([](auto& l) { l.plan_id = "xformed_" + h('7'), l.receipt_id = ""; }),
         "transform plan ID has an invalid prefix"},
        {with([](auto& l) { l.receipt_id = "xform_" + h('8'); }), "transform receipt ID has an invalid prefix"},
        {with([](auto& l) { l.provider_id = "provider_" + h('0'); }), invalid},
        {with([](auto& l) { l.sql_content_id = "sql_" + h('A'); }),
         "transform SQL ID must contain a 64-character lowercase hexadecimal digest"},
        {with([](auto& l) { l.parameter_content_id = "param_" + h('a'); }),
         "transform parameter ID has an invalid prefix"},
        {with([](auto& l) { l.output_content_id = "records_" + h('b'); }),
         "transform output content ID has an invalid prefix"},
        {with([](auto& l) { l.verified = false; }), invalid},
        {with([](auto& l) { l.source_aliases.clear(), l.source_content_ids.clear(); }), invalid},
        {with([](auto& l) { l.source_content_ids.push_back("c"); }), invalid},
        {with([](auto& l) { l.source_aliases[1] = ""; }), invalid},
        {with([](auto& l) { l.source_content_ids[0] = "", l.receipt_path = ""; }), invalid},
        {with([](auto& l) { l.receipt_path = std::string(4097, 'p'); }), length_message("transform receipt path")},
    };
    for (const auto& c : cases) expect_error(c.l.validate(), c.message, c.message);
    EXPECT_TRUE(with([](auto& l) { l.receipt_path = std::string(4096, 'p'); }).validate().ok());
}

TEST(ProviderIdentity, WritersAndStrictReader) {
    TransformProviderIdentity p = provider();
    EXPECT_EQ(p.to_compact(), kProviderCompact);
    EXPECT_EQ(p.to_value().as_object().size(), 11u);
    EXPECT_EQ(*p.to_value().find("source_loader_policy_version"), json::Value(2));
    EXPECT_EQ(TransformProviderIdentity::from_json(p.to_pretty()).value(), p);
    EXPECT_EQ(p.to_pretty().substr(0, 47), "{\n  \"protocol\": \"vostrel.transform-provider.v1\"");

    auto replaced = [](const std::string& from, const std::string& to) {
        std::string s = kProviderCompact;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // 256 is the first value past a u8 and -1 lies below its range. The two rows that replace "{"
    // insert a member at the front, so python_version is a duplicate once its real occurrence is
    // reached. 113 without quotes is valid JSON of the wrong type.
    struct Case {
        std::string text, prefix;
    } cases[] = {
        {replaced("\"protocol_version\":1", "\"protocol_version\":256"), "invalid value: integer `256`, expected u8"},
        {replaced("\"protocol_version\":1", "\"protocol_version\":-1"), "invalid value: integer `-1`, expected u8"},
        {replaced(",\"provider_id\":\"provider_" + h('6') + "\"", ""), "missing field `provider_id`"},
        {replaced("{", "{\"extra\":1,"), "unknown field `extra`, expected one of"},
        {replaced("{", "{\"python_version\":\"x\","), "duplicate field `python_version`"},
        {replaced("\"1.1.3\"", "113"), "invalid type: integer `113`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = TransformProviderIdentity::from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.prefix;
        EXPECT_EQ(r.error().render().substr(0, c.prefix.size()), c.prefix) << r.error().render();
    }
}

}  // namespace vostrel_core::store
