/*
 * Pins the behavior of change declarations and dataset changesets, the two record kinds that are
 * stored as JSON and named by a hash of their own content. Each exists in two schemas: schema 1
 * for image folders, based on inventories, and schema 2 for JSONL records, based on states. The
 * helpers build one valid object of each form, and the tests then break a single aspect and
 * compare the exact error text. Expected payloads and stored texts are spelled out by hand, so a
 * change of member order, escaping or whitespace shows up as a failure. The error tables also fix
 * the order of the checks: size, JSON structure, field validation, then identity.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/identity.hpp"
#include "result_text.hpp"
#include "sample_ids.hpp"
#include "store/changeset.hpp"

namespace vostrel_core::store {

using testing::error_of;
using testing::sample_id;

namespace {

// Each kind of identity has its own prefix, so putting one where another belongs triggers the
// prefix error. The differing digits keep two identities of the same kind apart, such as the base
// and candidate inventories.
const std::string kDs = sample_id("ds", '1');
const std::string kRev = sample_id("rev", '2');
const std::string kInv = sample_id("inventory", '3');
const std::string kInv2 = sample_id("inventory", '4');
const std::string kState = sample_id("recordstate", '5');
const std::string kState2 = sample_id("recordstate", '6');
const std::string kChg = sample_id("chg", '7');

// Only the intent varies, so two calls with the same intent must give the same identity.
ChangeDeclaration image_declaration(std::string intent = "relabel cats") {
    auto d = ChangeDeclaration::create(kDs, "imagefolder", kRev, kInv, std::move(intent), "TASK-1", "agent", "0.9.0");
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(d.ok()) << error_of(d);
    return std::move(d).value();
}

// The schema-2 counterpart: it names a base state where the image form names a base inventory.
ChangeDeclaration state_declaration() {
    auto d = ChangeDeclaration::create_for_state(kDs, "jsonl", kRev, kState, "fix labels", "TASK-2", "agent", "0.9.0");
    EXPECT_TRUE(d.ok()) << error_of(d);
    return std::move(d).value();
}

// The nine unchanged records make the summary non-empty whatever value is passed for modified.
RecordChangesetSummary record_summary(std::uint64_t modified) {
    return {.added = 0,
            .removed = 0,
            .modified = modified,
            .moved = 0,
            .unchanged = 9,
            .byte_only_changed = false,
            .semantic_diff_available = true};
}

// The default summary has one addition because a changeset with four zero counts is refused. Base
// and candidate inventories differ, so a mix-up of the two shows in the payload tests.
DatasetChangeset image_changeset(ChangesetSummary summary = {1, 0, 0, 0}, std::string coverage = "all_files_v2") {
    auto c = DatasetChangeset::create(kChg, kDs, "imagefolder", kRev, kInv, kInv2, summary, std::move(coverage));
    EXPECT_TRUE(c.ok()) << error_of(c);
    return std::move(c).value();
}

// Takes no adapter, algorithm or coverage, because create_record sets these itself.
DatasetChangeset record_changeset(RecordChangesetSummary summary = record_summary(2)) {
    auto c = DatasetChangeset::create_record(kChg, kDs, kRev, kState, kState2, summary);
    EXPECT_TRUE(c.ok()) << error_of(c);
    return std::move(c).value();
}

// Replaces the first occurrence only. A search text that is not found fails the test, so a case
// cannot go on unnoticed with unmodified input after the stored format changes.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- declarations

TEST(ChangeDeclaration, IdentityIsTheTaggedCompactPayload) {
    // Escapes only the quote, the backslash and control characters; the
    // slash, DEL and non-ASCII text are written as they are.
    const std::string intent = "a\t\"b\"\\/\x01\x7f\xc3\xa9";
    ChangeDeclaration d = image_declaration(intent);
    const std::string payload = "{\"schema_version\":1,\"dataset_id\":\"" + kDs +
                                "\",\"adapter\":\"imagefolder\",\"base_revision_id\":\"" + kRev +
                                "\",\"base_inventory_id\":\"" + kInv +
                                "\",\"intent\":\"a\\t\\\"b\\\"\\\\/\\u0001\x7f\xc3\xa9\",\"external_task_id\":"
                                "\"TASK-1\",\"actor_kind\":\"agent\",\"tool_version\":\"0.9.0\"}";
    // The tag is hashed along with the payload and differs by schema, so V1 and V2 must not be
    // interchanged.
    EXPECT_EQ(d.change_id, core::blake3_content_id(core::kChangeDeclarationV1, payload));

    ChangeDeclaration s = state_declaration();
    // base_state_id takes the place of base_inventory_id, and the unused member is left out
    // entirely, not written as null. Writing it as null would change the hash.
    const std::string state_payload = "{\"schema_version\":2,\"dataset_id\":\"" + kDs +
                                      "\",\"adapter\":\"jsonl\",\"base_revision_id\":\"" + kRev +
                                      "\",\"base_state_id\":\"" + kState +
                                      "\",\"intent\":\"fix labels\",\"external_task_id\":\"TASK-2\","
                                      "\"actor_kind\":\"agent\",\"tool_version\":\"0.9.0\"}";
    EXPECT_EQ(s.change_id, core::blake3_content_id(core::kChangeDeclarationV2, state_payload));
}

TEST(ChangeDeclaration, EqualValuesGiveEqualBytesAndAnyValueChangesTheIdentity) {
    ChangeDeclaration a = image_declaration();
    ChangeDeclaration b = image_declaration();
    EXPECT_EQ(a.change_id, b.change_id);
    EXPECT_EQ(*a.to_json(), *b.to_json());
    // Differs from image_declaration in the actor kind alone, so the unequal identity must come
    // from that one value.
    auto other_actor =
        ChangeDeclaration::create(kDs, "imagefolder", kRev, kInv, "relabel cats", "TASK-1", "human", "0.9.0");
    ASSERT_TRUE(other_actor.ok());
    EXPECT_NE(other_actor->change_id, a.change_id);
}

TEST(ChangeDeclaration, StoredFormOmitsTheOtherSchemasMember) {
    ChangeDeclaration d = image_declaration();
    // The stored form is indented by two spaces, puts change_id last and ends without a newline.
    // These bytes are compared exactly, unlike the compact payload that is hashed.
    const std::string expected = "{\n  \"schema_version\": 1,\n  \"dataset_id\": \"" + kDs +
                                 "\",\n  \"adapter\": \"imagefolder\",\n  \"base_revision_id\": \"" + kRev +
                                 "\",\n  \"base_inventory_id\": \"" + kInv +
                                 "\",\n  \"intent\": \"relabel cats\",\n  \"external_task_id\": \"TASK-1\",\n"
                                 "  \"actor_kind\": \"agent\",\n  \"tool_version\": \"0.9.0\",\n  \"change_id\": \"" +
                                 d.change_id + "\"\n}";
    EXPECT_EQ(*d.to_json(), expected);
    // The value tree must omit the unused member too, so that an encoder working from it cannot
    // bring the member back as null.
    json::Value v = d.to_value();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(json::encode_compact(v).find("base_state_id"), std::string::npos);
    EXPECT_NE(json::encode_compact(v).find("base_inventory_id"), std::string::npos);
}

// Each row starts from a valid schema-1 declaration and breaks it. The expected order is dataset,
// revision, schema number, descriptor (adapter and members of the other schema), base member, then
// the text members. The rows that expect ok also show that validate_fields does not compare
// change_id with the content, since that identity is stale after the edit.
TEST(ChangeDeclaration, ValidationOrderAndMessages) {
    struct Case {
        const char* name;
        std::function<void(ChangeDeclaration&)> change;
        std::string expected;
    };
    // Rows with two faults settle which one is reported: a bad dataset together with schema 3 must
    // give the dataset error.
    const Case cases[] = {
        {"bad dataset first, whatever the schema",
         [](ChangeDeclaration& d) {
             d.dataset_id = "ds_x";
             d.schema_version = 3;
         },
         "dataset_id must contain a 64-character lowercase hexadecimal digest"},
        {"bad base revision", [](ChangeDeclaration& d) { d.base_revision_id = kInv; },
         "base_revision_id has an invalid prefix"},
        {"unsupported schema after the identities", [](ChangeDeclaration& d) { d.schema_version = 3; },
         "unsupported change declaration schema 3"},
        {"schema 1 with both base members", [](ChangeDeclaration& d) { d.base_state_id = kState; },
         "schema-1 change declaration descriptor is invalid"},
        {"schema 1 with another adapter", [](ChangeDeclaration& d) { d.adapter = "jsonl"; },
         "schema-1 change declaration descriptor is invalid"},
        {"schema 1 without inventory", [](ChangeDeclaration& d) { d.base_inventory_id.reset(); },
         "schema-1 declaration is missing base_inventory_id"},
        {"schema 1 with a state as inventory", [](ChangeDeclaration& d) { d.base_inventory_id = kState; },
         "base_inventory_id has an invalid prefix"},
        {"schema 2 with the image adapter",
         [](ChangeDeclaration& d) {
             // Swapping the base members leaves the adapter, still imagefolder, as the only thing
             // wrong for schema 2.
             d.schema_version = 2;
             d.base_inventory_id.reset();
             d.base_state_id = kState;
         },
         "schema-2 change declaration descriptor is invalid"},
        {"schema 2 with an inventory",
         [](ChangeDeclaration& d) {
             // The inventory inherited from the image declaration stays set, and its presence
             // alone makes the descriptor invalid.
             d.schema_version = 2;
             d.adapter = "jsonl";
             d.base_state_id = kState;
         },
         "schema-2 change declaration descriptor is invalid"},
        {"schema 2 without state",
         [](ChangeDeclaration& d) {
             // The starting declaration has no state, so clearing the inventory leaves no base at
             // all. The descriptor check passes and the missing member gets its own message.
             d.schema_version = 2;
             d.adapter = "jsonl";
             d.base_inventory_id.reset();
         },
         "schema-2 declaration is missing base_state_id"},
        {"empty task", [](ChangeDeclaration& d) { d.external_task_id.clear(); },
         "external_task_id must contain 1 to 4096 UTF-8 bytes"},
        {"intent of 4097 bytes", [](ChangeDeclaration& d) { d.intent = std::string(4097, 'i'); },
         "intent must contain 1 to 4096 UTF-8 bytes"},
        {"intent of 4096 bytes", [](ChangeDeclaration& d) { d.intent = std::string(4096, 'i'); }, "ok"},
        {"two-byte characters count two",
         [](ChangeDeclaration& d) {
             // 2048 two-byte characters make 4096 bytes, which is still allowed, and the final x
             // makes 4097. A limit counted in characters would see 2049 and accept the text.
             d.intent.clear();
             for (int i = 0; i < 2048; ++i) d.intent += "\xc3\xa9";
             d.intent += "x";
         },
         "intent must contain 1 to 4096 UTF-8 bytes"},
        {"first failing text member wins",
         [](ChangeDeclaration& d) {
             // Both members are empty, yet only actor_kind is reported, because the text members
             // are checked in payload order and checking stops at the first error.
             d.actor_kind.clear();
             d.tool_version.clear();
         },
         "actor_kind must contain 1 to 4096 UTF-8 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row keeps one row's edit from reaching the next.
        ChangeDeclaration d = image_declaration();
        c.change(d);
        EXPECT_EQ(error_of(d.validate_fields()), c.expected);
    }
}

TEST(ChangeDeclaration, ReadingVerifiesStructureAndIdentity) {
    ChangeDeclaration d = image_declaration();
    const std::string stored = *d.to_json();
    // Skips the four characters of the chg_ prefix, leaving the bare digest.
    const std::string hex = d.change_id.substr(4);

    auto round = ChangeDeclaration::from_json(stored);
    ASSERT_TRUE(round.ok()) << error_of(round);
    EXPECT_EQ(*round->to_json(), stored);

    // Other whitespace and member order keep the identity; a null other-schema
    // member reads as absent.
    const std::string reordered = "{\"change_id\":\"" + d.change_id + "\",\"tool_version\":\"0.9.0\"," +
                                  "\"actor_kind\":\"agent\",\"external_task_id\":\"TASK-1\"," +
                                  "\"intent\":\"relabel cats\",\"base_state_id\":null,\"base_inventory_id\":\"" + kInv +
                                  "\",\"base_revision_id\":\"" + kRev +
                                  "\",\"adapter\":\"imagefolder\",\"dataset_id\":\"" + kDs + "\",\"schema_version\":1}";
    auto relaxed = ChangeDeclaration::from_json(reordered);
    ASSERT_TRUE(relaxed.ok()) << error_of(relaxed);
    // Writing the relaxed input back restores the canonical order and whitespace and drops the
    // null member.
    EXPECT_EQ(*relaxed->to_json(), stored);

    // Changes just the first letter of the digest to upper case. The number it spells is the same,
    // so this row shows that identities are compared as exact text.
    std::string upper = hex;
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'f') {
            ch = static_cast<char>(ch - 'a' + 'A');
            break;
        }

    // Only the start of the message is compared, which leaves open whatever detail the JSON reader
    // adds after it.
    struct Case {
        const char* name;
        std::string text;
        std::string expected_prefix;
    };
    // Structure errors carry the "invalid change declaration JSON" lead-in, while validation
    // errors come through as they are. The adapter row also makes the stored identity stale, but
    // expects the descriptor error, so validation has to run before the identity comparison. The
    // value 256 is the first one that does not fit the 8-bit schema number.
    const Case cases[] = {
        {"changed value", replaced(stored, "relabel cats", "relabel dogs"),
         "change_id does not match declaration content"},
        {"upper-case digit", replaced(stored, hex, upper), "change_id does not match declaration content"},
        {"missing task", replaced(stored, "\"external_task_id\": \"TASK-1\",", ""),
         "invalid change declaration JSON: missing field `external_task_id`"},
        {"unknown member", replaced(stored, "\"intent\"", "\"purpose\""),
         "invalid change declaration JSON: unknown field `purpose`"},
        {"repeated member",
         replaced(stored, "\"actor_kind\": \"agent\",", "\"actor_kind\": \"agent\", \"actor_kind\": \"agent\","),
         "invalid change declaration JSON: duplicate field `actor_kind`"},
        {"schema out of range", replaced(stored, "\"schema_version\": 1", "\"schema_version\": 256"),
         "invalid change declaration JSON: invalid value: integer `256`, expected u8"},
        {"not an object", "\"x\"",
         "invalid change declaration JSON: invalid type: string \"x\", expected struct ChangeDeclaration"},
        {"trailing text", stored + " {}", "invalid change declaration JSON: trailing characters"},
        {"validation error unchanged", replaced(stored, "\"adapter\": \"imagefolder\"", "\"adapter\": \"jsonl\""),
         "schema-1 change declaration descriptor is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Searching backwards from position 0 can match only there, so a result of 0 means that
        // the message starts with the expected text.
        EXPECT_EQ(error_of(ChangeDeclaration::from_json(c.text)).rfind(c.expected_prefix, 0), 0u)
            << error_of(ChangeDeclaration::from_json(c.text));
    }
}

TEST(ChangesetObjects, SizeBoundHoldsBeforeParsing) {
    const std::string stored = *image_declaration().to_json();
    // Trailing spaces are legal JSON whitespace, so the padded text has exactly the largest
    // allowed length and still parses to the same declaration.
    std::string at_bound = stored + std::string(kMaxChangesetObjectBytes - stored.size(), ' ');
    EXPECT_TRUE(ChangeDeclaration::from_json(at_bound).ok());
    // One byte more is refused even though the text is not JSON at all.
    EXPECT_EQ(error_of(ChangeDeclaration::from_json(std::string(kMaxChangesetObjectBytes + 1, '['))),
              "changeset object exceeds 131072 bytes");
    // Changesets share the bound and the message with declarations.
    EXPECT_EQ(error_of(DatasetChangeset::from_json(std::string(kMaxChangesetObjectBytes + 1, '['))),
              "changeset object exceeds 131072 bytes");

    ChangeDeclaration big = image_declaration();
    // The member is set directly because create would refuse an intent above 4096 bytes. At 140000
    // bytes the encoded text passes 131072, and to_json reports the object size, not the intent
    // limit.
    big.intent = std::string(140000, 'x');
    EXPECT_EQ(error_of(big.to_json()), "changeset object exceeds 131072 bytes");
}

// ---------------------------------------------------------------- changesets

TEST(DatasetChangeset, CoverageChoosesTheAlgorithm) {
    // The caller passes only the coverage; the algorithm name follows from it and cannot be chosen
    // separately.
    EXPECT_EQ(image_changeset({1, 0, 0, 0}, "supported_media_v1").diff_algorithm, "imagefolder-exact-v1");
    EXPECT_EQ(image_changeset({1, 0, 0, 0}, "all_files_v2").diff_algorithm, "dataset-files-exact-v2");
    // records_all_v1 is a valid coverage, but for record changesets only, so the image form has to
    // refuse it like an unknown one.
    for (const char* coverage : {"records_all_v1", "", "all_files_v3"}) {
        auto c = DatasetChangeset::create(kChg, kDs, "imagefolder", kRev, kInv, kInv2, {1, 0, 0, 0}, coverage);
        EXPECT_EQ(error_of(c), std::string("unsupported changeset coverage ") + coverage);
    }
    // The record form has a single fixed combination of adapter, algorithm and coverage.
    DatasetChangeset r = record_changeset();
    EXPECT_EQ(r.adapter, "jsonl");
    EXPECT_EQ(r.diff_algorithm, "jsonl-records-v1");
    EXPECT_EQ(r.coverage, "records_all_v1");
}

TEST(DatasetChangeset, IdentityIsTheTaggedCompactPayloadWithNestedSummary) {
    // Four different counts make a swap of any two summary members visible in the payload.
    DatasetChangeset c = image_changeset({0, 2, 1, 3}, "supported_media_v1");
    // The summary is a nested object placed before coverage. As with declarations, the object's
    // own identity is not part of what is hashed.
    const std::string payload = "{\"schema_version\":1,\"change_id\":\"" + kChg + "\",\"dataset_id\":\"" + kDs +
                                "\",\"adapter\":\"imagefolder\",\"diff_algorithm\":\"imagefolder-exact-v1\","
                                "\"base_revision_id\":\"" +
                                kRev + "\",\"base_inventory_id\":\"" + kInv + "\",\"candidate_inventory_id\":\"" +
                                kInv2 +
                                "\",\"summary\":{\"added\":0,\"removed\":2,\"replaced\":1,\"moved\":3},"
                                "\"coverage\":\"supported_media_v1\"}";
    EXPECT_EQ(c.changeset_id, core::blake3_content_id(core::kChangesetV1, payload));

    DatasetChangeset r = record_changeset();
    // Schema 2 names the nested object record_summary and writes its two flags after the five
    // counts, as JSON booleans.
    const std::string record_payload =
        "{\"schema_version\":2,\"change_id\":\"" + kChg + "\",\"dataset_id\":\"" + kDs +
        "\",\"adapter\":\"jsonl\",\"diff_algorithm\":\"jsonl-records-v1\",\"base_revision_id\":\"" + kRev +
        "\",\"base_state_id\":\"" + kState + "\",\"candidate_state_id\":\"" + kState2 +
        "\",\"record_summary\":{\"added\":0,\"removed\":0,\"modified\":2,\"moved\":0,\"unchanged\":9,"
        "\"byte_only_changed\":false,\"semantic_diff_available\":true},\"coverage\":\"records_all_v1\"}";
    EXPECT_EQ(r.changeset_id, core::blake3_content_id(core::kChangesetV2, record_payload));

    // The counts stay the same and one flag flips, so the flags must take part in the identity.
    RecordChangesetSummary flagged = record_summary(2);
    flagged.byte_only_changed = true;
    EXPECT_NE(record_changeset(flagged).changeset_id, r.changeset_id);
}

// Covers the indented form, where the summary members sit one level deeper and changeset_id comes
// last.
TEST(DatasetChangeset, StoredFormNestsTheSummary) {
    DatasetChangeset c = image_changeset({1, 0, 0, 0}, "all_files_v2");
    const std::string expected =
        "{\n  \"schema_version\": 1,\n  \"change_id\": \"" + kChg + "\",\n  \"dataset_id\": \"" + kDs +
        "\",\n  \"adapter\": \"imagefolder\",\n  \"diff_algorithm\": \"dataset-files-exact-v2\",\n"
        "  \"base_revision_id\": \"" +
        kRev + "\",\n  \"base_inventory_id\": \"" + kInv + "\",\n  \"candidate_inventory_id\": \"" + kInv2 +
        "\",\n  \"summary\": {\n    \"added\": 1,\n    \"removed\": 0,\n    \"replaced\": 0,\n    \"moved\": 0\n"
        "  },\n  \"coverage\": \"all_files_v2\",\n  \"changeset_id\": \"" +
        c.changeset_id + "\"\n}";
    EXPECT_EQ(*c.to_json(), expected);
}

// Follows the same pattern as the declaration table: identities, schema number, descriptor, base
// member, candidate member, summary present, summary not empty. As there, the rows that expect ok
// carry a stale changeset_id, which validate_fields does not look at.
TEST(DatasetChangeset, ValidationOrderAndMessages) {
    // The largest count plus one wraps around to 0. An emptiness check that added the counts up
    // would refuse such a summary, so each count has to be tested by itself.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        // Chooses the starting object: true for the schema-2 record changeset, false for the
        // schema-1 image changeset.
        bool record;
        std::function<void(DatasetChangeset&)> change;
        std::string expected;
    };
    // Changing only the coverage to supported_media_v1 leaves the algorithm of all_files_v2
    // behind, and that mismatch is a descriptor error. For records, zero counts mean empty only if
    // semantic_diff_available is true; without a comparison the zeros say nothing, so a default
    // summary is accepted.
    const Case cases[] = {
        {"bad change id", false, [](DatasetChangeset& c) { c.change_id = kRev; }, "change_id has an invalid prefix"},
        {"bad dataset", false, [](DatasetChangeset& c) { c.dataset_id = kRev; }, "dataset_id has an invalid prefix"},
        {"bad revision", false, [](DatasetChangeset& c) { c.base_revision_id = kDs; },
         "base_revision_id has an invalid prefix"},
        {"other schema", false, [](DatasetChangeset& c) { c.schema_version = 0; }, "unsupported changeset schema 0"},
        {"mismatched algorithm", false, [](DatasetChangeset& c) { c.coverage = "supported_media_v1"; },
         "schema-1 changeset descriptor is invalid"},
        {"record coverage on schema 1", false,
         [](DatasetChangeset& c) {
             // Coverage and algorithm fit each other here, but the pair belongs to schema 2, so
             // checking that they agree is not enough.
             c.coverage = "records_all_v1";
             c.diff_algorithm = "jsonl-records-v1";
         },
         "schema-1 changeset descriptor is invalid"},
        {"record summary on schema 1", false, [](DatasetChangeset& c) { c.record_summary = record_summary(1); },
         "schema-1 changeset descriptor is invalid"},
        {"state on schema 1", false, [](DatasetChangeset& c) { c.candidate_state_id = kState; },
         "schema-1 changeset descriptor is invalid"},
        {"missing base inventory", false, [](DatasetChangeset& c) { c.base_inventory_id.reset(); },
         "schema-1 changeset is missing base_inventory_id"},
        {"bad candidate inventory", false, [](DatasetChangeset& c) { c.candidate_inventory_id = kState; },
         "candidate_inventory_id has an invalid prefix"},
        {"missing candidate inventory", false, [](DatasetChangeset& c) { c.candidate_inventory_id.reset(); },
         "schema-1 changeset is missing candidate_inventory_id"},
        {"missing summary", false, [](DatasetChangeset& c) { c.summary.reset(); },
         "schema-1 changeset is missing summary"},
        {"empty summary", false, [](DatasetChangeset& c) { c.summary = ChangesetSummary{}; },
         "changeset cannot be empty"},
        {"one replaced file", false, [](DatasetChangeset& c) { c.summary = ChangesetSummary{0, 0, 1, 0}; }, "ok"},
        {"counts whose sum wraps", false, [](DatasetChangeset& c) { c.summary = ChangesetSummary{kMax, 1, 0, 0}; },
         "ok"},
        {"summary on schema 2", true, [](DatasetChangeset& c) { c.summary = ChangesetSummary{1, 0, 0, 0}; },
         "schema-2 changeset descriptor is invalid"},
        {"inventory on schema 2", true, [](DatasetChangeset& c) { c.base_inventory_id = kInv; },
         "schema-2 changeset descriptor is invalid"},
        {"image adapter on schema 2", true, [](DatasetChangeset& c) { c.adapter = "imagefolder"; },
         "schema-2 changeset descriptor is invalid"},
        {"missing base state", true, [](DatasetChangeset& c) { c.base_state_id.reset(); },
         "schema-2 changeset is missing base_state_id"},
        {"bad candidate state", true, [](DatasetChangeset& c) { c.candidate_state_id = kInv; },
         "candidate_state_id has an invalid prefix"},
        {"missing candidate state", true, [](DatasetChangeset& c) { c.candidate_state_id.reset(); },
         "schema-2 changeset is missing candidate_state_id"},
        {"missing record summary", true, [](DatasetChangeset& c) { c.record_summary.reset(); },
         "schema-2 changeset is missing record_summary"},
        {"empty record summary", true,
         [](DatasetChangeset& c) { c.record_summary = RecordChangesetSummary{.semantic_diff_available = true}; },
         "record changeset cannot be empty"},
        {"records not compared", true, [](DatasetChangeset& c) { c.record_summary = RecordChangesetSummary{}; }, "ok"},
        {"byte-only change", true,
         [](DatasetChangeset& c) {
             // All counts are zero, and the byte-only flag alone keeps the changeset from being
             // empty.
             c.record_summary = RecordChangesetSummary{.byte_only_changed = true, .semantic_diff_available = true};
         },
         "ok"},
        {"only unchanged records", true,
         [](DatasetChangeset& c) {
             // Unchanged records count as content for the emptiness check, even though nothing was
             // added, removed, modified or moved.
             c.record_summary = RecordChangesetSummary{.unchanged = 4, .semantic_diff_available = true};
         },
         "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatasetChangeset changeset = c.record ? record_changeset() : image_changeset();
        c.change(changeset);
        EXPECT_EQ(error_of(changeset.validate_fields()), c.expected);
    }
}

TEST(DatasetChangeset, ReadingVerifiesStructureAndIdentity) {
    DatasetChangeset c = image_changeset({1, 0, 0, 0}, "all_files_v2");
    const std::string stored = *c.to_json();
    auto round = DatasetChangeset::from_json(stored);
    ASSERT_TRUE(round.ok()) << error_of(round);
    EXPECT_EQ(*round->to_json(), stored);

    // A null member of the other schema reads as absent, so the recomputed identity still matches
    // the stored one.
    auto with_null =
        DatasetChangeset::from_json(replaced(stored, "\"coverage\"", "\"record_summary\": null, \"coverage\""));
    ASSERT_TRUE(with_null.ok()) << error_of(with_null);
    EXPECT_EQ(with_null->changeset_id, c.changeset_id);

    // Only the boolean row needs the record form, because the image summary has no flags.
    const std::string record = *record_changeset().to_json();
    struct Case {
        const char* name;
        std::string text;
        std::string expected_prefix;
    };
    // The changed count is still valid by itself, so only the identity comparison can catch it.
    // The coverage row breaks both the descriptor and the identity, and the descriptor error is
    // expected because validation comes first. In the row with a number as summary, the added x
    // member keeps the braces balanced, so the input stays well-formed JSON and the wrong type is
    // what gets reported.
    const Case cases[] = {
        {"changed count", replaced(stored, "\"removed\": 0", "\"removed\": 5"),
         "changeset_id does not match changeset content"},
        {"algorithm of the other coverage",
         replaced(stored, "\"coverage\": \"all_files_v2\"", "\"coverage\": \"supported_media_v1\""),
         "schema-1 changeset descriptor is invalid"},
        {"flag given as a number", replaced(record, "\"byte_only_changed\": false", "\"byte_only_changed\": 0"),
         "invalid dataset changeset JSON: invalid type: integer `0`, expected a boolean"},
        {"summary member missing", replaced(stored, ",\n    \"moved\": 0", ""),
         "invalid dataset changeset JSON: missing field `moved`"},
        {"negative count", replaced(stored, "\"removed\": 0", "\"removed\": -1"),
         "invalid dataset changeset JSON: invalid value: integer `-1`, expected u64"},
        {"summary not an object", replaced(stored, "\"summary\": {", "\"summary\": 1, \"x\": {"),
         "invalid dataset changeset JSON: invalid type: integer `1`, expected struct ChangesetSummary"},
        {"missing changeset id", replaced(stored, ",\n  \"changeset_id\": \"" + c.changeset_id + "\"", ""),
         "invalid dataset changeset JSON: missing field `changeset_id`"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string got = error_of(DatasetChangeset::from_json(k.text));
        // Prints the whole message on failure, since the comparison covers only its start.
        EXPECT_EQ(got.rfind(k.expected_prefix, 0), 0u) << got;
    }
}

// Asking for a member that belongs to the other schema ends the process instead of returning an
// error, so callers must know the schema before they use these accessors. GoogleTest runs suites
// whose names end in DeathTest ahead of the others.
TEST(ChangeRecordAccessorsDeathTest, TheOtherSchemasMemberIsAnInternalError) {
    // The threadsafe style starts the test binary again for each expected death, so the objects
    // below are rebuilt in every child process and their setup must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ChangeDeclaration image = image_declaration();
    const ChangeDeclaration state = state_declaration();
    const DatasetChangeset files = image_changeset();
    const DatasetChangeset records = record_changeset();
    // The matching accessors come first, to show that the deaths below are caused by the schema
    // and not by the accessors failing in general.
    EXPECT_EQ(base_inventory_id(image), kInv);
    EXPECT_EQ(base_state_id(state), kState);
    EXPECT_EQ(summary(files), (ChangesetSummary{1, 0, 0, 0}));
    EXPECT_EQ(candidate_state_id(records), kState2);
    // The text is matched against what the dying process writes to standard error, so each message
    // must name the accessor or the missing identity. Declarations and changesets share some
    // accessor names, and the wording tells the two apart.
    EXPECT_DEATH(base_inventory_id(state), "base_inventory_id is only available on imagefolder declarations");
    EXPECT_DEATH(base_state_id(image), "validated declarations contain a base state identity");
    EXPECT_DEATH(base_inventory_id(records), "base_inventory_id is only available on imagefolder changesets");
    EXPECT_DEATH(candidate_inventory_id(records), "candidate_inventory_id is only available on imagefolder changesets");
    EXPECT_DEATH(summary(records), "summary is only available on imagefolder changesets");
    EXPECT_DEATH(base_state_id(files), "validated changesets contain a base state identity");
    EXPECT_DEATH(candidate_state_id(files), "validated changesets contain a candidate state identity");
}

}  // namespace vostrel_core::store
