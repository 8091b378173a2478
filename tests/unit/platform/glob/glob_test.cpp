/*
 * Checks the glob language by compiling patterns and matching whole paths against them, with one
 * table for patterns that compile and a list of those refused. Matching is on characters of the
 * full path, so the wildcards do not stop at slashes. GlobSet then combines compiled patterns, and
 * a path matches when at least one of them does.
 */
#include "platform/glob/glob.hpp"

#include <gtest/gtest.h>

namespace vostrel_core::glob {
namespace {

TEST(Glob, Matching) {
    struct {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"*.csv", "a.csv", true},
        {"*.csv", "sub/dir/x.csv", true},  // '*' crosses slashes
        {"*.csv", "a.csv.bak", false},
        {"?.csv", "a.csv", true},
        {"?.csv", "ab.csv", false},
        {"a?b", "a/b", true},      // '?' matches a slash too
        {"?.csv", "é.csv", true},  // one character, not one byte
        {"**/x.csv", "x.csv", true},
        {"**/x.csv", "a/b/x.csv", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a/**", "a/x/y", true},
        {"data/**/*.parquet", "data/2024/01/p.parquet", true},
        {"data/**/*.parquet", "other/p.parquet", false},
        {"[ab].csv", "b.csv", true},
        {"[ab].csv", "c.csv", false},
        {"[!ab].csv", "c.csv", true},
        {"[!ab].csv", "a.csv", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]x", "]x", true},
        {"[a-]x", "-x", true},
        {"{a,b}.csv", "b.csv", true},
        {"{a,b}.csv", "c.csv", false},
        {"{*.csv,x/{y,z}}", "x/z", true},
        {"{*.csv,x/{y,z}}", "q.csv", true},
        {"{,pre}fix", "fix", true},
        {"\\*.csv", "*.csv", true},
        {"\\*.csv", "a.csv", false},
        {"\\{a,b\\}", "{a,b}", true},
        {"a,b", "a,b", true},
        {"A.csv", "a.csv", false},  // case-sensitive
        {"train-*-of-*.jsonl", "train-00-of-03.jsonl", true},
        {"*", "", true},
        {"x", "", false},
    };
    // Compilation is asserted first, so a refused pattern is reported with its error and not as a
    // wrong match.
    for (const auto& c : cases) {
        auto p = Pattern::compile(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().render();
        EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << " vs " << c.path;
    }
}

TEST(Glob, RefusedPatterns) {
    // In order: an unclosed class, an unclosed brace, a backslash with nothing to escape, a range
    // running backwards and an unclosed negated class.
    for (const char* bad : {"[ab", "{a,b", "a\\", "[z-a]", "[!"}) EXPECT_FALSE(Pattern::compile(bad).ok()) << bad;
}

TEST(Glob, SetMatchesAnyAndEmptyMatchesNothing) {
    GlobSet set;
    // With no patterns added, a set matches nothing, so a caller who wants "no filter" to mean
    // everything has to handle that case itself.
    EXPECT_FALSE(set.matches("a.csv"));
    set.add(Pattern::compile("*.csv").value());
    set.add(Pattern::compile("raw/**").value());
    EXPECT_TRUE(set.matches("a.csv"));
    EXPECT_TRUE(set.matches("raw/x.bin"));
    EXPECT_FALSE(set.matches("x.bin"));
}

}  // namespace
}  // namespace vostrel_core::glob
