// Glob patterns over relative paths ("a/b/c.csv"): '?' is one character and
// '*' any run, both also matching '/'; "**" as a whole component matches any
// number of directories; [...] classes ([!...] negated, ranges a-z);
// {a,b} alternatives (nesting allowed); '\' takes the next character
// literally. Matching is case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::glob {

class Pattern {
public:
    static Result<Pattern> compile(std::string_view pattern);
    bool matches(std::string_view path) const;

    struct Token {
        enum class Kind { literal, any, star, any_dirs, char_class };
        Kind kind = Kind::literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    // One token sequence per brace alternative.
    std::vector<std::vector<Token>> alternatives_;
};

// Matches when any of its patterns matches; an empty set matches nothing.
class GlobSet {
public:
    void add(Pattern pattern) { patterns_.push_back(std::move(pattern)); }
    bool empty() const { return patterns_.empty(); }
    bool matches(std::string_view path) const;

private:
    std::vector<Pattern> patterns_;
};

}  // namespace vostrel_core::glob
