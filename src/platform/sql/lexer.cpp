#include "platform/sql/lexer.hpp"

#include <cstring>

namespace vostrel_core::sql {

namespace {

bool ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool op_char(char c) { return std::strchr("+-*/<>=~!@#%^&|`?", c) != nullptr && c != '\0'; }

Error lex_error(std::size_t at, std::string_view what) {
    return Error::msg(std::string(what) + " at byte " + std::to_string(at));
}

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    Result<std::vector<Token>> run() {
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

    Status skip_space() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '-' && at(i_ + 1) == '-') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else if (c == '/' && at(i_ + 1) == '*') {
                std::size_t start = i_, depth = 0;
                do {
                    if (i_ + 1 >= s_.size()) return lex_error(start, "unterminated /* comment");
                    if (s_[i_] == '/' && s_[i_ + 1] == '*') { ++depth; i_ += 2; }
                    else if (s_[i_] == '*' && s_[i_ + 1] == '/') { --depth; i_ += 2; }
                    else ++i_;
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

    // A quoted body starting at i_ (the opening quote); doubled quotes stay
    // inside. With backslashes, a backslash escapes the next byte.
    Result<std::string> quoted_body(char q, bool backslash, std::string_view what) {
        std::size_t start = i_;
        std::string body;
        ++i_;
        while (true) {
            if (i_ >= s_.size()) return lex_error(start, std::string("unterminated ") + std::string(what));
            char c = s_[i_];
            if (backslash && c == '\\') {
                if (i_ + 1 >= s_.size()) return lex_error(start, std::string("unterminated ") + std::string(what));
                body += s_[i_ + 1];
                i_ += 2;
            } else if (c == q) {
                if (at(i_ + 1) == q) { body += q; i_ += 2; }
                else { ++i_; break; }
            } else {
                body += c;
                ++i_;
            }
        }
        return body;
    }

    // Strings separated only by white space holding a line break continue.
    Status continue_string(std::string& body, bool backslash) {
        while (true) {
            std::size_t k = i_;
            bool newline = false;
            while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\n' || s_[k] == '\r' || s_[k] == '\f')) {
                if (s_[k] == '\n' || s_[k] == '\r') newline = true;
                ++k;
            }
            if (!newline || at(k) != '\'') return {};
            i_ = k;
            body += TRY(quoted_body('\'', backslash, "quoted string"));
        }
    }

    Result<Token> string_token(TokenKind kind, std::size_t start, bool backslash) {
        std::string body = TRY(quoted_body('\'', backslash, "quoted string"));
        TRY(continue_string(body, backslash));
        return make(kind, start, std::move(body));
    }

    Result<Token> next() {
        std::size_t start = i_;
        char c = s_[i_];
        char n = at(i_ + 1);
        auto upper = [](char x) { return static_cast<char>(x >= 'a' && x <= 'z' ? x - 32 : x); };
        if (n == '\'' && (upper(c) == 'E' || upper(c) == 'B' || upper(c) == 'X' || upper(c) == 'N')) {
            ++i_;
            TokenKind kind = upper(c) == 'E'   ? TokenKind::escape_string
                             : upper(c) == 'B' ? TokenKind::bit_string
                             : upper(c) == 'X' ? TokenKind::hex_string
                                               : TokenKind::national_string;
            return string_token(kind, start, kind == TokenKind::escape_string);
        }
        if (upper(c) == 'U' && n == '&' && (at(i_ + 2) == '\'' || at(i_ + 2) == '"')) {
            i_ += 2;
            if (s_[i_] == '"') {
                std::string body = TRY(quoted_body('"', false, "quoted identifier"));
                return make(TokenKind::unicode_identifier, start, std::move(body));
            }
            return string_token(TokenKind::unicode_string, start, false);
        }
        if (ident_start(static_cast<unsigned char>(c))) {
            while (i_ < s_.size() && ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
            return make(TokenKind::identifier, start, std::string(s_.substr(start, i_ - start)));
        }
        if (c == '\'') return string_token(TokenKind::string, start, false);
        if (c == '"') {
            std::string body = TRY(quoted_body('"', false, "quoted identifier"));
            if (body.empty()) return lex_error(start, "zero-length delimited identifier");
            return make(TokenKind::quoted_identifier, start, std::move(body));
        }
        if (digit(static_cast<unsigned char>(c)) || (c == '.' && digit(static_cast<unsigned char>(n)))) return number(start);
        if (c == '$') {
            if (digit(static_cast<unsigned char>(n))) {
                ++i_;
                while (digit(static_cast<unsigned char>(at(i_)))) ++i_;
                return make(TokenKind::placeholder, start);
            }
            // $tag$ ... $tag$, the tag empty or an identifier without '$'.
            std::size_t k = i_ + 1;
            if (ident_start(static_cast<unsigned char>(at(k)))) {
                while (k < s_.size() && ident_char(static_cast<unsigned char>(s_[k])) && s_[k] != '$') ++k;
            }
            if (at(k) == '$') {
                std::string_view tag = s_.substr(i_, k + 1 - i_);
                std::size_t body_start = k + 1;
                std::size_t close = s_.find(tag, body_start);
                if (close == std::string_view::npos) return lex_error(start, "unterminated dollar-quoted string");
                i_ = close + tag.size();
                return make(TokenKind::dollar_string, start, std::string(s_.substr(body_start, close - body_start)));
            }
            if (ident_start(static_cast<unsigned char>(n))) {
                ++i_;
                while (i_ < s_.size() && ident_char(static_cast<unsigned char>(s_[i_])) && s_[i_] != '$') ++i_;
                return make(TokenKind::placeholder, start);
            }
            return lex_error(start, "unexpected character \"$\"");
        }
        if (c == '?' ) {
            ++i_;
            while (digit(static_cast<unsigned char>(at(i_)))) ++i_;
            return make(TokenKind::placeholder, start);
        }
        if (c == ':') {
            if (n == ':') { i_ += 2; return make(TokenKind::punct, start); }
            if (ident_start(static_cast<unsigned char>(n))) {
                ++i_;
                while (i_ < s_.size() && ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
                return make(TokenKind::placeholder, start);
            }
            ++i_;
            return make(TokenKind::punct, start);
        }
        if (std::strchr("()[]{},;.", c) != nullptr) {
            ++i_;
            return make(TokenKind::punct, start);
        }
        if (op_char(c)) return op(start);
        return lex_error(start, "unexpected character");
    }

    Result<Token> number(std::size_t start) {
        auto digits = [&] {
            bool any = false;
            while (digit(static_cast<unsigned char>(at(i_))) || (any && at(i_) == '_' && digit(static_cast<unsigned char>(at(i_ + 1))))) {
                ++i_;
                any = true;
            }
            return any;
        };
        if (s_[i_] == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'X' || at(i_ + 1) == 'b' || at(i_ + 1) == 'B'))
            return lex_error(start, "unsupported number form");
        digits();
        if (at(i_) == '.' && at(i_ + 1) != '.') {
            ++i_;
            digits();
        }
        if ((at(i_) == 'e' || at(i_) == 'E') &&
            (digit(static_cast<unsigned char>(at(i_ + 1))) ||
             ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && digit(static_cast<unsigned char>(at(i_ + 2)))))) {
            i_ += 2;
            digits();
        }
        if (ident_start(static_cast<unsigned char>(at(i_)))) return lex_error(start, "trailing junk after number");
        return make(TokenKind::number, start);
    }

    // Operators: the longest run of operator characters, cut before a
    // comment start; a run of two or more may not end in + or - unless it
    // holds one of ~ ! @ # % ^ & | ` ?.
    Result<Token> op(std::size_t start) {
        std::size_t k = i_;
        while (k < s_.size() && op_char(s_[k])) {
            if (k > i_ && ((s_[k] == '-' && at(k + 1) == '-') || (s_[k] == '/' && at(k + 1) == '*'))) break;
            if (k == i_ && ((s_[k] == '-' && at(k + 1) == '-') || (s_[k] == '/' && at(k + 1) == '*'))) break;
            ++k;
        }
        std::string_view run = s_.substr(i_, k - i_);
        if (run.size() > 1 && run.find_first_of("~!@#%^&|`?") == std::string_view::npos) {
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
        char c = token.text[k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != upper_keyword[k]) return false;
    }
    return true;
}

}  // namespace vostrel_core::sql
