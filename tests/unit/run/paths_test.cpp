/*
 * Checks the path rules for a run, from plain text up to the file system. The lexical tests cover
 * relative paths and the normalized components used for comparison, then the rules that keep
 * outputs away from the run-control state and from the source. The last test builds real
 * directories, files and links, because those checks depend on what exists on disk. Refusals are
 * read as RunControlError values, with their codes and messages.
 */
#include "run/paths.hpp"

#include <gtest/gtest.h>

#include "run/errors.hpp"
#include "run_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::run {
namespace {

namespace stdfs = std::filesystem;
using testing::control;

TEST(RunPaths, LexicalRulesAndNormalizedComponents) {
    struct Case {
        std::string path;
        bool relative;
        std::vector<std::string> components;
    };
    // Validation and normalization differ on purpose-built inputs: "a/../b" is refused as a
    // relative path, yet its components keep the ".." unresolved. Empty and "." components
    // disappear, so "./a//b/" becomes a and b. Letter case and Unicode spelling are folded, so
    // sharp s and "ss" compare equal.
    const std::vector<Case> cases = {
        {"", false, {}},
        {"/tmp/out", false, {"/", "tmp", "out"}},
        {"a/../b", false, {"a", "..", "b"}},
        {"..", false, {".."}},
        {"./out", true, {"out"}},
        {"out/", true, {"out"}},
        {"out//", true, {"out"}},
        {"./a//b/", true, {"a", "b"}},
        {"a/./b", true, {"a", "b"}},
        {".", true, {}},
        {"Data/OUT", true, {"data", "out"}},
        // Composition and full case folding.
        {"e\u0301", true, {"\u00e9"}},
        {"\u00c9", true, {"\u00e9"}},
        {"STRASSE", true, {"strasse"}},
        {"stra\u00dfe", true, {"strasse"}},
    };
    for (const auto& c : cases) {
        Status relative = validate_relative_path(c.path, "output");
        EXPECT_EQ(relative.ok(), c.relative) << c.path;
        if (!relative.ok()) {
            EXPECT_EQ(control(relative)->code, "RUN_PATH_INVALID");
            EXPECT_EQ(control(relative)->message, "output must be a non-empty relative path without `..`");
            EXPECT_EQ(control(relative)->remediation, "provide output relative to the current working directory");
        }
        // Normalization is also run on paths that validation refused, since it succeeds for them.
        auto components = normalized_components(c.path, "output");
        ASSERT_TRUE(components.ok()) << c.path;
        EXPECT_EQ(*components, c.components) << c.path;
    }
    // Bytes that are not UTF-8 cannot be folded, and they are reported as an invalid plan, not as
    // an invalid path.
    auto bad = normalized_components(std::string("a/\xff"), "output");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().find<RunControlError>()->code, "INVALID_RUN_PLAN");
    EXPECT_EQ(bad.error().find<RunControlError>()->message, "output: must be valid UTF-8");
}

TEST(RunPaths, RunControlStateAndSeparation) {
    struct Case {
        std::string output;
        std::string code;  // empty: passes
    };
    // The reserved name is compared as a whole folded component at the start of the path. So
    // ".VOSTREL/x" overlaps, while ".vostrel2/x" and "x/.vostrel" do not. The path "." overlaps
    // because it contains the reserved directory.
    const std::vector<Case> publics = {
        {".", "RUN_PATH_OVERLAP"},
        {".vostrel", "RUN_PATH_OVERLAP"},
        {".vostrel/runs/x", "RUN_PATH_OVERLAP"},
        {".VOSTREL/x", "RUN_PATH_OVERLAP"},
        {".Vostrel", "RUN_PATH_OVERLAP"},
        {".vostrel2/x", ""},
        {"x/.vostrel", ""},
        {"../x", "RUN_PATH_INVALID"},
    };
    for (const auto& c : publics) {
        Status s = validate_run_public_path(c.output, "output");
        // The error is read only after a failure, so an empty code stands for success.
        EXPECT_EQ(s.ok() ? "" : control(s)->code, c.code) << c.output;
    }
    EXPECT_EQ(control(validate_run_public_path(".", "output"))->message, "output . overlaps Vostrel run-control state");
    EXPECT_EQ(control(validate_run_public_path(".", "output"))->remediation, "choose output outside .vostrel");

    struct Pair {
        std::string source;
        std::string output;
        bool overlap;
    };
    // Containment counts in both directions and works on folded components, not on characters:
    // "Data/out" lies inside "data", but "database" does not. The source "." has no components and
    // so contains every relative output.
    const std::vector<Pair> pairs = {
        {"data", "Data/out", true}, {"data", "DATA", true}, {"data", "database", false},
        {"a/b", "a", true},         {".", "out", true},     {"a/b.csv", "a/b.csv.out", false},
    };
    for (const auto& p : pairs) {
        Status s = validate_run_source_output_separation(p.source, p.output);
        EXPECT_EQ(!s.ok(), p.overlap) << p.source << " " << p.output;
        if (!s.ok()) {
            EXPECT_EQ(control(s)->code, "RUN_PATH_OVERLAP");
            // The message repeats the paths as they were given, not in their folded form.
            EXPECT_EQ(control(s)->message,
                      "source " + p.source + " and output " + p.output + " must not contain one another");
        }
    }
    // The same separation rule covers the consumption directory, here with a difference in letter
    // case.
    RunConsumptionBinding binding{"pytorch", "r1", "Data/run"};
    EXPECT_EQ(control(validate_run_source_consumption_separation("data", binding))->message,
              "source data and consumption run_dir Data/run must not contain one another");
}

