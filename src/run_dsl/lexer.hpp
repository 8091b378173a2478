// The task lexer: words, quoted texts, backtick texts and four punctuation
// marks, each with the byte offset where it starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::run_dsl {

enum class TokenKind { word, quoted, backtick, comma, equals, left_paren, right_paren };

struct Token {
    TokenKind kind = TokenKind::word;
    std::string text;  // empty for punctuation
    std::uint64_t position = 0;

    bool has_text() const {
        return kind == TokenKind::word || kind == TokenKind::quoted || kind == TokenKind::backtick;
    }
    // A bare word equal to the keyword under ASCII case folding.
    bool is_word(std::string_view keyword) const;
    bool operator==(const Token&) const = default;
};

struct QuotedValue {
    std::string text;
    std::size_t end = 0;  // just after the closing quote
};

// Reads the value whose opening quote is at `open`.
Result<QuotedValue> quoted_value(std::string_view text, std::size_t open, char quote);

struct Character {
    char32_t code_point = 0;
    std::size_t length = 1;
};

// The character starting at `offset` (inside the text, on a boundary).
Character next_character(std::string_view text, std::size_t offset);

// The tokens in text order; the error is a RunDslError.
Result<std::vector<Token>> lex(std::string_view text);

// ASCII case folding of a whole text.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace vostrel_core::run_dsl
