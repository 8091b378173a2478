// Regular expressions compiled to finite automata (no backreferences or
// look-around), with a bound on the size of the compiled program.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace re2 {
class RE2;
}

namespace vostrel_core::regex {

// A compiled pattern: unanchored, case-sensitive, UTF-8.
class Regex {
public:
    // Compiles the pattern exactly as written. A program that would need more
    // than program_limit bytes fails; the engine's own message is the error.
    static Result<Regex> compile(std::string_view pattern, std::size_t program_limit);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // True when the pattern matches anywhere in text.
    bool search(std::string_view text) const;

private:
    explicit Regex(std::unique_ptr<re2::RE2> re);
    std::unique_ptr<re2::RE2> re_;
};

}  // namespace vostrel_core::regex
