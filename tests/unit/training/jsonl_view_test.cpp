/*
 * Pins down how a subset recipe selects records from a JSONL source and how the chosen view gets
 * its identity. Recipe text is parsed, checked and normalized; the result then decides on each
 * record through its clauses and on each record identifier through its sample. A binding joins the
 * recipe with the source text, the counts and the digests of the selected records, giving an ID
 * that ignores their order. Stored bindings are read as written and need a separate validate call.
 * The small helpers build JSON by joining text, so a case can hold deliberately broken input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.hpp"
#include "records/number.hpp"
#include "training/jsonl_view.hpp"

using namespace vostrel_core;
using training::JsonlSubsetRecipe;
using training::JsonlSubsetViewBinding;

namespace {

// Both arguments go in as raw JSON. Extra follows the where list directly, so it must begin with
// its own comma.
std::string recipe_text(std::string_view where, std::string_view extra = "") {
    return R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":)" + std::string(where) +
           std::string(extra) + "}";
}

// Rest is raw JSON that begins with a comma, such as ,"value":1. The field is not escaped, so it
// must not contain quotes or backslashes.
std::string clause(std::string_view field, std::string_view op, std::string_view rest = "") {
    return R"({"field":")" + std::string(field) + R"(","op":")" + std::string(op) + "\"" + std::string(rest) + "}";
}

// The innermost-first chain rendered outermost first.
std::string recipe_failure(std::string_view text) {
    auto r = JsonlSubsetRecipe::from_json(text);
    return r.ok() ? std::string("ok") : r.error().render();
}

JsonlSubsetRecipe parsed_recipe(std::string_view text) {
    auto r = JsonlSubsetRecipe::from_json(text);
    // EXPECT is used because ASSERT cannot return from a function that gives back a value.
    EXPECT_TRUE(r.ok()) << r.error().render();
    return std::move(r).value();
}

json::Value record(std::string_view text) { return json::parse_data(text).value(); }

// The argument is JSON text, so 1 is a number while a string identifier would need its quotes. The
// result is dereferenced unchecked, so callers must pass an identifier that has a digest.
blake3::Digest id_digest(std::string_view id_json) { return *records::jsonl_record_id_digest(record(id_json)); }

// One test swaps rev_00 for another revision of the same length and expects a different view ID.
const std::string kSource =
    R"({"dataset_id":"ds_00","revision_id":"rev_00","state_id":"recordstate_00","dataset_content_id":"records_00",)"
    R"("id_field":"id","assurance":"structural"})";

}  // namespace

TEST(SubsetRecipe, RefusalsNameTheBrokenRule) {
    // The names give the lengths: 256 is the longest seed allowed, and 257 and 4097 are each one
    // byte past a limit.
    std::string s256(256, 'x'), s257(257, 'x'), lit4097(4097, 'a');
    std::string values257 = "[";
    // The values are all distinct, so removing duplicates could not bring the list down to 256.
    for (int i = 0; i < 257; ++i) values257 += (i ? "," : "") + std::to_string(i);
    values257 += "]";
    std::string clauses65 = "[";
    // Distinct field names keep the duplicate rule out of it, leaving the count of 65 as the only
    // fault.
    for (int i = 0; i < 65; ++i) clauses65 += (i ? "," : "") + clause("f" + std::to_string(i), "exists");
    clauses65 += "]";
    // Size comes first: 65537 spaces are reported as too long, not as bad JSON. Next come reading
    // errors, which carry a position, and then the rules on content, which do not. So a rate of
    // 70000 fails as a number too big for 16 bits, while 10001 is read and then refused by range.
    struct Case {
        // An explicit null counts as given: exists with "value":null is refused for having a
        // literal. Likewise 1 and 1.0 for the same field are duplicates, since numbers are
        // compared by value. An array may leave out where and sample at the end, but not the
        // schema version.
        std::string text;
        std::string message;
    } cases[] = {
        {std::string(65537, ' '), "subset recipe exceeds 65536 bytes"},
        {R"({"namespace":"vostrel","namespace":"vostrel"})",
         "invalid subset recipe: invalid JSON: duplicate JSON object member \"namespace\" at line 1 column 34"},
        {R"({"namespace":"vostrel","kind":"subset_view"})",
         "invalid subset recipe: missing field `schema_version` at line 1 column 44"},
        {recipe_text("[]", R"(,"extra":1)"),
         "invalid subset recipe: unknown field `extra`, expected one of `namespace`, `kind`, `schema_version`, `where`, "
         "`sample` at line 1 column 81"},
        {recipe_text("[" + clause("a", "like") + "]"),
         "invalid subset recipe: unknown variant `like`, expected one of `exists`, `missing`, `is_null`, `eq`, `in`, "
         "`lt`, `lte`, `gt`, `gte` at line 1 column 96"},
        {recipe_text("[" + clause("a", "in", R"(,"values":null)") + "]"),
         "invalid subset recipe: invalid type: null, expected a sequence at line 1 column 108"},
        {recipe_text("[]", R"(,"sample":{"rate_bps":70000,"seed":"s"})"),
         "invalid subset recipe: invalid value: integer `70000`, expected u16 at line 1 column 100"},
        {R"(["vostrel","subset_view"])",
         "invalid subset recipe: invalid length 2, expected struct JsonlSubsetRecipe with 5 elements at line 1 column 25"},
        {R"({"namespace":"Vostrel","kind":"subset_view","schema_version":1})",
         "unsupported subset recipe identity or schema"},
        {R"({"namespace":"vostrel","kind":"subset_view","schema_version":2})",
         "unsupported subset recipe identity or schema"},
        {recipe_text(clauses65), "subset recipe exceeds 64 predicates"},
        {recipe_text("[" + clause("", "exists") + "]"), "subset predicate field is invalid"},
        {recipe_text("[" + clause(std::string(1025, 'f'), "exists") + "]"), "subset predicate field is invalid"},
        {recipe_text("[" + clause("a", "exists", R"(,"value":null)") + "]"),
         "subset predicate operator does not accept a literal"},
        {recipe_text("[" + clause("a", "eq", R"(,"values":[1])") + "]"), "subset eq predicate does not accept values"},
        {recipe_text("[" + clause("a", "eq") + "]"), "subset eq predicate requires value"},
        {recipe_text("[" + clause("a", "in", R"(,"value":1)") + "]"), "subset in predicate does not accept value"},
        {recipe_text("[" + clause("a", "in") + "]"), "subset in predicate requires values"},
        {recipe_text("[" + clause("a", "in", R"(,"values":[])") + "]"),
         "subset in predicate requires between 1 and 256 values"},
        {recipe_text("[" + clause("a", "in", ",\"values\":" + values257) + "]"),
         "subset in predicate requires between 1 and 256 values"},
        {recipe_text("[" + clause("a", "gt", R"(,"values":[1])") + "]"),
         "numeric subset predicate does not accept values"},
        {recipe_text("[" + clause("a", "gt") + "]"), "numeric subset predicate requires value"},
        {recipe_text("[" + clause("a", "gt", R"(,"value":"5")") + "]"),
         "numeric subset predicate requires a JSON number"},
        {recipe_text("[" + clause("a", "eq", ",\"value\":\"" + lit4097 + "\"") + "]"),
         "subset string literal exceeds 4096 bytes"},
        {recipe_text("[" + clause("a", "eq", R"(,"value":[1])") + "]"),
         "subset predicates accept only scalar JSON literals"},
        {recipe_text("[" + clause("a", "eq", R"(,"value":1)") + "," + clause("a", "eq", R"(,"value":1.0)") + "]"),
         "subset recipe contains a duplicate predicate"},
        {recipe_text("[]", R"(,"sample":{"rate_bps":0,"seed":"s"})"),
         "subset sample rate_bps must be between 1 and 10000"},
        {recipe_text("[]", R"(,"sample":{"rate_bps":10001,"seed":"s"})"),
         "subset sample rate_bps must be between 1 and 10000"},
        {recipe_text("[]", R"(,"sample":{"rate_bps":10000,"seed":""})"),
         "subset sample seed must be between 1 and 256 bytes"},
        {recipe_text("[]", ",\"sample\":{\"rate_bps\":5,\"seed\":\"" + s257 + "\"}"),
         "subset sample seed must be between 1 and 256 bytes"},
        // Accepted at the bounds.
        {recipe_text("[" + clause(std::string(1024, 'f'), "exists") + "]"), "ok"},
        {recipe_text("[]", ",\"sample\":{\"rate_bps\":5,\"seed\":\"" + s256 + "\"}"), "ok"},
        {recipe_text("[" + clause("a", "eq", ",\"value\":\"" + std::string(4096, 'a') + "\"") + "]"), "ok"},
        {R"(["vostrel","subset_view",1])", "ok"},
    };
    // The text is cut to 200 bytes in the failure output because some cases run to tens of
    // thousands.
    for (const auto& c : cases) EXPECT_EQ(recipe_failure(c.text), c.message) << c.text.substr(0, 200);
}

// Recipes that select the same records in these ways must end up equal and share an ID. Clauses
// are sorted, list values are sorted with duplicates removed, and numbers take one spelling, so 1,
// 0.1e1 and 10e-1 all become 1e0.
TEST(SubsetRecipe, EquivalentTextsNormalizeToOneIdentity) {
    std::string base =
        recipe_text("[" + clause("a", "eq", R"(,"value":1)") + "," + clause("b", "in", R"(,"values":[2,"1",1])") + "]");
    // A sample rate of 10000 keeps everything, so it is dropped along with its seed, and a null
    // sample counts as none. The seed is still checked first: the refusal table rejects an empty
    // one at this same rate.
    std::string variants[] = {
        recipe_text("[" + clause("b", "in", R"(,"values":[1.0,"1",2e0,1])") + "," +
                    clause("a", "eq", R"(,"value":0.1e1)") + "]"),
        recipe_text(
            "[" + clause("a", "eq", R"(,"value":10e-1)") + "," + clause("b", "in", R"(,"values":[2,"1",1])") + "]",
            R"(,"sample":{"rate_bps":10000,"seed":"any"})"),
        recipe_text("[" + clause("a", "eq", R"(,"value":1)") + "," + clause("b", "in", R"(,"values":[2,"1",1])") + "]",
                    R"(,"sample":null)"),
    };
    JsonlSubsetRecipe expected = parsed_recipe(base);
    // The values 2, "1", 1 come out as 1e0, 2e0, "1": the string "1" stays apart from the number
    // and follows both numbers.
    EXPECT_EQ(json::encode_compact(expected),
              R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":[)"
              R"({"field":"a","op":"eq","value":1e0},{"field":"b","op":"in","values":[1e0,2e0,"1"]}]})");
    for (const auto& v : variants) {
        JsonlSubsetRecipe r = parsed_recipe(v);
        EXPECT_EQ(r, expected) << v;
        EXPECT_EQ(r.recipe_id(), expected.recipe_id()) << v;
    }
    // No where member: an empty list, written out.
    EXPECT_EQ(json::encode_compact(parsed_recipe(R"({"namespace":"vostrel","kind":"subset_view","schema_version":1})")),
              R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":[]})");
    // "a b" sorts before "a": a space precedes the closing quote.
    JsonlSubsetRecipe ordered =
        parsed_recipe(recipe_text("[" + clause("a", "exists") + "," + clause("a b", "exists") + "]"));
    EXPECT_EQ(ordered.where[0].field, "a b");
    EXPECT_TRUE(ordered.recipe_id().starts_with("recipe_"));
    // Seven characters of prefix and 64 hex digits make 71.
    EXPECT_EQ(ordered.recipe_id().size(), 71u);
}

// validate compares and does not repair. A recipe altered after parsing is refused even when it
// still means the same.
TEST(SubsetRecipe, ValidateRefusesNonCanonicalRecipes) {
    JsonlSubsetRecipe r = parsed_recipe(recipe_text("[" + clause("b", "in", R"(,"values":[1,2])") + "]"));
    EXPECT_TRUE(r.validate().ok());
    // Holds the same two values in the wrong order, 2 before 1.
    std::swap((*r.where[0].values)[0], (*r.where[0].values)[1]);
    EXPECT_EQ(r.validate().error().render(), "subset recipe is not canonical");
    JsonlSubsetRecipe n = parsed_recipe(recipe_text("[" + clause("a", "gt", R"(,"value":1)") + "]"));
    // Equal in value to the canonical 1e0 but spelled differently, which is enough for refusal.
    n.where[0].value = json::Value::number_text("1.0");
    EXPECT_EQ(n.validate().error().render(), "subset recipe is not canonical");
}

// Field names are whole top-level keys, so a.b finds the key "a.b" and not b inside a. Types must
// agree for equality, and an array or object never equals a scalar. A missing field satisfies only
// missing; eq with null needs the field to be present.
TEST(SubsetRecipe, ClausesMatchByScalarKeysAndExactNumbers) {
    struct Case {
        std::string clause;
        std::string record;
        // Comparison is exact where a double would fail: 1e-400 would round to zero and
        // 1.0000000000000000000001 to 1, yet the first is greater than 0 and the second greater
        // than 1. The ordering operators do not hold for strings, null or missing fields, so "5"
        // is not greater than 4.
        bool holds;
    } cases[] = {
        {clause("v", "exists"), R"({"v":null})", true},
        {clause("v", "exists"), R"({"w":1})", false},
        {clause("v", "missing"), R"({"v":null})", false},
        {clause("v", "missing"), R"({})", true},
        {clause("v", "is_null"), R"({"v":null})", true},
        {clause("v", "is_null"), R"({})", false},
        {clause("v", "eq", R"(,"value":null)"), R"({"v":null})", true},
        {clause("v", "eq", R"(,"value":null)"), R"({})", false},
        {clause("v", "eq", R"(,"value":1)"), R"({"v":1.0})", true},
        {clause("v", "eq", R"(,"value":100)"), R"({"v":1e2})", true},
        {clause("v", "eq", R"(,"value":0)"), R"({"v":-0})", true},
        {clause("v", "eq", R"(,"value":1)"), R"({"v":"1"})", false},
        {clause("v", "eq", R"(,"value":true)"), R"({"v":"true"})", false},
        {clause("v", "eq", R"(,"value":true)"), R"({"v":true})", true},
        {clause("v", "eq", R"(,"value":"\u00c9")"), R"({"v":"E\u0301"})", false},  // no normalization
        {clause("v", "eq", R"(,"value":"a")"), R"({"v":"A"})", false},
        {clause("v", "eq", R"(,"value":1)"), R"({"v":[1]})", false},
        {clause("a.b", "exists"), R"({"a":{"b":1}})", false},
        {clause("a.b", "exists"), R"({"a.b":1})", true},
        {clause("v", "in", R"(,"values":["x",3,null])"), R"({"v":3.00})", true},
        {clause("v", "in", R"(,"values":["x",3,null])"), R"({"v":null})", true},
        {clause("v", "in", R"(,"values":["x",3,null])"), R"({"v":"y"})", false},
        {clause("v", "in", R"(,"values":["x",3,null])"), R"({"v":{}})", false},
        {clause("v", "gt", R"(,"value":4)"), R"({"v":"5"})", false},
        {clause("v", "gt", R"(,"value":4)"), R"({"v":5})", true},
        {clause("v", "gte", R"(,"value":4.5)"), R"({"v":4.50})", true},
        {clause("v", "lte", R"(,"value":4.5)"), R"({"v":4.50})", true},
        {clause("v", "lt", R"(,"value":4.5)"), R"({"v":4.50})", false},
        {clause("v", "lt", R"(,"value":1e-400)"), R"({"v":0})", true},
        {clause("v", "gt", R"(,"value":1)"), R"({"v":1.0000000000000000000001})", true},
        {clause("v", "gt", R"(,"value":1)"), R"({"v":null})", false},
        {clause("v", "gt", R"(,"value":1)"), R"({})", false},
    };
    for (const auto& c : cases) {
        // Each case parses its clause anew, so the literals pass through normalization before they
        // are matched.
        JsonlSubsetRecipe r = parsed_recipe(recipe_text("[" + c.clause + "]"));
        EXPECT_EQ(r.matches(record(c.record)), c.holds) << c.clause << " on " << c.record;
    }
    // Conjunction: every clause must hold.
    JsonlSubsetRecipe both =
        parsed_recipe(recipe_text("[" + clause("a", "exists") + "," + clause("b", "eq", R"(,"value":2)") + "]"));
    EXPECT_TRUE(both.matches(record(R"({"a":0,"b":2})")));
    EXPECT_FALSE(both.matches(record(R"({"a":0,"b":3})")));
    // An empty list has no clause to fail, so it accepts the record.
    EXPECT_TRUE(parsed_recipe(recipe_text("[]")).matches(record(R"({"x":1})")));
}

TEST(SubsetRecipe, SampleDependsOnSeedAndIdentityOnly) {
    // Rates are in hundredths of a percent: 2500 keeps about a quarter of the records and 1 keeps
    // about one in ten thousand.
    JsonlSubsetRecipe quarter = parsed_recipe(recipe_text("[]", R"(,"sample":{"rate_bps":2500,"seed":"s1"})"));
    JsonlSubsetRecipe other_seed = parsed_recipe(recipe_text("[]", R"(,"sample":{"rate_bps":2500,"seed":"s2"})"));
    JsonlSubsetRecipe one = parsed_recipe(recipe_text("[]", R"(,"sample":{"rate_bps":1,"seed":"s1"})"));
    int kept = 0, kept_other = 0, same = 0, kept_one = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        // Identifiers are the fixed numbers 0 to 3999, so the counts are the same on every run and
        // the limits below do not depend on chance.
        auto id = id_digest(std::to_string(i));
        bool a = quarter.includes_sample(id), b = other_seed.includes_sample(id);
        kept += a;
        kept_other += b;
        same += a == b;
        kept_one += one.includes_sample(id);
    }
    // Expects 1000 of 4000, give or take 200.
    EXPECT_NEAR(kept, n / 4, n / 20);
    EXPECT_NEAR(kept_other, n / 4, n / 20);
    // Agreement is 0.25 x 0.25 + 0.75 x 0.75 = 0.625, about 2500 of 4000; the limit of 2800 leaves
    // room for chance.
    EXPECT_LT(same, n * 7 / 10);  // seeds decorrelate (independent: ~62.5% agree)
    // The expected count is 0.4, so a handful is already generous.
    EXPECT_LE(kept_one, 5);
    // 1 and 1.0 are the same numeric identity, hence the same decision.
    EXPECT_EQ(quarter.includes_sample(id_digest("1")), quarter.includes_sample(id_digest("1.0")));
    // Without a sample no identifier is turned away.
    EXPECT_TRUE(parsed_recipe(recipe_text("[]")).includes_sample(id_digest("7")));
}

// The view ID must move when the source, recipe, source count or selected records change, and must
// stay put when only the order of the records does.
TEST(SubsetViewBinding, IdentityBindsSourceRecipeCountsAndRecords) {
    JsonlSubsetRecipe r = parsed_recipe(recipe_text("[" + clause("a", "exists") + "]"));
    // Digests the identifier and the content separately, so a test can change one and keep the
    // other.
    auto pair = [](std::string_view id, std::string_view content) {
        return training::SelectedRecord{id_digest(id), records::canonical_record_digest(record(content))};
    };
    std::vector<training::SelectedRecord> forward{pair("1", R"({"a":1})"), pair("2", R"({"a":2})"),
                                                  pair("3", R"({"a":3})")};
    // Same records in the order 3, 1, 2.
    std::vector<training::SelectedRecord> backward{forward[2], forward[0], forward[1]};
    auto a = JsonlSubsetViewBinding::create(kSource, r, 5, forward).value();
    auto b = JsonlSubsetViewBinding::create(kSource, r, 5, backward).value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.selected_records, 3u);
    EXPECT_EQ(a.recipe_id, r.recipe_id());
    EXPECT_TRUE(a.view_id.starts_with("view_"));

    // Record 3 keeps its identifier but has new content, so only its content digest differs.
    std::vector<training::SelectedRecord> changed{forward[0], forward[1], pair("3", R"({"a":4})")};
    std::string other_source = kSource;
    other_source.replace(other_source.find("rev_00"), 6, "rev_01");
    // Each entry differs from the first binding in one input. The last selects nothing, which is
    // allowed.
    std::string ids[] = {
        JsonlSubsetViewBinding::create(kSource, r, 6, forward).value().view_id,
        JsonlSubsetViewBinding::create(kSource, r, 5, changed).value().view_id,
        JsonlSubsetViewBinding::create(other_source, r, 5, forward).value().view_id,
        JsonlSubsetViewBinding::create(kSource, parsed_recipe(recipe_text("[]")), 5, forward).value().view_id,
        JsonlSubsetViewBinding::create(kSource, r, 5, {}).value().view_id,
    };
    for (const auto& id : ids) EXPECT_NE(id, a.view_id);

    // The selection may equal the source count but not exceed it, so 3 of 3 passes and 3 of 2
    // fails; the source itself may hold up to 250000 records. Two entries with one identifier are
    // duplicates even though their contents differ.
    struct Case {
        std::uint64_t source_records;
        std::vector<training::SelectedRecord> pairs;
        std::string message;
    } cases[] = {
        {2, forward, "subset view record counts are invalid"},
        {250001, {}, "subset view record counts are invalid"},
        {250000, {}, "ok"},
        {3, forward, "ok"},
        {5, {forward[0], pair("1", R"({"a":9})")}, "subset view contains duplicate record identifiers"},
    };
    for (const auto& c : cases) {
        auto built = JsonlSubsetViewBinding::create(kSource, r, c.source_records, c.pairs);
        EXPECT_EQ(built.ok() ? "ok" : built.error().render(), c.message) << c.source_records;
    }
}

// Decoding restores the fields without judging them, and validate then checks form, counts and the
// match between recipe and recipe ID.
TEST(SubsetViewBinding, StoredBindingsAreCheckedOnRead) {
    JsonlSubsetRecipe r = parsed_recipe(recipe_text("[" + clause("b", "in", R"(,"values":[1,2])") + "]"));
    auto binding = JsonlSubsetViewBinding::create(kSource, r, 4, {}).value();
    std::string text = json::encode_pretty(binding);
    auto round = json::decode<JsonlSubsetViewBinding>(text).value();
    EXPECT_EQ(round, binding);
    EXPECT_TRUE(round.validate().ok());

    // Changes the last digit but leaves it a lower-case hex digit, so the ID stays well formed and
    // only a comparison of values can reject it.
    auto flip_last = [](std::string id) {
        id.back() = id.back() == '0' ? '1' : '0';
        return id;
    };
    JsonlSubsetViewBinding changed = binding;
    changed.recipe_id = flip_last(changed.recipe_id);
    EXPECT_EQ(changed.validate().error().render(), "subset recipe identity does not match its recipe");
    changed = binding;
    // The first letter from a to f is the e in the recipe_ prefix, so the ID becomes rEcipe_ and
    // fails on form before it is compared with the recipe.
    for (auto& ch : changed.recipe_id)
        if (ch >= 'a' && ch <= 'f') {
            ch = static_cast<char>(ch - 'a' + 'A');
            break;
        }
    EXPECT_EQ(changed.validate().error().render(), "subset recipe_id is invalid");
    changed = binding;
    // One digit short of the required 64.
    changed.view_id = "view_" + std::string(63, '0');
    EXPECT_EQ(changed.validate().error().render(), "subset view_id is invalid");
    changed = binding;
    // The source count is 4, so 5 selected records cannot be right.
    changed.selected_records = 5;
    EXPECT_EQ(changed.validate().error().render(), "subset view record counts are invalid");
    changed = binding;
    // The changed view ID passes because validate takes neither the source text nor the record
    // digests that create needs to derive it. Comparing with a freshly created binding is what
    // shows the difference.
    changed.view_id = flip_last(changed.view_id);
    EXPECT_TRUE(changed.validate().ok());
    EXPECT_NE(changed, binding);

    // A stored recipe is read as written, not normalized, and then refused.
    std::string reordered = text;
    auto at = reordered.find("1e0");
    ASSERT_NE(at, std::string::npos);
    // Turns the stored values 1, 2 into 2, 1. The second search starts after the text just
    // written, since otherwise it would find that 2e0 and undo the change.
    reordered.replace(at, 3, "2e0");
    reordered.replace(reordered.find("2e0", at + 3), 3, "1e0");
    auto read = json::decode<JsonlSubsetViewBinding>(reordered).value();
    EXPECT_EQ(read.validate().error().render(), "subset recipe is not canonical");

    // The malformed ID "x" draws no complaint here, as the missing member is what decoding
    // reports. Column 17 is the closing brace, where the reader learns that nothing more will
    // come.
    EXPECT_EQ(json::decode<JsonlSubsetViewBinding>(R"({"recipe_id":"x"})").error().render(),
              "missing field `recipe` at line 1 column 17");
    EXPECT_EQ(json::decode<JsonlSubsetViewBinding>("[]").error().render(),
              "invalid length 0, expected struct JsonlSubsetViewBinding with 5 elements at line 1 column 2");
}

// The caller passes the prefix without its underscore, and the function requires one before
// exactly 64 lower-case hex digits. The prefix is case-sensitive and must be the one asked for.
TEST(SubsetViewBinding, PrefixedDigestIsLowerCaseOnly) {
    std::string hex(64, 'a');
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"view_" + hex, true},
        {"view_" + std::string(64, 'A'), false},
        {"view_" + hex.substr(1), false},
        {"view_" + hex + "0", false},
        {"View_" + hex, false},
        {"view" + hex, false},
        {"recipe_" + hex, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(training::validate_prefixed_digest(c.value, "view", "subset view_id").ok(), c.ok) << c.value;
    // The third argument supplies the subject of the message, so callers can name the field that
    // was wrong.
    EXPECT_EQ(training::validate_prefixed_digest("x", "view", "subset view_id").error().render(),
              "subset view_id is invalid");
}
