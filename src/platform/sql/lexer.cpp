#include "platform/sql/lexer.hpp"

#include <cstdio>
#include <cstring>

#include "platform/utf8.hpp"

namespace vostrel_core::sql {

namespace {

// Byte classes of DuckDB's scanner. Vertical tab is not white space there.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool horiz_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool newline(char c) { return c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool ident_char(char c) { return ident_start(c) || digit(c) || c == '$'; }
bool dollar_tag_char(char c) { return ident_start(c) || digit(c); }
// '?' is not among them: DuckDB reads it as a parameter wherever it stands.
bool op_char(char c) { return c != '\0' && std::strchr("~!@#^&|`+-*/%<>=", c) != nullptr; }
char upper(char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }

// Code points DuckDB replaces by a blank and parses again when a text fails
// to parse; its scan for them does not know every quoting form, so they are
// refused wherever they stand.
bool rewritten_space(char32_t cp) {
    return cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x202F || cp == 0x205F || cp == 0x2060 ||
           cp == 0x3000 || cp == 0xFEFF;
}

Error lex_error(std::size_t at, std::string_view what) {
    return Error::msg(std::string(what) + " at byte " + std::to_string(at));
}

// Bytes DuckDB would not read as they stand: invalid UTF-8, a NUL (DuckDB
// stops reading there) and the spaces it rewrites.
Status check_bytes(std::string_view s) {
    if (!utf8::is_valid(s)) return lex_error(utf8::valid_prefix_length(s), "invalid UTF-8");
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        const char32_t cp = utf8::decode_at(s, pos);
        if (cp == 0) return lex_error(at, "NUL byte");
        if (rewritten_space(cp)) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
            return lex_error(at, std::string("unsupported space character ") + name);
        }
    }
    return {};
}

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    Result<std::vector<Token>> run() {
        TRY(check_bytes(s_));
        std::vector<Token> out;
        while (true) {
            TRY(skip_space());
            if (i_ >= s_.size()) break;
            out.push_back(TRY(next()));
        }
        out.push_back(Token{TokenKind::end, s_.substr(s_.size()), s_.size(), {}});
        return out;
    }

