/*
 * Runs whole task texts through `compile_dsl` and checks either the canonical JSON, the tree and
 * the intent id, or the exact error. Most of the work sits in tables: a row holds a task and the
 * fragment or error expected from it, and one loop compiles the rows in turn. Successful rows look
 * for a piece of the canonical form, while failing rows compare code, location, byte position and
 * text. Shared opening texts keep the rows short, and the expected positions depend on their
 * length.
 */
#include "run_dsl/parser.hpp"

#include <gtest/gtest.h>

#include "run_dsl/errors.hpp"

namespace vostrel_core::run_dsl {
namespace {

// Gives the loop a plain reference whether or not the result holds a DSL error. For a success, or
// for an error of another kind, it returns a blank static one, whose empty code then fails the
// comparison instead of a null pointer being read. Otherwise the reference comes from the result's
// own error, so the result must stay alive while it is used.
const RunDslError& dsl_error_of(const Result<CompiledRunTask>& r) {
    static const RunDslError none("", "", 0, "", "");
    if (r.ok()) return none;
    const auto* e = r.error().find<RunDslError>();
    return e ? *e : none;
}

// Compares the entire text, so member names, member order and defaults are all pinned at once. No
// transform, split or format is written in the task: the expected form still carries a generated
// query, 80/10/10 and a `null` format, since `data/rows` has no extension. A change to any of
// these also changes the intent id of existing tasks.
TEST(RunDslParser, CanonicalFormOfTheFilterExample) {
    auto compiled = compile_dsl(
        "from data/rows source-id-field auto prepare filter score gte 0.5 export id-field "
        "_vostrel_source_id");
    ASSERT_TRUE(compiled.ok()) << compiled.error().render();
    EXPECT_EQ(
        compiled->canonical_json,
        R"({"namespace":"vostrel","kind":"run_task","schema_version":1,"source":{"path":"data/rows","format":null,)"
        R"("source_id_field":{"mode":"auto","field":"_vostrel_source_id"}},"prepare":{"generated_source_id":)"
        R"("_vostrel_source_id","steps":[{"op":"filter","field":"score","predicate":"gte","value":0.5}]},)"
        R"("transform":{"kind":"sql","sql":"SELECT * FROM source ORDER BY _vostrel_source_id","generated":true},)"
        R"("export":{"splits":{"train":80,"val":10,"test":10},"id_field":"_vostrel_source_id"}})");
    // A 32-byte digest in hexadecimal takes 64 characters, so with the seven of the prefix the id
    // is 71 long.
    EXPECT_EQ(compiled->intent_id.size(), std::string("intent_").size() + 64);
    EXPECT_TRUE(compiled->intent_id.starts_with("intent_"));
}

// Each row pins one spelling rule by a fragment, so a change elsewhere in the canonical form does
// not disturb it. Keywords, types and modes may be written in any case and come out in lower case,
// as with `UPPER` and `Integer`.
TEST(RunDslParser, StepsAndTransformsInCanonicalForm) {
    struct Case {
        std::string task;
        std::string fragment;  // expected inside the canonical form
    };
    // Tasks built on this opening declare `id` as the source identity. That is why `select a, b`
    // is expected as `a`, `b`, `id`, while `select id,a` keeps its order and gains nothing.
    const std::string head = "from a.csv source-id-field id ";
    // A comma followed by a step name starts the next step, so `select a, filter a ne 'x', trim a`
    // gives three steps, but `select a, export, b` keeps `export` as a field. Quotes do not stop
    // `'select'` from being the operation or `'auto'` from being the mode. A declared format wins
    // over the extension: `a.csv format parquet` is parquet. A leading dot, as in `.hidden`, is
    // not an extension. An aggregate without `id-field` exports by its group field, and backtick
    // SQL is trimmed at both ends.
    const std::vector<Case> cases = {
        // The source identity joins every select list that lacks it.
        {head + "prepare select a, b export id-field a", R"("steps":[{"op":"select","fields":["a","b","id"]}])"},
        {head + "prepare select id,a export id-field a", R"({"op":"select","fields":["id","a"]})"},
        {head + "prepare select a, export, b export id-field a", R"("fields":["a","export","b","id"])"},
        {head + "prepare rename a to b export id-field b", R"({"op":"rename","from":"a","to":"b"})"},
        {head + "prepare cast a AS Integer export id-field a", R"({"op":"cast","field":"a","type":"integer"})"},
        {head + "prepare trim a,b export id-field a", R"({"op":"trim","fields":["a","b"]})"},
        {head + "prepare case a UPPER export id-field a", R"({"op":"case","fields":["a"],"mode":"upper"})"},
        {head + "prepare replace a 'x' to null export id-field a",
         R"({"op":"replace","field":"a","from":"x","to":null})"},
        {head + "prepare fill a with TRUE export id-field a", R"({"op":"fill_missing","field":"a","value":true})"},
        {head + "prepare DROP-MISSING all a, b export id-field a",
         R"({"op":"drop_missing","fields":["a","b"],"mode":"all"})"},
        {head + "prepare drop-missing a export id-field a", R"({"op":"drop_missing","fields":["a"],"mode":"any"})"},
        {head + "prepare dedupe by a, b export id-field a", R"({"op":"dedupe","by":["a","b"],"keep":"first"})"},
        {head + "prepare dedupe by a keep ERROR export id-field a", R"({"op":"dedupe","by":["a"],"keep":"error"})"},
        {head + "prepare select a, filter a ne 'x', trim a export id-field a",
         R"("steps":[{"op":"select","fields":["a","id"]},{"op":"filter","field":"a","predicate":"ne","value":"x"},{"op":"trim","fields":["a"]}])"},
        {head + "prepare 'select' a export id-field a", R"({"op":"select","fields":["a","id"]})"},
        {head + "aggregate by city n=COUNT(city), s = sum ( score ) export",
         R"("transform":{"kind":"aggregate","by":"city","aggregations":[{"alias":"n","function":"count","field":"city"},{"alias":"s","function":"sum","field":"score"}],"order_by":"city"},"export":{"splits":{"train":80,"val":10,"test":10},"id_field":"city"})"},
        {head + "aggregate by city n=count(city) export id-field n", R"("id_field":"n")"},
        {head + "transform `  SELECT * FROM source ORDER BY id \n` export id-field id",
         R"("transform":{"kind":"sql","sql":"SELECT * FROM source ORDER BY id","generated":false})"},
        {head + "export id-field 'my id'", R"("sql":"SELECT * FROM source ORDER BY \"my id\"","generated":true)"},
        {head + "export train +70 val 20 test 10 id-field id", R"("splits":{"train":70,"val":20,"test":10})"},
        {"FROM 'a b/x.CSV' SOURCE-ID-FIELD 'auto' EXPORT ID-FIELD _vostrel_source_id",
         R"("source":{"path":"a b/x.CSV","format":"csv","source_id_field":{"mode":"auto","field":"_vostrel_source_id"}})"},
        {"from ./dir/ source-id-field auto export id-field k", R"("path":"./dir/","format":null)"},
        {"from data source-id-field auto export id-field k", R"("format":null)"},
        {"from .hidden source-id-field auto export id-field k", R"("format":null)"},
        {"from a.csv format parquet source-id-field auto export id-field k", R"("format":"parquet")"},
        {"from a.x format JSONL source-id-field id export id-field id", R"("generated_source_id":null)"},
        // A name differing from the reserved one only by case is ordinary.
        {head + "export id-field _VOSTREL_SOURCE_ID", R"("id_field":"_VOSTREL_SOURCE_ID")"},
    };
    for (const auto& c : cases) {
        auto compiled = compile_dsl(c.task);
        ASSERT_TRUE(compiled.ok()) << c.task << ": " << compiled.error().render();
        EXPECT_NE(compiled->canonical_json.find(c.fragment), std::string::npos) << c.task << "\n"
                                                                                << compiled->canonical_json;
    }
}

// Uses `fill` to carry one scalar at a time into the canonical form. Numbers are normalised there,
// so different spellings of one value share an intent id: `1e3` and `1000.0` both give `1000.0`.
TEST(RunDslParser, ScalarsBecomeJsonValues) {
    struct Case {
        std::string word;
        std::string value;
    };
    // The long integers stand on the 64-bit limits. 18446744073709551615 is the largest unsigned
    // value and stays an integer; one more becomes a floating-point number. -9223372036854775809
    // is one below the smallest signed value and changes in the same way. Leading zeros, a plus
    // sign and the sign of `-0` disappear, and a number written with a point or an exponent keeps
    // a point or an exponent in its output. Quoted text stays a string even when it looks like a
    // number or a boolean.
    const std::vector<Case> cases = {
        {"007", "7"},
        {"-12", "-12"},
        {"-0", "0"},
        {"+5", "5"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1e3", "1000.0"},
        {"1000.0", "1000.0"},
        {"12.5", "12.5"},
        {"0.5", "0.5"},
        {".5", "0.5"},
        {"5.", "5.0"},
        {"0.00001", "0.00001"},
        {"1e16", "1e+16"},
        {"1.5e-7", "1.5e-7"},
        {"5e-324", "5e-324"},
        {"0.0", "0.0"},
        {"TRUE", "true"},
        {"Null", "null"},
        {"'TRUE'", "\"TRUE\""},
        {"'1.50'", "\"1.50\""},
    };
    for (const auto& c : cases) {
        auto compiled =
            compile_dsl("from a.csv source-id-field id prepare fill v with " + c.word + " export id-field id");
        ASSERT_TRUE(compiled.ok()) << c.word << ": " << compiled.error().render();
        // The closing brace is part of the search, because a shorter value could otherwise match
        // the start of a longer one: `"value":5` is also found in `"value":5.0`.
        EXPECT_NE(compiled->canonical_json.find(R"("field":"v","value":)" + c.value + "}"), std::string::npos)
            << c.word << "\n"
            << compiled->canonical_json;
    }
}

// Pins the errors as part of the interface: a user finds the fault by its position and mends it by
// the remediation. The scalar rows include `1e400`, which lies beyond the largest double, about
// 1.8e308, and is refused like `inf` and `nan` rather than stored as infinity.
TEST(RunDslParser, ErrorsCarryCodeLocationPositionAndText) {
    struct Case {
        std::string task;
        // `UNSUPPORTED_TASK` marks a feature outside the language, such as a URL, a join or a
        // loop. `RESERVED_FIELD_CONFLICT` marks a task that names the reserved field itself. Two
        // uses of that name still give `INVALID_DSL`: renaming it under `auto`, where it is the
        // source identity, and taking it as an aggregate alias, where it counts as a collision.
        std::string code;
        // Step and aggregate numbers start at zero and count the item being read, not the last
        // complete one. After `select a, filter a gt 1,` two steps are done, so the trailing comma
        // is reported against `prepare[2]`.
        std::string location;
        // Offset of the token at fault, or the length of the text when the input ends too early:
        // `from` alone gives 4. A trailing separator is reported at the comma itself. In `prepare
        // filter a gt 1, export` the 21 bytes before the comma follow the 30 of the opening, which
        // gives 51.
        std::uint64_t position;
        // An empty string here means that the row leaves the message unchecked. Some messages
        // repeat the user's text as written, as with the format `Xml`, but an unknown operation is
        // folded to lower case first, so `Frob` is reported as `frob`. Punctuation in its place is
        // shown as an empty name.
        std::string message;
        std::string remediation;  // checked when not empty
    };
    // Expected positions are this length plus the offset in the rest: `export train` is 12 bytes
    // long and ends too early, so its error is at 42. A change to this text shifts the position in
    // the rows that use it.
    const std::string head = "from a.csv source-id-field id ";         // 30 bytes
    // Needed for the rows where the reserved name is itself the source identity. The field in
    // `prepare rename _vostrel_source_id` starts 15 bytes in, hence 47.
    const std::string auto_head = "from a.csv source-id-field auto ";  // 32 bytes
    // Split values are checked in two stages. `-5` and `70000` cannot be held as a percentage
    // value and fail at the value itself, at 43. `0` and `65535` can be held and fail only when
    // all three are known, so the error points past them, at `id-field` or at the end of the text.
    // The row with 65535, 1 and 100 guards the addition: the true total is 65636, which would wrap
    // to exactly 100 in 16 bits and be accepted.
    const std::vector<Case> cases = {
        {"", "INVALID_DSL", "source", 0, "expected `from`", "start the task with `from <path>`"},
        {"to a.csv", "INVALID_DSL", "source", 0, "expected `from`", ""},
        {"from", "INVALID_DSL", "source.path", 4, "a value is missing", "provide a relative source path after `from`"},
        {"from https://h/a.csv source-id-field auto export id-field k", "UNSUPPORTED_TASK", "task", 5,
         "the task uses a source or control-flow feature outside Vostrel DSL v1",
         "use one local source and a linear from/prepare/transform/export task"},
        {"from ../a.csv source-id-field auto export id-field k", "INVALID_DSL", "source.path", 5,
         "source path `../a.csv` must name a child of the current working directory and cannot contain `..`",
         "use a source file or directory below the current working directory"},
        {"from a/../b source-id-field auto export id-field k", "INVALID_DSL", "source.path", 5,
         "source path `a/../b` must name a child of the current working directory and cannot contain `..`", ""},
        {"from /a.csv source-id-field auto export id-field k", "INVALID_DSL", "source.path", 5, "", ""},
        {"from ./. source-id-field auto export id-field k", "INVALID_DSL", "source.path", 5, "", ""},
        {"from '' source-id-field auto export id-field k", "INVALID_DSL", "source.path", 5, "", ""},
        {"from a.csv format", "INVALID_DSL", "source.format", 17, "a value is missing",
         "use one of: format csv, format jsonl, format parquet"},
        {"from a.csv format Xml source-id-field id", "INVALID_DSL", "source.format", 18,
         "unsupported source format `Xml`", "use one of: csv, jsonl, parquet"},
        {"from a.csv JOIN b", "UNSUPPORTED_TASK", "task", 11,
         "Vostrel DSL v1 does not support joins, branches, or loops", ""},
        {head + "loop", "UNSUPPORTED_TASK", "task", 30, "Vostrel DSL v1 does not support joins, branches, or loops",
         ""},
        {"from a.csv export id-field k", "INVALID_DSL", "source.source-id-field", 11,
         "the source row identity is required",
         "add `source-id-field <field>` or explicitly opt in with `source-id-field auto`"},
        {"from a.csv source-id-field", "INVALID_DSL", "source.source-id-field", 26, "a value is missing",
         "provide a field name or `auto` after `source-id-field`"},
        {"from a.csv source-id-field _vostrel_source_id export id-field k", "RESERVED_FIELD_CONFLICT",
         "source.source-id-field", 27, "`_vostrel_source_id` is reserved for source-id-field auto",
         "rename the input field or remove the explicit reserved-field reference"},
        {head + "export id-field _vostrel_source_id", "RESERVED_FIELD_CONFLICT", "export.id-field", 46, "", ""},
        {head + "id-field k", "INVALID_DSL", "export", 30, "the M0 parser expected the export segment",
         "finish the task with `export id-field <field>`"},
        {head + "export train", "INVALID_DSL", "export.splits", 42, "a value is missing",
         "use a positive integer percentage"},
        {head + "export train -5 val 5 test 100 id-field id", "INVALID_DSL", "export.splits", 43,
         "split value `-5` is not a positive integer percentage", "use `train 80 val 10 test 10`"},
        {head + "export train 70000 val 5 test 100 id-field id", "INVALID_DSL", "export.splits", 43,
         "split value `70000` is not a positive integer percentage", ""},
        {head + "export train 80 test 10 val 10 id-field id", "INVALID_DSL", "export.splits", 46, "expected `val`",
         "use `train 80 val 10 test 10`"},
        {head + "export train 0 val 50 test 50 id-field id", "INVALID_DSL", "export.splits", 60,
         "split percentages train=0, val=50, test=50 must be positive and total 100",
         "use `train 80 val 10 test 10` or another positive total of 100"},
        {head + "export train 34 val 33 test 34 id-field id", "INVALID_DSL", "export.splits", 61,
         "split percentages train=34, val=33, test=34 must be positive and total 100", ""},
        {head + "export train 65535 val 1 test 100", "INVALID_DSL", "export.splits", 63,
         "split percentages train=65535, val=1, test=100 must be positive and total 100", ""},
        {head + "export", "INVALID_DSL", "export.id-field", 36,
         "the final record identity is required for a non-aggregate task",
         "add `id-field <field>` after the export split settings"},
        {head + "export id-field", "INVALID_DSL", "export.id-field", 45, "a value is missing",
         "provide the final record field after `id-field`"},
        {head + "export id-field id extra", "INVALID_DSL", "task", 49, "unexpected input after the export segment",
         "remove trailing input or use the Vostrel DSL v1 grammar"},
        {head + "export id-field ''", "INVALID_DSL", "export.id-field", 46,
         "field names must be between 1 and 1024 bytes", "use a UTF-8 field name no longer than 1024 bytes"},
        {head + "export id-field " + std::string(1025, 'x'), "INVALID_DSL", "export.id-field", 46,
         "field names must be between 1 and 1024 bytes", ""},
        // Preparation steps.
        {head + "prepare", "INVALID_DSL", "prepare[0]", 37, "a prepare operation is missing",
         "add one of select/filter/rename/cast/trim/case/replace/fill/drop-missing/dedupe"},
        {head + "prepare Frob a", "INVALID_DSL", "prepare[0]", 38, "unsupported prepare operation `frob`",
         "use one of select/filter/rename/cast/trim/case/replace/fill/drop-missing/dedupe"},
        {head + "prepare , a", "INVALID_DSL", "prepare[0]", 38, "unsupported prepare operation ``", ""},
        {head + "prepare select a filter a eq 1 export id-field id", "INVALID_DSL", "export", 47,
         "the M0 parser expected the export segment", ""},
        {head + "prepare select a,", "INVALID_DSL", "prepare[0].fields", 47, "a value is missing",
         "provide a field name after the comma"},
        {head + "prepare select", "INVALID_DSL", "prepare[0].fields", 44, "a value is missing",
         "provide at least one field name"},
        {head + "prepare select a, b, a export id-field id", "INVALID_DSL", "prepare[0].fields", 51,
         "field list contains duplicate field `a`", "list every field only once"},
        {head + "prepare filter a gt 1, export id-field id", "INVALID_DSL", "prepare[1]", 51,
         "a prepare step has a trailing or malformed field separator",
         "separate fields with commas and start the next step with a supported op"},
        {head + "prepare select a, filter a gt 1,", "INVALID_DSL", "prepare[2]", 61,
         "a prepare step has a trailing or malformed field separator", ""},
        {head + "prepare filter a like 1 export id-field id", "INVALID_DSL", "prepare[0].predicate", 47,
         "unsupported filter predicate `like`", "use one of eq/ne/lt/lte/gt/gte"},
        {head + "prepare filter a", "INVALID_DSL", "prepare[0].predicate", 46, "a value is missing",
         "use one of eq/ne/lt/lte/gt/gte"},
        {head + "prepare filter", "INVALID_DSL", "prepare[0].field", 44, "a value is missing",
         "use `filter <field> <eq|ne|lt|lte|gt|gte> <scalar>`"},
        {head + "prepare filter a eq", "INVALID_DSL", "prepare[0].value", 49, "a scalar value is missing",
         "use a quoted string, number, boolean, or null"},
        {head + "prepare filter a eq bare export id-field id", "INVALID_DSL", "prepare[0].value", 50,
         "unquoted scalar `bare` is not a number, boolean, or null", "quote a string as `'bare'`"},
        {head + "prepare filter a eq 1e400 export id-field id", "INVALID_DSL", "prepare[0].value", 50,
         "unquoted scalar `1e400` is not a number, boolean, or null", ""},
        {head + "prepare filter a eq inf export id-field id", "INVALID_DSL", "prepare[0].value", 50, "", ""},
        {head + "prepare filter a eq nan export id-field id", "INVALID_DSL", "prepare[0].value", 50, "", ""},
        {head + "prepare filter a eq `x` export id-field id", "INVALID_DSL", "prepare[0].value", 50,
         "the scalar has invalid punctuation", "use a quoted string, number, boolean, or null"},
        {head + "prepare filter a eq = export id-field id", "INVALID_DSL", "prepare[0].value", 50,
         "the scalar has invalid punctuation", ""},
        {head + "prepare rename id to b export id-field b", "INVALID_DSL", "prepare[0].from", 45,
         "source identity field `id` cannot be renamed", "the declared source identity must survive prepare unchanged"},
        {head + "prepare rename a b", "INVALID_DSL", "prepare[0].to", 47, "expected `to`",
         "use `rename <field> to <field>`"},
        {head + "prepare rename a to", "INVALID_DSL", "prepare[0].to", 49, "a value is missing",
         "provide the new field name after `to`"},
        {head + "prepare rename a to id export id-field id", "INVALID_DSL", "prepare[0].to", 50,
         "rename target `id` collides with the source identity field",
         "choose a rename target distinct from the declared source identity"},
        {auto_head + "prepare rename _vostrel_source_id to b export id-field b", "INVALID_DSL", "prepare[0].from", 47,
         "source identity field `_vostrel_source_id` cannot be renamed", ""},
        {auto_head + "prepare rename a to _vostrel_source_id export id-field b", "RESERVED_FIELD_CONFLICT",
         "prepare[0].to", 52, "`_vostrel_source_id` is reserved for source-id-field auto", ""},
        {head + "prepare cast a integer", "INVALID_DSL", "prepare[0].type", 45, "expected `as`",
         "use `cast <field> as <type>`"},
        {head + "prepare cast a as date export id-field id", "INVALID_DSL", "prepare[0].type", 48,
         "unsupported cast type `date`", "use one of string/integer/number/boolean"},
        {head + "prepare case a title export id-field id", "INVALID_DSL", "prepare[0].mode", 45,
         "unsupported case mode `title`", "use upper/lower"},
        {head + "prepare case a", "INVALID_DSL", "prepare[0].mode", 44, "a value is missing", "use upper/lower"},
        {head + "prepare replace a 1 2", "INVALID_DSL", "prepare[0].to", 50, "expected `to`",
         "use `replace <field> <from> to <to>`"},
        {head + "prepare replace a 1 to", "INVALID_DSL", "prepare[0].to", 52, "a scalar value is missing", ""},
        {head + "prepare fill a 1", "INVALID_DSL", "prepare[0].value", 45, "expected `with`",
         "use `fill <field> with <scalar>`"},
        {head + "prepare dedupe a", "INVALID_DSL", "prepare[0].by", 45, "expected `by`",
         "use `dedupe by <fields> [keep first|error]`"},
        {head + "prepare dedupe by a keep last export id-field id", "INVALID_DSL", "prepare[0].keep", 55,
         "unsupported dedupe keep mode `last`", "use first/error"},
        {head + "prepare drop-missing a all export id-field id", "INVALID_DSL", "export", 53,
         "the M0 parser expected the export segment", ""},
        {head + "prepare trim _vostrel_source_id export id-field id", "RESERVED_FIELD_CONFLICT", "prepare[0].fields",
         43, "", ""},
        // Transforms.
        {head + "transform", "INVALID_DSL", "transform.sql", 39, "the explicit transform SQL is missing",
         "wrap SQL in backticks, for example `SELECT id FROM source ORDER BY id`"},
        {head + "transform 'SELECT 1' export id-field id", "INVALID_DSL", "transform.sql", 40,
         "explicit transform SQL must be enclosed in backticks", "use `transform `SELECT ... FROM source ...``"},
        {head + "transform ` \n ` export id-field id", "INVALID_DSL", "transform.sql", 40,
         "explicit transform SQL cannot be empty", "provide one SELECT query over the `source` alias"},
        {head + "transform `DELETE FROM source` export id-field id", "INVALID_DSL", "transform.sql", 40, "",
         "provide one policy-compliant SELECT query over the `source` alias with deterministic ORDER BY ending in "
         "the final id-field"},
        // A syntax error after the SQL comes before its policy check.
        {head + "transform `DELETE FROM source` export id-field id extra", "INVALID_DSL", "task", 80,
         "unexpected input after the export segment", ""},
        {head + "aggregate city", "INVALID_DSL", "transform.aggregate.by", 40, "expected `by`",
         "use `aggregate by <field> <alias>=<function>(<field>)`"},
        {head + "aggregate by", "INVALID_DSL", "transform.aggregate.by", 42, "a value is missing",
         "provide exactly one grouping field after `by`"},
        {head + "aggregate by _vostrel_source_id n=count(a) export", "RESERVED_FIELD_CONFLICT",
         "transform.aggregate.by", 43, "", ""},
        {head + "aggregate by c", "INVALID_DSL", "transform.aggregate[0].alias", 44, "a value is missing",
         "use `<alias>=count(<field>)` or sum/avg/min/max"},
        {head + "aggregate by c c=count(c) export", "INVALID_DSL", "transform.aggregate[0].alias", 45,
         "aggregate alias `c` collides with another output field",
         "choose an alias distinct from the group field, reserved field, and other aliases"},
        {head + "aggregate by c _vostrel_source_id=count(c) export", "INVALID_DSL", "transform.aggregate[0].alias", 45,
         "aggregate alias `_vostrel_source_id` collides with another output field", ""},
        {head + "aggregate by c n=count(c), n=sum(x) export", "INVALID_DSL", "transform.aggregate[1].alias", 57,
         "aggregate alias `n` collides with another output field", ""},
        {head + "aggregate by c n count(c) export", "INVALID_DSL", "transform.aggregate[0].alias", 47,
         "aggregate punctuation is malformed", "write aggregate specs as `<alias>=<function>(<field>)`"},
        {head + "aggregate by c n=median(c) export", "INVALID_DSL", "transform.aggregate[0].function", 47,
         "unsupported aggregate function `median`", "use one of count/sum/avg/min/max"},
        {head + "aggregate by c n=count c export", "INVALID_DSL", "transform.aggregate[0].field", 53,
         "aggregate punctuation is malformed", "wrap the aggregate field in parentheses"},
        {head + "aggregate by c n=count() export", "INVALID_DSL", "transform.aggregate[0].field", 53,
         "a value is missing", "provide one field inside the aggregate parentheses"},
        {head + "aggregate by c n=count(c export", "INVALID_DSL", "transform.aggregate[0].field", 55,
         "aggregate punctuation is malformed", "close the aggregate field with `)`"},
        {head + "aggregate by c n=count(c) m=sum(x) export", "INVALID_DSL", "export", 56,
         "the M0 parser expected the export segment", ""},
        {head + "aggregate by c n=count(c) export id-field x", "INVALID_DSL", "export.id-field", 72,
         "id-field `x` is not present in the aggregate output",
         "use the group field or an aggregate alias as id-field"},
    };
    for (const auto& c : cases) {
        auto compiled = compile_dsl(c.task);
        // Stops the test at the first task that compiles, since there would be no error to compare
        // and the remaining rows would add only noise.
        ASSERT_FALSE(compiled.ok()) << c.task;
        const RunDslError& e = dsl_error_of(compiled);
        EXPECT_EQ(e.code, c.code) << c.task;
        EXPECT_EQ(e.location, c.location) << c.task;
        EXPECT_EQ(e.position, c.position) << c.task;
        // Rows such as `from /a.csv` repeat a rule whose wording another row already pins, so they
        // check only code, location and position.
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message) << c.task;
        }
        if (!c.remediation.empty()) {
            EXPECT_EQ(e.remediation, c.remediation) << c.task;
        }
        // The parser offers its advice in the remediation alone, so a suggestion that appears here
        // would be a change in behaviour.
        EXPECT_TRUE(e.suggestions.empty()) << c.task;
    }
}

// Pins the one-line form that users see: code, location, byte position, message and remediation,
// in that order. The message carries no full stop of its own; the full stop and space between the
// two sentences are added when they are joined.
TEST(RunDslParser, ErrorTextJoinsMessageAndRemediation) {
    auto compiled = compile_dsl("from");
    EXPECT_EQ(compiled.error().render(),
              "INVALID_DSL at source.path (byte 4): a value is missing. provide a relative source path after `from`");
}

// Inspects the tree instead of the JSON, so a wrong default shows up here as a field and not as a
// difference in text. With `auto` the generated name must appear in the prepare section even
// though no steps were written.
TEST(RunDslParser, ShortestTaskUsesDefaults) {
    auto compiled = compile_dsl("from a source-id-field auto export id-field _vostrel_source_id");
    ASSERT_TRUE(compiled.ok());
    const RunTaskAst& ast = compiled->task_ast;
    EXPECT_EQ(ast.export_.splits, (TrainingSplitsAst{80, 10, 10}));
    EXPECT_TRUE(ast.prepare.steps.empty());
    EXPECT_EQ(ast.prepare.generated_source_id, std::optional<std::string>("_vostrel_source_id"));
    // The generated query sorts by the export `id-field`, not by the source identity; the two only
    // happen to be the same name here. The flag `true` separates it from the same SQL written by
    // hand in backticks, which is stored with `false`.
    EXPECT_EQ(std::get<SqlTransformAst>(ast.transform),
              (SqlTransformAst{"SELECT * FROM source ORDER BY _vostrel_source_id", true}));
}

// Tasks `a` and `b` differ only in the order of the selected fields, which is kept in the
// canonical form and so changes the hash. Task `c` differs from `a` in keyword case and in the
// space after the comma; both are gone once the tree is built, so the identities are equal.
TEST(RunDslParser, OrderMattersToTheIntent) {
    auto a = compile_dsl("from a.csv source-id-field id prepare select a, b export id-field a");
    auto b = compile_dsl("from a.csv source-id-field id prepare select b, a export id-field a");
    auto c = compile_dsl("FROM a.csv SOURCE-ID-FIELD id PREPARE SELECT a,b EXPORT ID-FIELD a");
    // All three must have compiled before their ids are read, so a failure ends the test here.
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_NE(a->intent_id, b->intent_id);
    EXPECT_EQ(a->intent_id, c->intent_id);
}

}  // namespace
}  // namespace vostrel_core::run_dsl
