// Preparation recipes: strict reading, the order of the checks, the
// contract remediation and the identity recomputed from its canonical form.
#include "prepare/recipe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::prepare {
namespace {

using testing::TempDir;
using testing::write_file;

// Loads recipe text through load_recipe and checks three things: which problem is reported when
// several are present, what extra help the error carries, and how the recipe id is derived. Text
// passes a size and UTF-8 check, is decoded strictly, and is then validated field by field before
// it is hashed in canonical form. recipe_text pastes the varying parts into a valid frame, so
// source and steps must be JSON and extra must start with a comma; load_text writes the result to
// disk and loads it.
std::string recipe_text(std::string_view source, std::string_view steps, std::string_view extra = "") {
    return R"({"namespace":"vostrel","kind":"prepare","schema_version":1,"source":)" + std::string(source) +
           R"(,"output":{"format":"jsonl"},"id_field":"id")" + std::string(extra) + R"(,"steps":)" +
           std::string(steps) + "}";
}

// Overwrites the same file on each call, so one directory serves several loads in a test.
Result<LoadedRecipe> load_text(const TempDir& dir, const std::string& text) {
    write_file(dir / "recipe.json", text);
    return load_recipe(dir / "recipe.json");
}

TEST(PrepareRecipe, RefusalsInCheckOrder) {
    const std::string csv = R"({"format":"csv"})";
    // Builds a list of 65 empty globs. Each would be refused for its length as well, so the
    // message about 64 globs shows that the count is checked first.
    const std::string globs65 = [] {
        std::string list = "[";
        for (int i = 0; i < 65; ++i) list += i ? ",\"\"" : "\"\"";
        return list + "]";
    }();
    // Several entries contain two faults to fix the order: namespace is reported before kind, and
    // an empty field name before duplicates. Version 2 decodes and is unsupported, while 256 does
    // not fit a u8 and fails in decoding. The delimiter "é" is one character but two bytes in
    // UTF-8. A null generated_source_id is accepted but a null include is not. Column 182, counted
    // from 1, is the bracket that closes the step list, so the unknown field is reported after the
    // whole step. An empty message marks a recipe that must load.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "preparation recipe is invalid"},
        {"\xEF\xBB\xBF" + recipe_text(csv, "[]"), "preparation recipe is invalid"},
        {recipe_text(csv, "[]") + "x", "preparation recipe is invalid"},
        {recipe_text(R"({"format":"csv","include":["a"],"include":["b"]})", "[]"), "preparation recipe is invalid"},
        {"\xFF", "preparation recipe is not valid UTF-8"},
        {recipe_text(csv, R"([{"op":"trim","fields":["a"],"mode":"lower"}])"),
         "preparation recipe is invalid: unknown field `mode`, expected `fields` at line 1 column 182"},
        {recipe_text(csv, R"([{"fields":["a"]}])"), "preparation recipe is invalid: missing field `op`"},
        {recipe_text(csv, R"([{"op":"explode"}])"), "preparation recipe is invalid: unknown variant `explode`"},
        {recipe_text(R"({"format":"parquet","delimiter":","})", "[]"),
         "preparation recipe is invalid: unknown field `delimiter`, expected `include` or `ignore`"},
        {recipe_text(R"({"format":"csv","include":null})", "[]"), "preparation recipe is invalid: invalid type: null"},
        {recipe_text(csv, "[]", R"(,"generated_source_id":null)"), ""},
        {recipe_text(csv, R"([{"op":"filter","field":"a","predicate":"like","value":1}])"),
         "preparation recipe is invalid: unknown variant `like`, expected one of `eq`, `ne`"},
        {R"({"namespace":"x","kind":"y","schema_version":1,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})",
         "preparation recipe namespace must be 'vostrel'"},
        {R"({"namespace":"vostrel","kind":"y","schema_version":1,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})",
         "preparation recipe kind must be 'prepare'"},
        {R"({"namespace":"vostrel","kind":"prepare","schema_version":2,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})",
         "preparation recipe schema_version 2 is unsupported; expected 1"},
        {R"({"namespace":"vostrel","kind":"prepare","schema_version":256,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})",
         "preparation recipe is invalid: invalid value: integer `256`, expected u8"},
        {R"({"namespace":"vostrel","kind":"prepare","schema_version":1.0,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})",
         "preparation recipe is invalid: invalid type: floating point"},
        {R"({"namespace":"vostrel","kind":"prepare","schema_version":1,"source":{"format":"csv"},"output":{"format":"csv"},"id_field":"id","steps":[]})",
         "preparation recipe output.format must be 'jsonl'"},
        {recipe_text(R"({"format":"csv","delimiter":""})", "[]"), "CSV delimiter must be exactly one ASCII byte"},
        {recipe_text(R"({"format":"csv","delimiter":";;"})", "[]"), "CSV delimiter must be exactly one ASCII byte"},
        {recipe_text(R"({"format":"csv","delimiter":"é"})", "[]"), "CSV delimiter must be exactly one ASCII byte"},
        {recipe_text(R"({"format":"csv","delimiter":"\t"})", "[]"), ""},
        {recipe_text(R"({"format":"csv","include":)" + globs65 + "}", "[]"),
         "preparation source exceeds 64 include globs"},
        {recipe_text(R"({"format":"jsonl","ignore":[""]})", "[]"),
         "preparation source ignore globs must contain 1..=1024 bytes"},
        {recipe_text(csv, "[]", R"(,"generated_source_id":"")"), "field names must be between 1 and 1024 bytes"},
        {recipe_text(csv, R"([{"op":"select","fields":[]}])"), "field list must contain 1 to 1024 names"},
        {recipe_text(csv, R"([{"op":"select","fields":["a","a"]}])"), "field list contains duplicates"},
        {recipe_text(csv, R"([{"op":"select","fields":["","a","a"]}])"),
         "field names must be between 1 and 1024 bytes"},
        {recipe_text(csv, R"([{"op":"filter","field":"a","predicate":"eq","value":[1]}])"),
         "filter values must be JSON scalars"},
        {recipe_text(csv, R"([{"op":"replace","field":"a","from":1,"to":{}}])"), "replace to must be a JSON scalar"},
        {recipe_text(
             csv,
             R"([{"op":"fill_missing","field":"a","value":null},{"op":"filter","field":"a","predicate":"eq","value":null}])"),
         ""},
    };
    for (const Case& c : cases) {
        // A fresh directory per case keeps one recipe from being read in place of another.
        TempDir dir;
        auto loaded = load_text(dir, c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().render();
            continue;
        }
        ASSERT_FALSE(loaded.ok()) << c.text;
        const std::string rendered = loaded.error().render();
        // Only the beginning is compared, so an entry may leave out the tail of a decoding
        // message, such as its position.
        EXPECT_EQ(rendered.substr(0, c.message.size()), c.message) << c.text << "\n" << rendered;
        // The bare message would also match the longer ones as a prefix. For those entries the
        // whole text must be equal, which shows that no detail was added.
        if (c.message == "preparation recipe is invalid") {
            EXPECT_EQ(rendered, c.message);
        }
        EXPECT_TRUE(loaded.error().is<core::InvalidArgumentError>()) << rendered;
    }
}

