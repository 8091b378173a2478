// Tokeniser for the DuckDB SQL dialect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::sql {

enum class TokenKind {
    identifier,         // plain word, keywords included
    quoted_identifier,  // "..."
    unicode_identifier, // U&"..."
    string,             // '...'
    escape_string,      // E'...'
    unicode_string,     // U&'...'
    bit_string,         // B'...'
    hex_string,         // X'...'
    national_string,    // N'...'
    dollar_string,      // $tag$...$tag$
    number,
    placeholder,        // ?, ?1, $1, $name, :name
    op,                 // operator characters
    punct,              // ( ) [ ] { } , ; . : ::
    end,
};

struct Token {
    TokenKind kind;
    std::string_view text;  // exact source bytes
    std::size_t offset;
    // Identifier name (unquoted, "" unescaped) or string body (unescaped
    // for plain strings only).
    std::string value;
};

// Splits the text into tokens, comments and white space dropped; the last
// token has kind end. Unterminated strings, names and comments fail.
Result<std::vector<Token>> tokenize(std::string_view text);

// ASCII case-insensitive comparison with an upper-case keyword.
bool keyword_is(const Token& token, std::string_view upper_keyword);

}  // namespace vostrel_core::sql
