/*
 * Cuts a task text into tokens and supplies the ASCII case folding that keyword matching relies
 * on. lex first checks that the whole text is UTF-8, then makes one forward pass that skips white
 * space, hands quoted parts to quoted_value and collects the rest as punctuation or bare words.
 * Positions are taken before the offset moves on, so each token points at its first byte, which
 * for quoted parts is the opening quote.
 */
#include "run_dsl/lexer.hpp"

#include "platform/utf8.hpp"
#include "run_dsl/errors.hpp"

namespace vostrel_core::run_dsl {

namespace {

// These characters end a bare word. Each one needs its own case in the switch of lex: without it,
// the word loop would stop at once, push an empty word and never advance.
bool is_delimiter(char32_t c) { return c == '\'' || c == '(' || c == ')' || c == ',' || c == '=' || c == '`'; }

char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Bytes outside A-Z must match exactly, so `FROM` equals `from` but accented letters keep their
// case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_fold(c);
    return out;
}

bool Token::is_word(std::string_view keyword) const {
    return kind == TokenKind::word && equals_ignoring_ascii_case(text, keyword);
}

// decode_at moves `next` past the character, so the difference of the two offsets is its length in
// bytes.
Character next_character(std::string_view text, std::size_t offset) {
    std::size_t next = offset;
    char32_t cp = utf8::decode_at(text, next);
    return {cp, next - offset};
}

Result<QuotedValue> quoted_value(std::string_view text, std::size_t open, char quote) {
    QuotedValue out;
    std::size_t p = open + 1;
    while (p < text.size()) {
        char c = text[p];
        if (c == quote) {
            out.end = p + 1;
            return out;
        }
        // Escapes exist only between single quotes. `\\` and `\'` lose their backslash, while a
        // pair such as `\n` stays as two characters. Backtick text is taken literally up to the
        // next backtick.
        if (quote == '\'' && c == '\\') {
            // A backslash as the last byte has no partner to read, so the value counts as
            // unterminated.
            if (p + 1 >= text.size()) break;
            char after = text[p + 1];
            if (after == '\\' || after == '\'') {
                out.text += after;
                p += 2;
                continue;
            }
            out.text += c;
            ++p;
            continue;
        }
        Character ch = next_character(text, p);
        out.text.append(text.substr(p, ch.length));
        p += ch.length;
    }
    std::string q(1, quote);
    // The error points at the opening quote, not at the end of the text where the search gave up.
    return Error::marker(
        RunDslError("INVALID_DSL", "task", open, "unterminated " + q + " quoted value", "close the value with " + q));
}

Result<std::vector<Token>> lex(std::string_view text) {
    // Offsets are byte offsets into valid UTF-8; other bytes would let a
    // character run past the end of the text.
    std::size_t valid = utf8::valid_prefix_length(text);
    if (valid != text.size())
        return Error::marker(RunDslError("INVALID_DSL", "task", valid, "the task text is not valid UTF-8",
                                         "write the task as UTF-8 text"));
    std::vector<Token> tokens;
    std::size_t p = 0;
    while (p < text.size()) {
        Character c = next_character(text, p);
        if (utf8::is_white_space(c.code_point)) {
            p += c.length;
            continue;
        }
        switch (c.code_point) {
            case '\'':
            case '`': {
                char quote = static_cast<char>(c.code_point);
                QuotedValue value = TRY(quoted_value(text, p, quote));
                tokens.push_back({quote == '\'' ? TokenKind::quoted : TokenKind::backtick, std::move(value.text), p});
                p = value.end;
                continue;
            }
            case ',':
                tokens.push_back({TokenKind::comma, {}, p});
                ++p;
                continue;
            case '=':
                tokens.push_back({TokenKind::equals, {}, p});
                ++p;
                continue;
            case '(':
                tokens.push_back({TokenKind::left_paren, {}, p});
                ++p;
                continue;
            case ')':
                tokens.push_back({TokenKind::right_paren, {}, p});
                ++p;
                continue;
            default:
                break;
        }
        // The first character is neither white space nor a delimiter, so the word has at least one
        // character and the outer loop moves forward. `n=count(id)` gives word, equals, word,
        // left_paren, word, right_paren.
        std::size_t start = p;
        while (p < text.size()) {
            Character w = next_character(text, p);
            if (utf8::is_white_space(w.code_point) || is_delimiter(w.code_point)) break;
            p += w.length;
        }
        tokens.push_back({TokenKind::word, std::string(text.substr(start, p - start)), start});
    }
    return tokens;
}

}  // namespace vostrel_core::run_dsl
