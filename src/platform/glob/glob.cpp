/*
 * Compiles glob text into flat token sequences and tests paths against them. Pattern::compile
 * decodes the text to code points, parses them into a tree whose groups hold the brace
 * alternatives, expands that tree into one sequence per combination and folds the runs of stars in
 * each. Pattern::matches decodes the path the same way and accepts it as soon as one sequence
 * covers it from start to end; GlobSet asks its patterns in turn. Errors arise while compiling, so
 * matching gives a plain bool.
 */
#include "platform/glob/glob.hpp"

#include <memory>

#include "platform/utf8.hpp"

namespace vostrel_core::glob {

namespace {

using Token = Pattern::Token;
using Kind = Token::Kind;

// Bounds the growth from adjacent groups, whose counts multiply: twelve {a,b} groups in a row give
// 2^12 = 4096 sequences and still compile, a thirteenth is refused.
constexpr std::size_t kMaxAlternatives = 4096;

// Code points of the text; a byte that is not valid UTF-8 stands for itself
// outside the Unicode range, so it only ever matches the same byte.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t valid = utf8::valid_prefix_length(text.substr(pos));
        std::size_t end = pos + valid;
        while (pos < end) out.push_back(utf8::decode_at(text, pos));
        // Byte 0xFF becomes 0x1100FF, above the last code point 0x10FFFF. Taking one byte here
        // also keeps the loop advancing when the valid prefix is empty.
        if (pos < text.size()) out.push_back(0x110000 + static_cast<unsigned char>(text[pos++]));
    }
    return out;
}

// Parse tree: a sequence of tokens and alternative groups.
struct Node;
using Seq = std::vector<Node>;
// With group set, alternatives holds the content and token is ignored; otherwise token is the
// content.
struct Node {
    bool group = false;
    Token token;
    std::vector<Seq> alternatives;
};

class Parser {
public:
    explicit Parser(std::vector<char32_t> text) : s_(std::move(text)) {}

    Result<Seq> parse() {
        Seq seq = TRY(sequence(0));
        if (i_ != s_.size()) return make_error("unexpected '}'");
        return seq;
    }

private:
    // Inside a group this stops in front of ',' or '}' and leaves it for the caller to consume. At
    // depth 0 both are ordinary literals.
    Result<Seq> sequence(int depth) {
        // Limits the recursion: 32 nested braces parse, the 33rd is refused.
        if (depth > 32) return make_error("alternatives nest too deeply");
        Seq seq;
        while (i_ < s_.size()) {
            char32_t c = s_[i_];
            if (depth > 0 && (c == ',' || c == '}')) break;
            if (depth == 0 && c == '}') {
                seq.push_back(literal(c));
                ++i_;
                continue;
            }
            ++i_;
            switch (c) {
                case '?':
                    seq.push_back(simple(Kind::any));
                    break;
                case '*':
                    seq.push_back(simple(Kind::star));
                    break;
                case '\\':
                    if (i_ == s_.size()) return make_error("dangling escape");
                    seq.push_back(literal(s_[i_++]));
                    break;
                case '[':
                    seq.push_back(TRY(char_class()));
                    break;
                case '{': {
                    Node n;
                    n.group = true;
                    for (;;) {
                        // An alternative may be empty: "{a,}" gives "a" and nothing, since
                        // sequence returns at once on '}'.
                        n.alternatives.push_back(TRY(sequence(depth + 1)));
                        if (i_ == s_.size()) return make_error("unclosed alternatives");
                        if (s_[i_++] == '}') break;
                    }
                    seq.push_back(std::move(n));
                    break;
                }
                default:
                    seq.push_back(literal(c));
                    break;
            }
        }
        return seq;
    }

    Result<Node> char_class() {
        Node n;
        n.token.kind = Kind::char_class;
        if (i_ < s_.size() && s_[i_] == '!') {
            n.token.negated = true;
            ++i_;
        }
        bool first = true;
        for (;;) {
            if (i_ == s_.size()) return make_error("unclosed character class");
            char32_t c = s_[i_++];
            // A ']' in first place, also after '!', is a member: "[]a]" matches ']' or 'a'. The
            // test comes before the escape is decoded, so "\]" never closes the class.
            if (c == ']' && !first) break;
            if (c == '\\') {
                if (i_ == s_.size()) return make_error("dangling escape");
                c = s_[i_++];
            }
            first = false;
            char32_t hi = c;
            // A '-' right before ']' is no range: "[a-]" takes 'a' and then '-' as single members,
            // each stored as a range with equal ends.
            if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
                i_ += 1;
                hi = s_[i_++];
                if (hi == '\\') {
                    if (i_ == s_.size()) return make_error("dangling escape");
                    hi = s_[i_++];
                }
                if (hi < c) return make_error("invalid character range");
            }
            n.token.ranges.emplace_back(c, hi);
        }
        return n;
    }

    static Node simple(Kind kind) {
        Node n;
        n.token.kind = kind;
        return n;
    }
    static Node literal(char32_t c) {
        Node n;
        n.token.ch = c;
        return n;
    }

    std::vector<char32_t> s_;
    std::size_t i_ = 0;
};

