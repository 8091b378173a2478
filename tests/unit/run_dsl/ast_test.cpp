/*
 * Checks how a run task tree becomes canonical JSON and an intent id, and how that JSON is read
 * back. The tests that need a tree compile one DSL text, change single members and compare the
 * bytes or the identity that result. The insertion-order and pretty forms must agree with the
 * canonical bytes, and reading those bytes must give back an equal tree. The last tests pin the
 * messages for unreadable JSON and the quoting of SQL names.
 */
#include "run_dsl/ast.hpp"

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "run_dsl/parser.hpp"

namespace vostrel_core::run_dsl {
namespace {

// Builds a tree that holds each of the ten prepare operations once, then an aggregate. Other tests
// rely on the positions: the filter is step 1 and the fill is step 7, so a new operation in the
// middle of this text breaks them. The source identity `id` joins the first select, which is
// stored as `a`, `id`.
RunTaskAst sample_tree() {
    auto compiled = compile_dsl(
        "from a.csv source-id-field id prepare select a, filter a gte 0.5, rename a to b, cast b as number, trim b, "
        "case b lower, replace b 'x' to 2, fill b with null, drop-missing all b, dedupe by b keep error "
        "aggregate by b n=count(b), s=avg(c) export train 70 val 20 test 10 id-field n");
    EXPECT_TRUE(compiled.ok()) << compiled.error().render();
    return compiled->task_ast;
}

TEST(RunDslAst, IntentIsTheContentIdentityOfTheCanonicalBytes) {
    RunTaskAst tree = sample_tree();
    auto compiled = canonicalize_run_task(tree);
    ASSERT_TRUE(compiled.ok());
    blake3::Hasher hasher;
    // The length is given because the prefix ends in a zero byte: 21 characters plus the NUL make
    // 22. Without it the view would stop before the NUL and the hash would differ.
    hasher.update(std::string_view("vostrel-run-intent-v1\0", 22));
    hasher.update(compiled->canonical_json);
    EXPECT_EQ(compiled->intent_id, core::format_content_id("intent", hasher.finalize()));

    // A copy writes the same bytes; a declared format changes the identity.
    RunTaskAst copy = tree;
    EXPECT_EQ(canonicalize_run_task(copy)->canonical_json, compiled->canonical_json);
    // The `.csv` path gave the sample its format, so the reset turns `"csv"` into `null` in the
    // hashed bytes.
    copy.source.format.reset();
    EXPECT_NE(canonicalize_run_task(copy)->intent_id, compiled->intent_id);
}

TEST(RunDslAst, CanonicalFormEscapesOnlyTheStandardCharacters) {
    RunTaskAst tree = sample_tree();
    // The path is set on the tree directly, so no parser rule applies to it. The quote, backslash,
    // tab, newline and byte 0x01 must come out escaped, while 0x7f, the slash and the two-byte
    // character pass through unchanged.
    tree.source.path = std::string("\"\\\t\n\x01\x7f/\u00e9");
    tree.prepare.generated_source_id.reset();
    tree.source.format.reset();
    auto compiled = canonicalize_run_task(tree);
    EXPECT_NE(compiled->canonical_json.find("\"path\":\"\\\"\\\\\\t\\n\\u0001\x7f/\u00e9\",\"format\":null"),
              std::string::npos)
        << compiled->canonical_json;
    EXPECT_NE(compiled->canonical_json.find("\"generated_source_id\":null"), std::string::npos);
}

TEST(RunDslAst, ScalarNumbersKeepTheirText) {
    RunTaskAst tree = sample_tree();
    // A number built from text is written bare with its trailing zero, and the same characters as
    // a string are written in quotes. `std::get` throws if the sample's steps move. The closing
    // brace in the expected fragments proves that nothing follows the value.
    std::get<FilterStep>(tree.prepare.steps[1]).value = json::Value::number_text("1.50");
    std::get<FillMissingStep>(tree.prepare.steps[7]).value = json::Value("1.50");
    auto bytes = canonicalize_run_task(tree)->canonical_json;
    EXPECT_NE(bytes.find(R"("predicate":"gte","value":1.50})"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("field":"b","value":"1.50"})"), std::string::npos) << bytes;
}

TEST(RunDslAst, ValueAndPrettyFormsHoldTheSameMembers) {
    RunTaskAst tree = sample_tree();
    auto compiled = canonicalize_run_task(tree);
    json::Value value = run_task_value(tree);
    EXPECT_EQ(json::to_compact(value, json::KeyOrder::insertion), compiled->canonical_json);
    // Without an order argument the keys are sorted, so `export` comes first here, where the
    // canonical form starts with `namespace`.
    std::string sorted = json::to_compact(value);
    EXPECT_TRUE(sorted.starts_with(R"({"export":)")) << sorted;
    std::vector<std::string> keys;
    const json::Value sorted_value = value.sorted();
    for (const auto& m : sorted_value.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"export", "kind", "namespace", "prepare", "schema_version", "source",
                                              "transform"}));
    std::string pretty = run_task_pretty(tree);
    std::string squeezed;
    // Drops spaces and newlines outside string literals only, since blanks inside a value are
    // data. A quote after a backslash does not end a string; looking back one character is enough
    // because the sample's strings hold no backslash.
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        char c = pretty[i];
        if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
        if (!in_string && (c == ' ' || c == '\n')) continue;
        squeezed += c;
    }
    EXPECT_EQ(squeezed, compiled->canonical_json);
}

