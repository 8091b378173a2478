/*
 * Tests the JSONL quality policy from its JSON document to its stored form. Small builders
 * assemble documents as text, from_json checks and normalises them, and the result is compared
 * through its rendered JSON, its error text or its policy_id. That identity is a hash of the
 * canonical content, so equivalent spellings share it and any stored or supplied id can be checked
 * against it. Further cases cover pattern compilation, reading from a path, judging single field
 * values, and publishing to and loading from a workspace store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/policy.hpp"
#include "store/workspace_store.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

namespace {

// A policy document around the given "fields" object text.
std::string policy_with(const std::string& fields, const std::string& mode = "full") {
    // Both arguments are pasted in without escaping, so fields must be JSON text already, and a
    // test can pass a deliberately wrong shape such as an array.
    return R"({"namespace":"vostrel","schema_version":1,"adapter":"jsonl","mode":")" + mode + R"(","fields":)" +
           fields + "}";
}

// A "fields" object of n fields named f000, f001, ... each with the body.
std::string many_fields(int n, const std::string& body) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
        char name[16];
        // Three padded digits keep the names distinct and in index order up to the 257 fields used
        // here, the last being f256.
        std::snprintf(name, sizeof name, "f%03d", i);
        out += (i ? ",\"" : "\"") + std::string(name) + "\":" + body;
    }
    return out + "}";
}

// n copies of item, comma-separated.
std::string repeated(int n, const std::string& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

// The name is not escaped either, so it must not contain quotes or backslashes.
std::string one_member(const std::string& name, const std::string& body) { return "{\"" + name + "\":" + body + "}"; }

// Acceptance is turned into a marker text, so tables can compare accepted and refused documents in
// the same way and a failure shows the actual error.
std::string policy_error(std::string_view text) {
    auto r = JsonlQualityPolicy::from_json(text);
    return r.ok() ? std::string("<accepted>") : r.error().render();
}

// Identity over the canonical payload, computed with the blake3 Python
// package over b"vostrel-jsonl-quality-policy-v1\0" + payload.
constexpr std::string_view kLabelPolicyId = "policy_45172ba852cd5bcb1179db08ca82b2ffe4a457edd194b8882b2affb0cef7babe";

}  // namespace

TEST(JsonlQualityPolicy, IdentityCoversTheCanonicalPayload) {
    // Written out of order, with repeats: the identity is the canonical one.
    auto p = JsonlQualityPolicy::from_json(
        policy_with(R"({"label":{"enum":["dog","cat","dog"],"types":["string","string"],"required":true}})"));
    // Repeated types and enum members are dropped and the order of the rest does not matter: dog,
    // cat, dog and cat, dog lead to the same identity.
    ASSERT_TRUE(p.ok()) << p.error().render();
    EXPECT_EQ(p->policy_id, kLabelPolicyId);

    std::string with_id = policy_with(R"({"label":{"required":true,"types":["string"],"enum":["cat","dog"]}})");
    // Inserting at size() - 1 puts the member just before the closing brace of the document.
    with_id.insert(with_id.size() - 1, ",\"policy_id\":\"" + std::string(kLabelPolicyId) + "\"");
    EXPECT_EQ(policy_error(with_id), "<accepted>");
    std::string other = with_id;
    // Index 8 from the start of policy_45 is the 5, so the id becomes policy_46 and so on. It
    // keeps the right form and length, and only the comparison with the content can refuse it.
    other[other.find("policy_45") + 8] = '6';
    EXPECT_EQ(policy_error(other), "quality policy identity does not match its content");
    std::string empty_id = policy_with(R"({"label":{}})");
    empty_id.insert(empty_id.size() - 1, R"(,"policy_id":"")");
    EXPECT_EQ(policy_error(empty_id), "<accepted>");
}

// Types are sorted by name and enum members are grouped by type in the same order. Numbers inside
// the enum follow their canonical text, not their value, so 1e1 (ten) comes before 2e0 (two), and
// 2 and 2.0 merge into one. Members that were left out appear as false when they are flags, while
// an absent or null bound, enum or pattern is not written.
TEST(JsonlQualityPolicy, NormalisesTypesEnumsAndNumbers) {
    auto p = JsonlQualityPolicy::from_json(policy_with(
        R"({"score":{"types":["number"],"minimum":1.50,"maximum":100},)"
        R"("tag":{"types":["string","string","number","boolean"],"enum":[2,2.0,10,"a",true],"pattern":null}})",
        "changed_only"));
    ASSERT_TRUE(p.ok()) << p.error().render();
    const std::string expected = R"({
  "namespace": "vostrel",
  "schema_version": 1,
  "adapter": "jsonl",
  "mode": "changed_only",
  "fields": {
    "score": {
      "required": false,
      "nullable": false,
      "types": [
        "number"
      ],
      "minimum": 15e-1,
      "maximum": 1e2,
      "unique": false
    },
    "tag": {
      "required": false,
      "nullable": false,
      "types": [
        "boolean",
        "number",
        "string"
      ],
      "enum": [
        true,
        1e1,
        2e0,
        "a"
      ],
      "unique": false
    }
  },
  "policy_id": ")" + p->policy_id +
                                 R"("
})";
    // The id is spliced in from the parsed policy, so this comparison covers the layout and the
    // normalised content but not the hash value itself.
    EXPECT_EQ(p->to_json().value(), expected);

    // The stored form reads back to the same policy.
    auto again = JsonlQualityPolicy::from_json(expected);
    ASSERT_TRUE(again.ok()) << again.error().render();
    // Reading back also checks the embedded policy_id, so the canonical number texts such as 15e-1
    // must normalise to themselves.
    EXPECT_EQ(*again, *p);

    // Bounds are never rounded.
    const std::string digits(400, '7');
    auto exact =
        JsonlQualityPolicy::from_json(policy_with(one_member("n", R"({"types":["number"],"minimum":)" + digits + "}")));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact->fields.at("n").minimum, digits + "e0");
}

TEST(JsonlQualityPolicy, RefusesWhatBreaksARule) {
    // One byte over the longest pattern accepted, 4096.
    const std::string long_pattern(4097, 'a');
    const std::string pattern_field = R"({"types":["string"],"pattern":"a"})";
    const std::string unique_field = R"({"types":["string"],"unique":true})";
    struct Case {
        std::string document;
        // The whole rendered error is compared, so each row fixes which rule speaks as well as
        // that one does. The 257 enum members are equal and would collapse to one, yet the row is
        // refused: the size is checked before repeats are dropped. A numeric range needs number as
        // the sole type, so number with string is refused, and uniqueness does not allow array
        // among the types.
        std::string error;
    } cases[] = {
        {policy_with(one_member("t", R"({"types":["integer"]})")), "quality policy field t has an unsupported type"},
        {policy_with(one_member("t", R"({"types":["string"],"enum":[]})")),
         "quality policy field t enum size is invalid"},
        {policy_with(one_member("t", R"({"types":["number"],"enum":[)" + repeated(257, "1") + "]}")),
         "quality policy field t enum size is invalid"},
        {policy_with(one_member("t", R"({"enum":["a"]})")), "quality policy field t enum requires declared types"},
        {policy_with(one_member("t", R"({"types":["string"],"enum":[null]})")),
         "quality policy field t enum member has an invalid type"},
        {policy_with(one_member("t", R"({"types":["string"],"enum":[1]})")),
         "quality policy field t enum member has an invalid type"},
        {policy_with(one_member("t", R"({"types":["number"],"minimum":5,"maximum":4.99})")),
         "quality policy field t has minimum greater than maximum"},
        {policy_with(one_member("t", R"({"types":["number","string"],"minimum":1})")),
         "quality policy field t numeric range requires type number"},
        {policy_with(one_member("t", R"({"pattern":"a"})")), "quality policy field t pattern requires type string"},
        {policy_with(one_member("t", R"({"types":["string"],"pattern":")" + long_pattern + "\"}")),
         "quality policy field t pattern is too large"},
        {policy_with(many_fields(65, pattern_field)), "quality policy has too many regex fields"},
        {policy_with(many_fields(5, unique_field)), "quality policy has more than 4 unique fields"},
        {policy_with(one_member("t", R"({"unique":true})")), "quality policy field t uniqueness requires scalar types"},
        {policy_with(one_member("t", R"({"types":["array","string"],"unique":true})")),
         "quality policy field t uniqueness requires scalar types"},
        {policy_with(one_member("", "{}")), "quality policy field name is invalid"},
        {policy_with(one_member(std::string(1025, 'n'), "{}")), "quality policy field name is invalid"},
        {policy_with("{}"), "quality policy must declare 1 to 256 fields"},
        {policy_with(many_fields(257, "{}")), "quality policy must declare 1 to 256 fields"},
        // The first failing field in name order is the one named.
        {policy_with(R"({"b":{"types":["x"]},"a":{"types":["y"]}})"), "quality policy field a has an unsupported type"},
        {R"({"namespace":"other","schema_version":1,"adapter":"jsonl","mode":"full","fields":{"a":{}}})",
         "unsupported JSONL quality policy identity or schema"},
        {R"({"namespace":"vostrel","schema_version":2,"adapter":"jsonl","mode":"full","fields":{"a":{}}})",
         "unsupported JSONL quality policy identity or schema"},
    };
    // Some documents run to many kilobytes, so the failure message shows only their first 200
    // characters.
    for (const Case& c : cases) EXPECT_EQ(policy_error(c.document), c.error) << c.document.substr(0, 200);

    // Structure errors carry the reader's message behind the fixed text.
    const std::string structural[] = {
        policy_with(one_member("t", R"({"description":"x"})")),
        policy_with(R"({"a":{},"a":{}})"),
        policy_with(one_member("t", "{}"), "sometimes"),
        policy_with(one_member("t", R"({"required":null})")),
        policy_with("[]"),
        policy_with(one_member("t", "{}")) + " {}",
        R"({"namespace":"vostrel","schema_version":1,"adapter":"jsonl","mode":"full","fields":{"a":{}},"description":1})",
    };
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The rest of the message comes from the JSON reader and is left open here.
    for (const std::string& doc : structural)
        EXPECT_EQ(policy_error(doc).rfind("invalid JSONL quality policy: ", 0), 0u)
            << doc << " -> " << policy_error(doc);
    // A repeated field name is an error rather than a silent override, and the message names the
    // field.
    EXPECT_NE(policy_error(policy_with(R"({"a":{},"a":{}})")).find("duplicate quality policy field a"),
              std::string::npos);
    EXPECT_NE(policy_error(policy_with("[]")).find("a map with unique quality policy field names"), std::string::npos);

    // The engine's own message follows the fixed text.
    const std::string unbalanced = policy_error(policy_with(one_member("t", R"({"types":["string"],"pattern":"(a"})")));
    EXPECT_EQ(unbalanced.rfind("quality policy field t pattern is invalid: ", 0), 0u) << unbalanced;
    // A longer message than the fixed text proves that the engine's explanation was really added.
    EXPECT_GT(unbalanced.size(), std::string("quality policy field t pattern is invalid: ").size());
}

// The accepted side of the limits refused above: 4096 pattern bytes, 64 patterns, 4 unique fields,
// a name of 1024 bytes and 256 fields. A minimum may equal the maximum even when spelled
// differently, as with 5 and 5.0. Null stands for an absent enum, bound or pattern, while a null
// required flag is a structure error.
TEST(JsonlQualityPolicy, AcceptsWhatStaysWithinTheBounds) {
    const std::string unique_field = R"({"types":["number","string"],"unique":true})";
    const std::string cases[] = {
        policy_with(one_member("t", R"({"types":["number"],"minimum":5,"maximum":5.0})")),
        policy_with(one_member("t", R"({"types":["string"],"pattern":")" + std::string(4096, 'a') + "\"}")),
        policy_with(many_fields(64, R"({"types":["string"],"pattern":"a"})")),
        policy_with(many_fields(4, unique_field)),
        policy_with(one_member(std::string(1024, 'n'), "{}")),
        policy_with(many_fields(256, "{}")),
        policy_with(one_member("t", R"({"enum":null,"minimum":null,"maximum":null,"pattern":null})")),
    };
    for (const std::string& doc : cases) EXPECT_EQ(policy_error(doc), "<accepted>") << doc.substr(0, 200);
}

TEST(JsonlQualityPolicy, PatternsFollowTheCompiledSizeLimit) {
    // Each letter class expands to hundreds of instructions: far past the limit.
    EXPECT_FALSE(compile_pattern("\\p{L}{1000}").ok());
    // This pattern has the same repeat count and is also short, but its class is a small ASCII
    // range. The limit therefore applies to the compiled program, not to the length of the pattern
    // or the number of repeats.
    EXPECT_TRUE(compile_pattern("[a-z]{1000}").ok());
    auto ok = compile_pattern("^[a-z]+$");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->search("cat"));
    EXPECT_FALSE(ok->search("Cat"));
    // The anchors match only at the ends of the whole text. If they also matched at line breaks,
    // the cat line alone would be enough.
    EXPECT_FALSE(ok->search("cat\ndog"));
    auto unanchored = compile_pattern("a");
    // The search is unanchored, so a pattern that must cover the whole value needs its own ^ and
    // $.
    EXPECT_TRUE(unanchored->search("cat"));
    auto unicode = compile_pattern("^\\p{Greek}.$");
    ASSERT_TRUE(unicode.ok()) << unicode.error().render();
    // Two characters in four bytes, alpha and e with acute accent. The dot must take the second
    // one whole; matching byte by byte would leave a byte before the end anchor.
    EXPECT_TRUE(unicode->search("\xce\xb1\xc3\xa9"));
}

TEST(JsonlQualityPolicy, ReadsOnlyDirectRegularFilesWithinTheLimit) {
    TempDir dir;
    const std::string valid = policy_with(one_member("label", "{}"));
    stdfs::path file = dir / "policy.json";
    // Spaces after the document are valid JSON whitespace, so padding brings the file to exactly
    // kMaxPolicyBytes without changing its meaning.
    write_file(file, valid + std::string(kMaxPolicyBytes - valid.size(), ' '));
    auto read = JsonlQualityPolicy::from_path(file);
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(read->fields.size(), 1u);

    stdfs::path big = dir / "big.json";
    // One byte more than the file above, so size is the only thing that can cause the refusal.
    write_file(big, valid + std::string(kMaxPolicyBytes + 1 - valid.size(), ' '));
    // The link leads to the valid file, which shows that it is refused for being a link and not
    // for its content.
    stdfs::create_symlink(file, dir / "link.json");
    stdfs::create_directory(dir / "dir.json");
    stdfs::path bad_utf8 = dir / "bad.json";
    // The brace and the quote take indexes 0 and 1, so the bad byte 0xff is at index 2, the
    // position named in the expected error.
    write_file(bad_utf8, "{\"\xff\"}");

    struct Case {
        stdfs::path path;
        std::string error;
    } cases[] = {
        {big, "JSONL quality policy exceeds 1048576 bytes"},
        {dir / "link.json", "JSONL quality policy must be a direct regular file"},
        {dir / "dir.json", "JSONL quality policy must be a direct regular file"},
        {bad_utf8, "JSONL quality policy is not valid UTF-8: invalid utf-8 sequence from index 2"},
    };
    for (const Case& c : cases) {
        auto r = JsonlQualityPolicy::from_path(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().render(), c.error);
    }
    auto missing = JsonlQualityPolicy::from_path(dir / "missing.json");
    ASSERT_FALSE(missing.ok());
    // Only the fixed part of the message is compared, because the text of the system error differs
    // between platforms. The error must still carry the system's code.
    EXPECT_EQ(missing.error().render().rfind("cannot inspect JSONL quality policy path: ", 0), 0u);
    EXPECT_TRUE(missing.error().has_os_error());
}

// Judges one value at a time: the field must be declared, an absent value passes only if the field
// is not required, a present null only if it is nullable, and other values must satisfy type,
// enum, pattern and range together. So "cow" fits the pattern but fails the enum. Bounds compare
// exactly: 0.30 equals the maximum 0.3, while 0.30000000000000001 lies above it, although both
// round to the same double.
TEST(JsonlQualityPolicy, AcceptsFieldValuesByTheSameRules) {
    auto p = JsonlQualityPolicy::from_json(
        policy_with(R"({"label":{"required":true,"types":["string"],"enum":["cat","dog"],"pattern":"^c"},)"
                    R"("score":{"nullable":true,"types":["number"],"minimum":0,"maximum":0.3},)"
                    R"("key":{"types":["number","string"],"unique":true}})"));
    ASSERT_TRUE(p.ok()) << p.error().render();
    struct Case {
        std::string field;
        bool present;
        std::string value;
        bool accepted;
    } cases[] = {
        {"other", true, "1", false},       {"label", false, "null", false},
        {"score", false, "null", true},    {"score", true, "null", true},
        {"label", true, "null", false},    {"label", true, "\"cat\"", true},
        {"label", true, "\"dog\"", false},  // in the enum, but the pattern wants a leading c
        {"label", true, "\"cow\"", false}, {"label", true, "7", false},
        {"score", true, "0.30", true},     {"score", true, "0.30000000000000001", false},
        {"score", true, "-0", true},       {"key", true, "true", false},
        {"key", true, "\"x\"", true},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.value).value();
        auto accepted = p->accepts_field_value(c.field, c.present, value);
        ASSERT_TRUE(accepted.ok());
        EXPECT_EQ(*accepted, c.accepted) << c.field << " " << c.value;
    }
    // Uniqueness spans records and cannot be judged from a single value, so the policy only
    // reports which fields ask for it. An undeclared field gives false, not an error.
    EXPECT_TRUE(p->is_unique_field("key"));
    EXPECT_FALSE(p->is_unique_field("label"));
    EXPECT_FALSE(p->is_unique_field("other"));
}

TEST(JsonlQualityPolicy, StoreKeepsThePolicyUnderItsIdentity) {
    TempDir dir;
    auto store = store::WorkspaceStore::open(dir.path()).value();
    // The two policies differ only in the required flag, which is enough to give them different
    // identities.
    auto first = JsonlQualityPolicy::from_json(policy_with(one_member("label", R"({"required":true})"))).value();
    auto second = JsonlQualityPolicy::from_json(policy_with(one_member("label", "{}"))).value();

    auto id = publish_jsonl_quality_policy(store, first);
    ASSERT_TRUE(id.ok()) << id.error().render();
    EXPECT_EQ(*id, first.policy_id);
    const stdfs::path stored = dir / ("objects/jsonl-policies/" + first.policy_id + ".json");
    // The stored file holds exactly the bytes of to_json(), under a name made from the policy_id.
    // That is why publishing the same policy twice can succeed.
    EXPECT_EQ(read_file(stored), first.to_json().value());
    EXPECT_TRUE(publish_jsonl_quality_policy(store, first).ok());  // identical bytes: accepted again
    auto loaded = load_jsonl_quality_policy(store, first.policy_id);
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_EQ(*loaded, first);

    // A valid policy filed under another policy's name.
    write_file(stored, second.to_json().value());
    // The file now holds a valid document whose own id matches its content, so parsing succeeds
    // and only the comparison with the requested id can catch the swap.
    auto misfiled = load_jsonl_quality_policy(store, first.policy_id);
    ASSERT_FALSE(misfiled.ok());
    EXPECT_EQ(misfiled.error().render(), "quality policy identity does not match its filename");

    JsonlQualityPolicy renamed = second;
    // policy_id is a plain member that can be changed without touching the content. Publishing
    // therefore checks it against the content first, or a policy could be stored under an identity
    // that belongs to another.
    renamed.policy_id = first.policy_id;
    auto refused = publish_jsonl_quality_policy(store, renamed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().render(), "quality policy identity does not match its content");
}

}  // namespace vostrel_core::records