// All token sequences of a tree, bounded in number.
Status expand(const Seq& seq, std::size_t from, std::vector<Token>& prefix, std::vector<std::vector<Token>>& out) {
    for (std::size_t k = from; k < seq.size(); ++k) {
        if (!seq[k].group) {
            prefix.push_back(seq[k].token);
            continue;
        }
        for (const Seq& alt : seq[k].alternatives) {
            // Expand the alternative followed by the rest of this sequence.
            Seq rest(alt);
            // For "a{b,c}d" the prefix is "a" and the rest is first "bd", then "cd", giving "abd"
            // and "acd". Groups inside the alternative or later in the sequence are expanded by
            // the recursive call.
            rest.insert(rest.end(), seq.begin() + static_cast<std::ptrdiff_t>(k) + 1, seq.end());
            // A copy, because the call appends to its prefix and the next alternative must start
            // from the same one.
            std::vector<Token> p = prefix;
            TRY(expand(rest, 0, p, out));
        }
        // The recursive calls have already covered the tail of this sequence.
        return {};
    }
    if (out.size() >= kMaxAlternatives) return make_error("too many alternatives");
    out.push_back(prefix);
    return {};
}

bool is_slash(const std::vector<Token>& t, std::size_t i) {
    return i < t.size() && t[i].kind == Kind::literal && t[i].ch == '/';
}

// "**" as a whole component becomes any_dirs (before a slash) or a star (at
// the end); other runs of stars are one star.
std::vector<Token> fold_stars(const std::vector<Token>& in) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i].kind != Kind::star) {
            out.push_back(in[i]);
            continue;
        }
        std::size_t j = i;
        while (j < in.size() && in[j].kind == Kind::star) ++j;
        bool component_start = i == 0 || is_slash(in, i - 1);
        if (j - i == 2 && component_start && is_slash(in, j)) {
            Token t;
            t.kind = Kind::any_dirs;
            out.push_back(t);
            j += 1;  // the slash is part of any_dirs
        } else {
            Token t;
            t.kind = Kind::star;
            out.push_back(t);
        }
        i = j - 1;
    }
    return out;
}

bool in_class(const Token& t, char32_t c) {
    bool hit = false;
    for (auto [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) {
            hit = true;
            break;
        }
    // A negated class accepts whatever lies outside its ranges, '/' included.
    return hit != t.negated;
}

// cur[j] is set when the tokens so far can match exactly the first j code points. Carrying all
// reachable positions forward together avoids backtracking, so the work grows with tokens times
// path length.
bool match_tokens(const std::vector<Token>& tokens, const std::vector<char32_t>& path) {
    const std::size_t n = path.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    cur[0] = 1;
    for (const Token& t : tokens) {
        // After the swap, next still holds the positions of an earlier token.
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        switch (t.kind) {
            case Kind::literal:
            case Kind::any:
            case Kind::char_class:
                for (std::size_t j = 0; j < n; ++j)
                    if (cur[j] &&
                        (t.kind == Kind::any || (t.kind == Kind::literal ? path[j] == t.ch : in_class(t, path[j]))))
                        next[j + 1] = 1;
                break;
            case Kind::star:
                // Each position from the first reachable one onward becomes reachable, the empty
                // run included.
                for (std::size_t j = 0; j <= n; ++j) {
                    any = any || cur[j];
                    next[j] = any;
                }
                break;
            case Kind::any_dirs:
                // Nothing, or any run that ends with a slash.
                for (std::size_t j = 0; j <= n; ++j) {
                    next[j] = next[j] || cur[j];
                    // For "x/y" with position 0 reachable, positions 0 and 2 result: nothing
                    // taken, or "x/".
                    if (j > 0 && any && path[j - 1] == '/') next[j] = 1;
                    any = any || cur[j];
                }
                break;
        }
        cur.swap(next);
    }
    return cur[n];
}

}  // namespace

Result<Pattern> Pattern::compile(std::string_view pattern) {
    Parser parser(code_points(pattern));
    Seq tree = TRY(parser.parse());
    std::vector<std::vector<Token>> sequences;
    std::vector<Token> prefix;
    TRY(expand(tree, 0, prefix, sequences));
    Pattern p;
    // An empty pattern still yields one empty sequence, which matches just the empty path.
    for (const auto& s : sequences) p.alternatives_.push_back(fold_stars(s));
    return p;
}

bool Pattern::matches(std::string_view path) const {
    std::vector<char32_t> cps = code_points(path);
    for (const auto& tokens : alternatives_)
        if (match_tokens(tokens, cps)) return true;
    return false;
}

bool GlobSet::matches(std::string_view path) const {
    for (const Pattern& p : patterns_)
        if (p.matches(path)) return true;
    return false;
}

}  // namespace vostrel_core::glob
