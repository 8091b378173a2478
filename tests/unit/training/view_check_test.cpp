/*
 * Checks inspection of a subset view against a bound source file, and loading of recipe files from
 * disk. A binding carries a content id computed from bytes, so a test can bind one text and store
 * another to provoke a mismatch. Inspection has to reject changed content, records that break the
 * rules and paths that are not direct, with exact messages. Recipe loading is held to a size limit
 * and to its own set of path errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"
#include "training/view_check.hpp"

using namespace vostrel_core;
namespace stdfs = std::filesystem;

namespace {

// Computes the content id independently of the library's helper. The length 27 is given because
// the tag is 26 characters plus a NUL that is part of the hashed input; a view built from the bare
// literal would stop before the NUL.
std::string records_id(std::string_view bytes) {
    blake3::Hasher h;
    h.update(std::string_view("vostrel-jsonl-recordset-v1\0", 27));
    h.update(bytes);
    return "records_" + h.finalize_hex();
}

training::TrainingSourceBinding binding_for(std::string_view bytes) {
    return training::TrainingSourceBinding::create("ds_" + std::string(64, '1'), "rev_" + std::string(64, '2'),
                                                   "recordstate_" + std::string(64, '3'), records_id(bytes), "id",
                                                   std::nullopt, std::nullopt)
        .value();
}

// There is no sample clause, so the filter alone decides and selected counts can be worked out by
// hand.
training::JsonlSubsetRecipe keep_recipe() {
    return training::JsonlSubsetRecipe::from_json(R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,)"
                                                  R"("where":[{"field":"keep","op":"eq","value":true}]})")
        .value();
}

}  // namespace

TEST(SubsetViewInspection, ResolvesOnlyTheBoundContent) {
    vostrel_core::testing::TempDir dir;
    const std::string good = "{\"id\":1,\"keep\":true}\r\n\n  \n{\"id\":2,\"keep\":false}\n{\"id\":3,\"keep\":true}";
    vostrel_core::testing::write_file(dir / "data.jsonl", good);
    auto view = training::inspect_subset_view(dir / "data.jsonl", binding_for(good), keep_recipe());
    ASSERT_TRUE(view.ok()) << view.error().render();
    // Blank lines are not records, so the text holds three; ids 1 and 3 have keep true, which
    // gives two selected.
    EXPECT_EQ(view->source_records, 3u);
    EXPECT_EQ(view->selected_records, 2u);

    // An empty bound means the binding is made from the file's own bytes. The content id then
    // matches, and the failure has to come from the records themselves. The first case instead
    // adds a single newline, which leaves the records alike but changes the content id.
    struct Case {
        std::string file;   // what the source holds
        std::string bound;  // the content the binding names
        std::string message;
    } cases[] = {
        // The content is not the bound one.
        {good + "\n", good, "subset view source changed while it was inspected"},
        // Records the sealed state could never hold.
        {"{\"id\":1}\n{\"id\":1.0}\n", "", "subset view source changed after structural validation"},
        {"{\"id\":1}\nnot json\n", "", "subset view source changed after structural validation"},
        {"{\"other\":1}\n", "", "subset view source changed after structural validation"},
        {"[1]\n", "", "subset view source changed after structural validation"},
        {"{\"id\":\"\\u00ff\"}\n{\"id\":\"\xff\"}\n", "", "subset view source changed after structural validation"},
    };
    // Among the bad records, 1 and 1.0 count as the same id. In the last case the escape names a
    // valid character, while the raw 0xff byte is not valid UTF-8.
    for (const auto& c : cases) {
        vostrel_core::testing::write_file(dir / "data.jsonl", c.file);
        auto r = training::inspect_subset_view(dir / "data.jsonl", binding_for(c.bound.empty() ? c.file : c.bound),
                                               keep_recipe());
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error().render(), c.message) << c.file;
        EXPECT_TRUE(r.error().is<core::ConcurrentModificationError>()) << c.file;
    }

    // By now data.jsonl holds the last bad case, not the bound text. The expected message is still
    // about the path, so the link is refused before the content is judged.
    stdfs::create_symlink(dir / "data.jsonl", dir / "link.jsonl");
    auto linked = training::inspect_subset_view(dir / "link.jsonl", binding_for(good), keep_recipe());
    EXPECT_EQ(linked.error().render(), "subset view source path changed");
    // Appending an empty component leaves a trailing separator, so the path has no file name.
    EXPECT_EQ(training::inspect_subset_view(dir.path() / "", binding_for(good), keep_recipe()).error().render(),
              "subset view source must name a file");
}

TEST(SubsetViewInspection, RecipeFilesAreBoundedDirectAndCanonicalized) {
    vostrel_core::testing::TempDir dir;
    vostrel_core::testing::write_file(
        dir / "r.json",
        R"({"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":[{"field":"n","op":"gt","value":1.50}]})");
    auto loaded = training::load_subset_recipe_file(dir / "r.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    // The number is kept in canonical form: 1.50 loses its trailing zero and becomes 15 times ten
    // to the power -1.
    EXPECT_EQ(loaded->where[0].value->as_number_text(), "15e-1");

    vostrel_core::testing::write_file(dir / "big.json", std::string(65537, ' '));
    const std::string minimal = R"({"namespace":"vostrel","kind":"subset_view","schema_version":1})";
    // Trailing spaces are legal JSON whitespace, so this pads a valid recipe to exactly 65536
    // bytes, the largest size accepted. The file above is one byte over.
    vostrel_core::testing::write_file(dir / "limit.json", minimal + std::string(65536 - minimal.size(), ' '));
    // An oversized file and a missing one share a message, while an absent parent directory has
    // its own. A path ending in two dots names no file.
    struct Case {
        stdfs::path path;
        std::string message;
    } cases[] = {
        {dir / "big.json", "subset recipe must be a bounded direct regular file"},
        {dir / "missing.json", "subset recipe must be a bounded direct regular file"},
        {dir / "nodir/r.json", "cannot resolve subset recipe parent"},
        {dir.path() / "..", "subset recipe must name a file"},
        {dir / "limit.json", "ok"},
    };
    for (const auto& c : cases) {
        auto r = training::load_subset_recipe_file(c.path);
        EXPECT_EQ(r.ok() ? "ok" : r.error().render(), c.message) << c.path;
        // The limit case succeeds and carries no error to look into.
        if (!r.ok()) {
            EXPECT_TRUE(r.error().is<core::InvalidRecipeError>());
            EXPECT_EQ(r.error().links().size(), 1u);  // no cause kept
        }
    }
}
