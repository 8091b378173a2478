#include "platform/regex/regex.hpp"

#include <re2/re2.h>

#include <cstdint>

namespace vostrel_core::regex {

namespace {

// RE2 bounds memory, not the program: it gives the forward program two thirds
// of max_mem and keeps the rest for its matching caches. A program limit of L
// bytes is therefore a max_mem of L * 3 / 2.
constexpr std::int64_t engine_memory_for(std::size_t program_limit) {
    return static_cast<std::int64_t>(program_limit) * 3 / 2;
}

}  // namespace

Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, std::size_t program_limit) {
    re2::RE2::Options options;      // UTF-8, case-sensitive, ^ and $ at the ends of the text
    options.set_log_errors(false);  // the message travels in the error instead
    options.set_max_mem(engine_memory_for(program_limit));
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return make_error(re->error());
    return Regex(std::move(re));
}

bool Regex::search(std::string_view text) const {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace vostrel_core::regex