TEST(PrepareRecipe, ContractErrorsCarryTheRemediation) {
    TempDir dir;
    auto loaded = load_text(
        dir,
        R"({"namespace":"x","kind":"x","schema_version":1,"source":{"format":"csv"},"output":{"format":"jsonl"},"id_field":"id","steps":[]})");
    ASSERT_FALSE(loaded.ok());
    const auto* marker = loaded.error().find<core::InvalidArgumentError>();
    // The pointer is used below, so the test has to stop here if the error has no such part.
    ASSERT_NE(marker, nullptr);
    ASSERT_TRUE(marker->remediation.has_value());
    // The remediation holds a command and its arguments as separate values, so a caller need not
    // take them from the message text.
    EXPECT_EQ(marker->remediation->command, "artifact-schema");
    EXPECT_EQ(marker->remediation->args, std::vector<std::string>{"prepare-recipe"});
    EXPECT_EQ(marker->remediation->summary, "Inspect the complete preparation recipe schema and canonical example.");

    auto steps = load_text(dir, recipe_text(R"({"format":"csv"})", R"([{"op":"select","fields":[]}])"));
    ASSERT_FALSE(steps.ok());
    // A refused step is still an invalid argument, but it gets no remediation; that is kept for
    // failures of the recipe contract such as a wrong namespace.
    EXPECT_FALSE(steps.error().find<core::InvalidArgumentError>()->remediation.has_value());
}