TEST(RunPaths, FileSystemChecks) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    stdfs::create_directories(root / "real/sub");
    testing::write_file(root / "notes.txt", "x");
    stdfs::create_directory_symlink(root / "real", root / "link");
    // The target is never created, so this link points at nothing.
    stdfs::create_symlink(root / "nowhere", root / "dangling");
    // Link messages show the resolved root, which can differ from the temporary path when that
    // path itself runs through a link.
    const std::string canonical = stdfs::canonical(root).string();

    struct Case {
        std::string output;
        std::string code;
        std::string message;
    };
    // Missing directories and an existing one pass this check. A link is refused both as the
    // output itself and as one of its parents, and the message names the link, not the full
    // output.
    const std::vector<Case> cases = {
        {"real/new", "", ""},
        {"real/sub", "", ""},
        {"missing/a/b", "", ""},
        {"link/out", "RUN_PATH_INVALID", "output path contains a symbolic link at " + canonical + "/link"},
        {"link", "RUN_PATH_INVALID", "output path contains a symbolic link at " + canonical + "/link"},
        {"notes.txt/out", "RUN_PATH_INVALID", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        Status s = validate_run_output_target(root, c.output);
        EXPECT_EQ(s.ok() ? "" : control(s)->code, c.code) << c.output;
        if (!s.ok()) {
            EXPECT_EQ(control(s)->message, c.message) << c.output;
        }
    }
    // Called directly, the ancestor check names the file in the way, and it uses the root as
    // passed in, not its resolved form.
    EXPECT_EQ(control(reject_non_directory_ancestors(root, "notes.txt/out", "output"))->message,
              "output path crosses a non-directory ancestor at " + root.string() + "/notes.txt");

    // The link leads to a real directory, but the root has to be a directory itself.
    auto through_link = canonical_directory(root / "link", "run root");
    ASSERT_FALSE(through_link.ok());
    EXPECT_EQ(through_link.error().find<RunControlError>()->message, "run root must be a direct directory");
    EXPECT_EQ(through_link.error().find<RunControlError>()->remediation,
              "replace symbolic links with a direct directory");
    auto missing = canonical_directory(root / "absent", "run root");
    EXPECT_EQ(missing.error().find<RunControlError>()->message,
              "cannot resolve run root: No such file or directory (os error 2)");

    auto consumption = [&](std::string run_dir) {
        return validate_run_consumption_target(root, RunConsumptionBinding{"python", "r", std::move(run_dir)});
    };
    EXPECT_TRUE(consumption("runs/new").ok());
    // An existing directory is a conflict here, unlike for the output target, because a
    // consumption directory must be new.
    EXPECT_EQ(control(consumption("real"))->code, "RUN_CONSUMPTION_CONFLICT");
    EXPECT_EQ(control(consumption("real"))->message, "consumption run directory real must not already exist");
    // A plain existence test would follow the link and find nothing, so a dangling link has to be
    // caught as a link.
    EXPECT_EQ(control(consumption("dangling"))->message,
              "run_dir path contains a symbolic link at " + canonical + "/dangling");
    // Without a binding there is nothing to check, so even a missing root is accepted.
    EXPECT_TRUE(validate_run_consumption_target(root / "absent", std::nullopt).ok());
}

}  // namespace
}  // namespace vostrel_core::run