TEST(RunDslAst, ReadingRoundTripsAndSkipsUnknownMembers) {
    RunTaskAst tree = sample_tree();
    std::string text = canonicalize_run_task(tree)->canonical_json;
    auto back = read_run_task(text);
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(*back, tree);

    // Unknown members at several levels; the tag last in its object.
    std::string extra = text;
    const std::string select = R"({"op":"select","fields":["a","id"]})";
    // Moving `op` behind the other members shows that the reader does not need the tag first. If
    // the searched text were absent, `replace` would throw, so these edits cannot silently do
    // nothing.
    extra.replace(extra.find(select), select.size(), R"({"fields":["a","id"],"x":[1,{"y":2}],"op":"select"})");
    extra.replace(0, 1, R"({"extra":true,)");
    extra.replace(extra.find(R"("source":{)"), 10, R"("source":{"more":null,)");
    auto lenient = read_run_task(extra);
    ASSERT_TRUE(lenient.ok()) << lenient.error().render();
    EXPECT_EQ(*lenient, tree);
}

TEST(RunDslAst, ReadingFailuresNameTheProblem) {
    // The smallest readable document: `format` and `generated_source_id` may be left out. Reading
    // checks shape and integer range, not the DSL's rules, so splits of 0, 65535 and 1 and an
    // empty `id_field` are accepted here although `compile_dsl` refuses them.
    const std::string ok =
        R"({"namespace":"n","kind":"k","schema_version":9,"source":{"path":"p","source_id_field":{"mode":"auto","field":"f"}},)"
        R"("prepare":{"steps":[]},"transform":{"kind":"sql","sql":"s","generated":false},"export":{"splits":{"train":0,"val":65535,"test":1},"id_field":""}})";
    auto base = read_run_task(ok);
    ASSERT_TRUE(base.ok()) << base.error().render();
    EXPECT_FALSE(base->source.format.has_value());
    EXPECT_FALSE(base->prepare.generated_source_id.has_value());

    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = ok;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string message_start;
    };
    // The integer rows sit just past their limits: 256 for u8 and 65536 for u16, while the base
    // document already holds 65535. `drop-missing` is the DSL's spelling; the JSON tag is
    // `drop_missing`.
    const std::vector<Case> cases = {
        {with(R"("kind":"k",)", ""), "missing field `kind`"},
        {with(R"("path":"p",)", R"("path":"p","format":"CSV",)"),
         "unknown variant `CSV`, expected one of `csv`, `jsonl`, `parquet`"},
        {with(R"("mode":"auto")", R"("mode":"Auto")"), "unknown variant `Auto`, expected `auto` or `field`"},
        {with(R"("transform":{"kind":"sql","sql":"s","generated":false})", R"("transform":null)"),
         "invalid type: null, expected internally tagged enum RunTransformAst"},
        {with(R"("kind":"sql",)", ""), "missing field `kind`"},
        {with(R"("kind":"sql",)", R"("kind":"sql","kind":"sql",)"), "duplicate field `kind`"},
        {with(R"("kind":"sql")", R"("kind":"SQL")"), "unknown variant `SQL`, expected `sql` or `aggregate`"},
        {with(R"("generated":false)", R"("generated":0)"), "invalid type: integer `0`, expected a boolean"},
        {with(R"("steps":[])", R"("steps":[{"fields":[]}])"), "missing field `op`"},
        {with(R"("steps":[])", R"("steps":[{"op":"select","op":"select","fields":[]}])"), "duplicate field `op`"},
        {with(R"("steps":[])", R"("steps":[{"op":"drop-missing","fields":[],"mode":"any"}])"),
         "unknown variant `drop-missing`, expected one of `select`, `filter`, `rename`, `cast`, `trim`, `case`, "
         "`replace`, `fill_missing`, `drop_missing`, `dedupe`"},
        {with(R"("steps":[])", R"("steps":[{"op":3}])"), "invalid type: integer `3`, expected variant identifier"},
        {with(R"("steps":[])", R"("steps":[{"op":"filter","field":"a","predicate":"eq"}])"), "missing field `value`"},
        {with(R"("steps":[])", R"("steps":[{"op":"case","fields":[],"mode":"title"}])"),
         "unknown variant `title`, expected `lower` or `upper`"},
        {with(R"("steps":[])", R"("steps":[{"op":"cast","field":"a","type":"date"}])"),
         "unknown variant `date`, expected one of `string`, `integer`, `number`, `boolean`"},
        {with(R"("schema_version":9)", R"("schema_version":256)"), "invalid value: integer `256`, expected u8"},
        {with(R"("schema_version":9)", R"("schema_version":-1)"), "invalid value: integer `-1`, expected u8"},
        {with(R"("val":65535)", R"("val":65536)"), "invalid value: integer `65536`, expected u16"},
        {with(R"("path":"p",)", R"("path":"p","path":"q",)"), "duplicate field `path`"},
    };
    for (const auto& c : cases) {
        auto read = read_run_task(c.text);
        ASSERT_FALSE(read.ok()) << c.text;
        EXPECT_TRUE(read.error().render().starts_with(c.message_start)) << read.error().render();
    }
    // A null filter value is the JSON null, not a missing member.
    auto null_value =
        read_run_task(with(R"("steps":[])", R"("steps":[{"op":"filter","field":"a","predicate":"eq","value":null}])"));
    ASSERT_TRUE(null_value.ok()) << null_value.error().render();
    EXPECT_TRUE(std::get<FilterStep>(null_value->prepare.steps[0]).value.is_null());
}

// ASCII letters, digits and underscores stay bare unless a digit comes first; even `order` is left
// bare. Other names are wrapped in double quotes with inner ones doubled, so `a"b` becomes
// `"a""b"`, and an empty name becomes a bare pair of quotes.
TEST(RunDslAst, SqlIdentifiers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"_vostrel_source_id", "_vostrel_source_id"},
        {"id", "id"},
        {"Score_2", "Score_2"},
        {"order", "order"},
        {"2id", "\"2id\""},
        {"my id", "\"my id\""},
        {"a-b", "\"a-b\""},
        {"\u00e9", "\"\u00e9\""},
        {"a\"b", "\"a\"\"b\""},
        {"", "\"\""},
    };
    for (const auto& [name, sql] : cases) EXPECT_EQ(sql_identifier(name), sql) << name;
}

}  // namespace
}  // namespace vostrel_core::run_dsl