TEST(PrepareRecipe, SizeBoundAndStepCount) {
    TempDir dir;
    std::string base = recipe_text(R"({"format":"csv"})", "[]");
    // Spaces after the closing brace are allowed, so they fill the text to exactly 65536 bytes
    // without changing its meaning.
    std::string exact = base + std::string(kRecipeByteLimit - base.size(), ' ');
    EXPECT_TRUE(load_text(dir, exact).ok());
    auto over = load_text(dir, exact + " ");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().render(), "preparation recipe exceeds 65536 bytes");
    // The size refusal has a different error type from refusals about content.
    EXPECT_FALSE(over.error().is<core::InvalidArgumentError>());

    std::string steps = "[";
    // Each step is valid by itself, so the number of steps, 65, is the only thing that can be
    // refused.
    for (int i = 0; i < 65; ++i) steps += std::string(i ? "," : "") + R"({"op":"trim","fields":["a"]})";
    auto many = load_text(dir, recipe_text(R"({"format":"csv"})", steps + "]"));
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().render(), "preparation recipe exceeds 64 steps");

    auto missing = load_recipe(dir / "absent.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().has_os_error());
    // The first message is the one added by the loader; the system's reason is carried in the same
    // error.
    EXPECT_EQ(missing.error().messages().front(), "cannot open preparation recipe");
}

TEST(PrepareRecipe, IdentityOverTheCanonicalForm) {
    TempDir dir;
    auto minimal = load_text(dir, recipe_text(R"({"format":"csv"})", "[]"));
    ASSERT_TRUE(minimal.ok()) << minimal.error().render();
    // The canonical form writes out the defaults that the input left out: delimiter, include,
    // ignore and a null generated_source_id. Spelling out a default therefore does not change the
    // id.
    const std::string canonical =
        R"({"namespace":"vostrel","kind":"prepare","schema_version":1,"source":{"format":"csv","delimiter":",","include":[],"ignore":[]},"output":{"format":"jsonl"},"id_field":"id","generated_source_id":null,"steps":[]})";
    EXPECT_EQ(minimal->recipe_id,
              "recipe_" + blake3::hash_hex(std::string("vostrel-prepare-recipe-v1") + '\0' + canonical));

    // Reversed keys and extra whitespace give the same id as the minimal recipe, because the hash
    // covers the canonical form and not the file's bytes.
    auto reordered = load_text(dir, R"(  {"steps":[],"id_field":"id","output":{"format":"jsonl"},
        "source":{"ignore":[],"include":[],"delimiter":",","format":"csv"},"schema_version":1,"kind":"prepare",
        "namespace":"vostrel","generated_source_id":null} )");
    ASSERT_TRUE(reordered.ok()) << reordered.error().render();
    EXPECT_EQ(reordered->recipe_id, minimal->recipe_id);

    // Returns an empty id if loading fails; the expectation above it has then already recorded the
    // failure.
    auto step = [&](std::string_view value) {
        auto r =
            load_text(dir, recipe_text(R"({"format":"csv"})", R"([{"value":)" + std::string(value) +
                                                                  R"(,"op":"filter","predicate":"eq","field":"a"}])"));
        EXPECT_TRUE(r.ok()) << r.error().render();
        return r.ok() ? r->recipe_id : std::string();
    };
    // Numbers keep the spelling they had in the recipe, so 1 and 1.0 give different ids although
    // they are equal in value.
    EXPECT_NE(step("1"), step("1.0"));
    auto with_step = load_text(
        dir, recipe_text(R"({"format":"csv"})", R"([{"value":1.50,"op":"filter","predicate":"gte","field":"a"}])"));
    ASSERT_TRUE(with_step.ok());
    // The step's keys are put in the order op, field, predicate, value, whatever order the input
    // used, and 1.50 keeps its final zero. Shortening it to 1.5 would change the ids of existing
    // recipes.
    const std::string canonical_step =
        R"({"namespace":"vostrel","kind":"prepare","schema_version":1,"source":{"format":"csv","delimiter":",","include":[],"ignore":[]},"output":{"format":"jsonl"},"id_field":"id","generated_source_id":null,"steps":[{"op":"filter","field":"a","predicate":"gte","value":1.50}]})";
    EXPECT_EQ(with_step->recipe_id,
              "recipe_" + blake3::hash_hex(std::string("vostrel-prepare-recipe-v1") + '\0' + canonical_step));
}

}  // namespace
}  // namespace vostrel_core::prepare