private:
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
    bool dash_dash(std::size_t k) const { return at(k) == '-' && at(k + 1) == '-'; }
    bool slash_star(std::size_t k) const { return at(k) == '/' && at(k + 1) == '*'; }
    // Index after a "--" comment starting at k (its line break not included).
    std::size_t line_comment_end(std::size_t k) const {
        while (k < s_.size() && !newline(s_[k])) ++k;
        return k;
    }

    Status skip_space() {
        while (i_ < s_.size()) {
            if (space(s_[i_])) {
                ++i_;
            } else if (dash_dash(i_)) {
                i_ = line_comment_end(i_);
            } else if (slash_star(i_)) {
                // Block comments nest; "*/" closes the innermost.
                const std::size_t start = i_;
                std::size_t depth = 0;
                do {
                    if (i_ + 1 >= s_.size()) return lex_error(start, "unterminated /* comment");
                    if (slash_star(i_)) {
                        ++depth;
                        i_ += 2;
                    } else if (s_[i_] == '*' && s_[i_ + 1] == '/') {
                        --depth;
                        i_ += 2;
                    } else
                        ++i_;
                } while (depth > 0);
            } else {
                break;
            }
        }
        return {};
    }

    Token make(TokenKind kind, std::size_t start, std::string value = {}) {
        return Token{kind, s_.substr(start, i_ - start), start, std::move(value)};
    }

    enum class Body { doubled_quotes, backslashes, first_quote_ends };

    // A quoted body starting at i_ (the opening quote), up to and past the
    // closing quote.
    Status quoted_body(char q, Body rule, std::string_view what, std::string& body) {
        const std::size_t start = i_;
        ++i_;
        while (true) {
            if (i_ >= s_.size()) return lex_error(start, "unterminated " + std::string(what));
            const char c = s_[i_];
            if (rule == Body::backslashes && c == '\\') {
                if (i_ + 1 >= s_.size()) return lex_error(start, "unterminated " + std::string(what));
                body += s_[i_ + 1];
                i_ += 2;
            } else if (c == q) {
                if (rule != Body::first_quote_ends && at(i_ + 1) == q) {
                    body += q;
                    i_ += 2;
                } else {
                    ++i_;
                    return {};
                }
            } else {
                body += c;
                ++i_;
            }
        }
    }

    // Where a string continues after its closing quote: white space that
    // holds a line break, "--" comments included, then another quote.
    // Returns the index of that quote, or npos.
    std::size_t continuation(std::size_t k) const {
        while (horiz_space(at(k)) || dash_dash(k)) k = dash_dash(k) ? line_comment_end(k) : k + 1;
        if (!newline(at(k))) return std::string_view::npos;
        ++k;
        while (true) {
            if (space(at(k))) {
                ++k;
            } else if (dash_dash(k) && newline(at(line_comment_end(k)))) {
                k = line_comment_end(k) + 1;
            } else {
                break;
            }
        }
        return at(k) == '\'' ? k : std::string_view::npos;
    }

    Result<Token> string_token(TokenKind kind, std::size_t start, Body rule) {
        std::string body;
        TRY(quoted_body('\'', rule, "quoted string", body));
        for (std::size_t k; (k = continuation(i_)) != std::string_view::npos;) {
            i_ = k;
            TRY(quoted_body('\'', rule, "quoted string", body));
        }
        return make(kind, start, std::move(body));
    }

    // An optional UESCAPE 'c' after a U& string or name belongs to it.
    Status unicode_escape_clause() {
        std::size_t k = i_;
        while (space(at(k)) || dash_dash(k)) k = dash_dash(k) ? line_comment_end(k) : k + 1;
        static constexpr std::string_view kWord = "UESCAPE";
        for (std::size_t n = 0; n < kWord.size(); ++n)
            if (upper(at(k + n)) != kWord[n]) return {};
        if (ident_char(at(k + kWord.size()))) return {};
        k += kWord.size();
        while (space(at(k)) || dash_dash(k)) k = dash_dash(k) ? line_comment_end(k) : k + 1;
        if (at(k) != '\'' || at(k + 1) == '\'' || at(k + 1) == '\0' || at(k + 2) != '\'')
            return lex_error(k, "invalid UESCAPE clause");
        i_ = k + 3;
        return {};
    }

    Result<Token> next() {
        const std::size_t start = i_;
        const char c = s_[i_];
        const char n = at(i_ + 1);
        if (n == '\'') {
            switch (upper(c)) {
                case 'E':
                    ++i_;
                    return string_token(TokenKind::escape_string, start, Body::backslashes);
                case 'B':
                    ++i_;
                    return string_token(TokenKind::bit_string, start, Body::first_quote_ends);
                case 'X':
                    ++i_;
                    return string_token(TokenKind::hex_string, start, Body::first_quote_ends);
                case 'N':
                    ++i_;
                    return string_token(TokenKind::national_string, start, Body::doubled_quotes);
                default:
                    break;
            }
        }
        if (upper(c) == 'U' && n == '&' && (at(i_ + 2) == '\'' || at(i_ + 2) == '"')) {
            i_ += 2;
            std::string body;
            TokenKind kind = TokenKind::unicode_identifier;
            if (s_[i_] == '"') {
                TRY(quoted_body('"', Body::doubled_quotes, "quoted identifier", body));
            } else {
                kind = TokenKind::unicode_string;
                Token t = TRY(string_token(kind, start, Body::doubled_quotes));
                body = std::move(t.value);
            }
            TRY(unicode_escape_clause());
            return make(kind, start, std::move(body));
        }
        if (ident_start(c)) {
            while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
            return make(TokenKind::identifier, start, std::string(s_.substr(start, i_ - start)));
        }
        if (c == '\'') return string_token(TokenKind::string, start, Body::doubled_quotes);
        if (c == '"') {
            std::string body;
            TRY(quoted_body('"', Body::doubled_quotes, "quoted identifier", body));
            if (body.empty()) return lex_error(start, "zero-length delimited identifier");
            return make(TokenKind::quoted_identifier, start, std::move(body));
        }
        if (digit(c) || (c == '.' && digit(n))) return number(start);
        if (c == '$') return dollar(start);
        if (c == '?') {
            ++i_;
            while (digit(at(i_))) ++i_;
            return make(TokenKind::placeholder, start);
        }
        if (c == ':') {
            if (n == ':' || n == '=') {
                i_ += 2;
                return make(TokenKind::punct, start);
            }
            ++i_;
            if (ident_start(n)) {
                while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
                return make(TokenKind::placeholder, start);
            }
            return make(TokenKind::punct, start);
        }
        if (c == '.') {
            i_ += n == '.' ? 2 : 1;
            return make(TokenKind::punct, start);
        }
        if (std::strchr("()[]{},;", c) != nullptr) {
            ++i_;
            return make(TokenKind::punct, start);
        }
        if (op_char(c)) return op(start);
        return lex_error(start, "unexpected character");
    }

    // $1 and $name are parameters; $$ and $tag$ open a string that the same
    // delimiter closes.
    Result<Token> dollar(std::size_t start) {
        std::size_t k = i_ + 1;
        if (digit(at(k))) {
            while (digit(at(k))) ++k;
            i_ = k;
            return make(TokenKind::placeholder, start);
        }
        if (ident_start(at(k)))
            while (dollar_tag_char(at(k))) ++k;
        if (at(k) == '$') {
            const std::string_view tag = s_.substr(i_, k + 1 - i_);
            const std::size_t body = k + 1;
            const std::size_t close = s_.find(tag, body);
            if (close == std::string_view::npos) return lex_error(start, "unterminated dollar-quoted string");
            i_ = close + tag.size();
            return make(TokenKind::dollar_string, start, std::string(s_.substr(body, close - body)));
        }
        if (k == i_ + 1) return lex_error(start, "unexpected character");
        i_ = k;
        return make(TokenKind::placeholder, start);
    }

    // Digits with single underscores between them, an optional fraction and
    // exponent. DuckDB reads a word right after a number as an alias (0x1F
    // is 0 AS x1F); that reading is refused here.
    Result<Token> number(std::size_t start) {
        auto digits = [&] {
            if (!digit(at(i_))) return;
            ++i_;
            while (digit(at(i_)) || (at(i_) == '_' && digit(at(i_ + 1)))) i_ += at(i_) == '_' ? 2 : 1;
        };
        digits();
        if (at(i_) == '.' && at(i_ + 1) != '.') {
            ++i_;
            digits();
        }
        if ((at(i_) == 'e' || at(i_) == 'E') &&
            (digit(at(i_ + 1)) || ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && digit(at(i_ + 2))))) {
            i_ += digit(at(i_ + 1)) ? 1 : 2;
            digits();
        }
        if (ident_char(at(i_))) return lex_error(start, "trailing junk after number");
        return make(TokenKind::number, start);
    }

    // The longest run of operator characters, cut where a comment starts; a
    // run of two or more may not end in + or - unless it holds one of
    // ~ ! @ # % ^ & | `.
    Result<Token> op(std::size_t start) {
        std::size_t k = i_ + 1;
        while (k < s_.size() && op_char(s_[k]) && !dash_dash(k) && !slash_star(k)) ++k;
        std::string_view run = s_.substr(i_, k - i_);
        if (run.size() > 1 && (run.back() == '+' || run.back() == '-') &&
            run.find_first_of("~!@#%^&|`") == std::string_view::npos) {
            while (run.size() > 1 && (run.back() == '+' || run.back() == '-')) run.remove_suffix(1);
        }
        i_ += run.size();
        return make(TokenKind::op, start);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

bool keyword_is(const Token& token, std::string_view upper_keyword) {
    if (token.kind != TokenKind::identifier || token.text.size() != upper_keyword.size()) return false;
    for (std::size_t k = 0; k < upper_keyword.size(); ++k) {
        if (upper(token.text[k]) != upper_keyword[k]) return false;
    }
    return true;
}

}  // namespace vostrel_core::sql
