// Tokeniser for the DuckDB SQL dialect. Token boundaries follow DuckDB's own
// scanner byte for byte; a byte or form it does not know is an error rather
// than a guess, so that no text can mean one thing here and another there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::sql {

enum class TokenKind {
    identifier,          // plain word, keywords included
    quoted_identifier,   // "..."
    unicode_identifier,  // U&"..." [UESCAPE 'c']
    string,              // '...'
    escape_string,       // E'...'
    unicode_string,      // U&'...' [UESCAPE 'c']
    bit_string,          // B'...'
    hex_string,          // X'...'
    national_string,     // N'...'
    dollar_string,       // $tag$...$tag$
    number,
    placeholder,  // ?, ?1, $1, $name, :name
    op,           // a run of operator characters
    punct,        // ( ) [ ] { } , ; . .. : :: :=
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
// token has kind end. Unterminated strings, names and comments fail, and so
// does text holding a NUL, invalid UTF-8 or a Unicode space that DuckDB
// rewrites to a blank before a second parse.
Result<std::vector<Token>> tokenize(std::string_view text);

// ASCII case-insensitive comparison with an upper-case keyword.
bool keyword_is(const Token& token, std::string_view upper_keyword);

}  // namespace vostrel_core::sql
