#include "platform/sql/parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/sql/keywords.hpp"
#include "platform/sql/lexer.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::sql {

namespace {

// Words this parser reads as structure wherever they stand, so that it never
// takes them for a name, even where DuckDB would.
constexpr std::array kReserved = {
    "ALL",        "AND",     "ANTI",    "ANY",       "ARRAY",       "AS",         "ASC",     "ASOF",      "BETWEEN",
    "BY",         "CASE",    "CAST",    "CROSS",     "DESC",        "DISTINCT",   "ELSE",    "END",       "EXCEPT",
    "EXISTS",     "FETCH",   "FILTER",  "FOR",       "FROM",        "FULL",       "GLOB",    "GROUP",     "HAVING",
    "ILIKE",      "IN",      "INNER",   "INTERSECT", "INTO",        "IS",         "ISNULL",  "JOIN",      "LATERAL",
    "LEFT",       "LIKE",    "LIMIT",   "NATURAL",   "NOT",         "NOTNULL",    "NULL",    "OFFSET",    "ON",
    "OR",         "ORDER",   "OUTER",   "OVER",      "PIVOT",       "POSITIONAL", "QUALIFY", "RETURNING", "RIGHT",
    "SELECT",     "SEMI",    "SIMILAR", "SOME",      "TABLESAMPLE", "THEN",       "UNION",   "UNPIVOT",   "USING",
    "VALUES",     "WHEN",    "WHERE",   "WINDOW",    "WITH",        "COLLATE",    "AT",      "LOCK",      "ESCAPE",
    "ORDINALITY", "EXCLUDE", "REPLACE", "RENAME",    "TRUE",        "FALSE",
};

bool reserved(const Token& t) {
    if (t.kind != TokenKind::identifier) return false;
    return std::any_of(kReserved.begin(), kReserved.end(), [&](const char* w) { return keyword_is(t, w); });
}

KeywordCategory category(const Token& t) { return keyword_category(t.text); }

// DuckDB's ColId: what may name a column, table, alias or common table
// expression. Quoted names always may.
bool col_id(const Token& t) {
    if (t.kind == TokenKind::quoted_identifier || t.kind == TokenKind::unicode_identifier) return true;
    if (t.kind != TokenKind::identifier || reserved(t)) return false;
    const KeywordCategory c = category(t);
    return c == KeywordCategory::none || c == KeywordCategory::unreserved || c == KeywordCategory::column_name;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

class Parser {
public:
    Parser(std::string_view text, std::vector<Token> tokens) : text_(text), t_(std::move(tokens)) {}

    Result<std::vector<Statement>> statements() {
        std::vector<Statement> out;
        while (true) {
            while (punct(";")) ++p_;
            if (cur().kind == TokenKind::end) break;
            out.push_back(TRY(statement()));
            if (cur().kind != TokenKind::end && !punct(";")) return error("expected end of statement");
        }
        return out;
    }

private:
    // ------------------------------------------------------------ helpers
    const Token& cur() const { return t_[p_]; }
    const Token& peek(std::size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    bool kw(std::string_view w, std::size_t k = 0) const { return keyword_is(peek(k), w); }
    bool punct(std::string_view s, std::size_t k = 0) const {
        return peek(k).kind == TokenKind::punct && peek(k).text == s;
    }
    bool op(std::string_view s) const { return cur().kind == TokenKind::op && cur().text == s; }
    bool accept_kw(std::string_view w) {
        if (!kw(w)) return false;
        ++p_;
        return true;
    }
    bool accept_punct(std::string_view s) {
        if (!punct(s)) return false;
        ++p_;
        return true;
    }
    Error error(std::string_view what) const {
        const Token& t = cur();
        // At most 40 bytes of the token, cut where a character ends.
        std::string_view shown = t.text.substr(0, 40);
        shown = shown.substr(0, utf8::valid_prefix_length(shown));
        std::string near = t.kind == TokenKind::end ? "end of input" : "\"" + std::string(shown) + "\"";
        return Error::msg(std::string(what) + " at byte " + std::to_string(t.offset) + " near " + near);
    }
    Status expect_kw(std::string_view w) {
        if (!accept_kw(w)) return error("expected " + std::string(w));
        return {};
    }
    Status expect_punct(std::string_view s) {
        if (!accept_punct(s)) return error("expected \"" + std::string(s) + "\"");
        return {};
    }
    std::size_t begin() const { return cur().offset; }
    std::string_view since(std::size_t start) const {
        const Token& last = t_[p_ == 0 ? 0 : p_ - 1];
        std::size_t end = last.offset + last.text.size();
        return text_.substr(start, end > start ? end - start : 0);
    }
    // Holds one level of nesting until it goes out of scope.
    class Depth {
    public:
        explicit Depth(Parser* p) : p_(p) {}
        Depth(Depth&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
        Depth& operator=(Depth&&) = delete;
        ~Depth() {
            if (p_) --p_->depth_;
        }

    private:
        Parser* p_;
    };
    Error too_deep() const {
        return error("SQL nesting exceeds the parser limit of " + std::to_string(kMaxParseDepth));
    }
    Result<Depth> descend() {
        if (++depth_ > kMaxParseDepth) {
            --depth_;
            return too_deep();
        }
        return Depth(this);
    }
    // A node's height from its parts. Left-deep chains (a + b + c, a::T::T,
    // UNION after UNION) are built by loops, not by recursion, so the
    // recursion bound alone does not bound the tree.
    template <class T>
    static std::size_t height_of(const std::unique_ptr<T>& node) {
        return node ? node->height : 0;
    }
    template <class T>
    static std::size_t tallest(const std::vector<std::unique_ptr<T>>& nodes) {
        std::size_t h = 0;
        for (const auto& n : nodes) h = std::max(h, height_of(n));
        return h;
    }
    Status seal(std::size_t& height, std::size_t parts) const {
        height = parts + 1;
        if (height > kMaxParseDepth) return too_deep();
        return {};
    }
    Status seal(Expr& e) const { return seal(e.height, std::max(tallest(e.children), height_of(e.query))); }
    Status seal(TableRef& r) const {
        std::size_t h = height_of(r.query);
        for (const auto& j : r.joins) h = std::max({h, height_of(j.relation), height_of(j.on_expr)});
        return seal(r.height, h);
    }
    Status seal(Select& s) const {
        std::size_t h = std::max({tallest(s.distinct_on), tallest(s.from), height_of(s.where), tallest(s.group_by),
                                  height_of(s.having), height_of(s.qualify)});
        for (const auto& item : s.items) h = std::max(h, height_of(item.expr));
        return seal(s.height, h);
    }
    Status seal(SetExpr& s) const {
        std::size_t h =
            std::max({height_of(s.select_body), height_of(s.left), height_of(s.right), height_of(s.nested)});
        for (const auto& row : s.rows) h = std::max(h, tallest(row));
        return seal(s.height, h);
    }
    Status seal(Query& q) const {
        std::size_t h = std::max({tallest(q.ctes), height_of(q.body), height_of(q.limit), height_of(q.offset)});
        for (const auto& item : q.order) h = std::max(h, height_of(item.expr));
        return seal(q.height, h);
    }
    // Skips a balanced bracket group starting at the current opening token.
    // Used only inside constructs that the policy refuses as a whole, so the
    // skipped tokens never reach a database; they are still lexed, which
    // refuses bytes and forms the lexer does not know.
    Status skip_group() {
        std::vector<char> stack;
        do {
            const Token& t = cur();
            if (t.kind == TokenKind::end) return error("unbalanced brackets");
            if (t.kind == TokenKind::punct) {
                char c = t.text[0];
                if (c == '(' || c == '[' || c == '{')
                    stack.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
                else if (c == ')' || c == ']' || c == '}') {
                    if (stack.empty() || stack.back() != c) return error("unbalanced brackets");
                    stack.pop_back();
                }
            }
            ++p_;
        } while (!stack.empty());
        return {};
    }
    // DuckDB's scanner turns NOT before BETWEEN, IN, LIKE, ILIKE or SIMILAR,
    // NULLS before FIRST or LAST and WITH before TIME or ORDINALITY into
    // tokens of their own, which are no names anywhere, not even after AS.
    bool lookahead_keyword(std::size_t k) const {
        const Token& next = peek(k + 1);
        auto next_is = [&](std::initializer_list<std::string_view> words) {
            return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return keyword_is(next, w); });
        };
        if (kw("NOT", k)) return next_is({"BETWEEN", "IN", "LIKE", "ILIKE", "SIMILAR"});
        if (kw("NULLS", k)) return next_is({"FIRST", "LAST"});
        if (kw("WITH", k)) return next_is({"TIME", "ORDINALITY"});
        return false;
    }
    bool is_name_token(std::size_t k = 0) const { return col_id(peek(k)) && !lookahead_keyword(k); }
    // Any word, keywords included, as after AS or a dot.
    bool is_label_token(std::size_t k = 0) const {
        return is_name_token(k) || (peek(k).kind == TokenKind::identifier && !lookahead_keyword(k));
    }
    // A name that can be an alias: U&"..." cannot (DuckDB 1.5 cannot read it).
    bool is_alias_token() const { return is_name_token() && cur().kind != TokenKind::unicode_identifier; }
    // An alias of a select item without AS: no keyword at all.
    bool is_bare_label() const {
        return cur().kind == TokenKind::quoted_identifier ||
               (cur().kind == TokenKind::identifier && !reserved(cur()) && category(cur()) == KeywordCategory::none);
    }
    NamePart name_part() {
        const Token& t = cur();
        ++p_;
        return NamePart{t.value, t.kind != TokenKind::identifier, t.kind != TokenKind::unicode_identifier};
    }
    Result<std::string> alias_name() {
        if (!is_alias_token()) return error("expected alias");
        return name_part().value;
    }
    std::optional<std::string> optional_alias() {
        if (accept_kw("AS")) {
            if (is_name_token() || (cur().kind == TokenKind::identifier)) return name_part().value;
            return std::nullopt;
        }
        if (is_name_token()) return name_part().value;
        return std::nullopt;
    }

    // --------------------------------------------------------- statements
    Result<Statement> statement() {
        if (kw("SELECT") || kw("WITH") || kw("VALUES") || kw("FROM") || kw("TABLE") || punct("(")) {
            Statement s;
            s.query = TRY(query());
            return s;
        }
        Statement s;
        if (kw("SET") || kw("RESET"))
            s.kind_word = "set";
        else if (kw("INSERT"))
            s.kind_word = "insert";
        else if (kw("INSTALL") || (kw("FORCE") && kw("INSTALL", 1)))
            s.kind_word = "install";
        else if (kw("LOAD"))
            s.kind_word = "load";
        else if (kw("COPY"))
            s.kind_word = "copy";
        else if (kw("CREATE") && (kw("TABLE", 1) || ((kw("TEMP", 1) || kw("TEMPORARY", 1)) && kw("TABLE", 2)) ||
                                  (kw("OR", 1) && kw("REPLACE", 2) && kw("TABLE", 3))))
            s.kind_word = "create table";
        else if (cur().kind == TokenKind::identifier)
            s.kind_word = "non-query";
        else
            return error("syntax error");
        // The rest of a refused statement is only split off (and lexed), never run.
        while (cur().kind != TokenKind::end && !punct(";")) {
            if (punct("(") || punct("[") || punct("{"))
                TRY(skip_group());
            else
                ++p_;
        }
        return s;
    }

    // ------------------------------------------------------------ queries
    Result<QueryPtr> query() {
        auto guard = TRY(descend());
        auto q = std::make_unique<Query>();
        if (accept_kw("WITH")) {
            q->with = true;
            accept_kw("RECURSIVE");
            do {
                if (!is_name_token()) return error("expected common table expression name");
                name_part();
                if (punct("(")) TRY(skip_group());
                TRY(expect_kw("AS"));
                if (kw("NOT") && kw("MATERIALIZED", 1))
                    p_ += 2;
                else
                    accept_kw("MATERIALIZED");
                TRY(expect_punct("("));
                q->ctes.push_back(TRY(query()));
                TRY(expect_punct(")"));
            } while (accept_punct(","));
        }
        q->body = TRY(set_expr());
        if (kw("ORDER") && kw("BY", 1)) {
            p_ += 2;
            q->has_order = true;
            if (kw("ALL") && !punct("(", 1) && !punct(".", 1)) {
                ++p_;
                q->order_all = true;
                if (accept_kw("ASC") || accept_kw("DESC")) {
                }
                TRY(nulls_order());
            } else {
                do {
                    OrderItem item;
                    item.expr = TRY(expr());
                    if (accept_kw("ASC") || accept_kw("DESC")) {
                    }
                    TRY(nulls_order());
                    q->order.push_back(std::move(item));
                } while (accept_punct(","));
            }
        }
        while (true) {
            if (accept_kw("LIMIT")) {
                if (q->limit) return error("duplicate LIMIT");
                q->limit = TRY(expr());
                if (accept_punct(",")) {
                    q->limit_comma = true;
                    q->offset = TRY(expr());
                }
                if (op("%")) return error("percentage LIMIT is not supported");
            } else if (accept_kw("OFFSET")) {
                if (q->offset) return error("duplicate OFFSET");
                q->offset = TRY(expr());
                if (accept_kw("ROWS") || accept_kw("ROW")) {
                }
            } else {
                break;
            }
        }
        if (kw("FOR") && (kw("UPDATE", 1) || kw("SHARE", 1))) {
            q->locking = true;  // refused whatever follows
            while (cur().kind == TokenKind::identifier && !kw("UNION") && !kw("EXCEPT") && !kw("INTERSECT")) ++p_;
        }
        TRY(seal(*q));
        return q;
    }

    Status nulls_order() {
        if (accept_kw("NULLS")) {
            if (!accept_kw("FIRST") && !accept_kw("LAST")) return error("expected FIRST or LAST");
        }
        return {};
    }

    Result<SetExprPtr> set_expr() {
        auto left = TRY(set_term());
        while (kw("UNION") || kw("EXCEPT") || kw("INTERSECT")) {
            auto node = std::make_unique<SetExpr>();
            node->kind = SetExpr::set_operation;
            node->op = upper_ascii(cur().text);
            ++p_;
            if (accept_kw("ALL"))
                node->quantifier = "ALL";
            else if (accept_kw("DISTINCT"))
                node->quantifier = "DISTINCT";
            if (kw("BY") && kw("NAME", 1)) {
                p_ += 2;
                node->by_name = true;
            }
            node->left = std::move(left);
            node->right = TRY(set_term());
            TRY(seal(*node));
            left = std::move(node);
        }
        return left;
    }

    Result<SetExprPtr> set_term() {
        auto guard = TRY(descend());
        auto node = std::make_unique<SetExpr>();
        if (punct("(")) {
            ++p_;
            node->kind = SetExpr::query;
            node->nested = TRY(query());
            TRY(expect_punct(")"));
        } else if (kw("SELECT")) {
            node->kind = SetExpr::select;
            node->select_body = TRY(select());
        } else if (kw("FROM")) {
            node->kind = SetExpr::select;
            node->select_body = TRY(from_first_select());
        } else if (accept_kw("VALUES")) {
            node->kind = SetExpr::values;
            do {
                TRY(expect_punct("("));
                std::vector<ExprPtr> row;
                do row.push_back(TRY(expr()));
                while (accept_punct(","));
                TRY(expect_punct(")"));
                node->rows.push_back(std::move(row));
            } while (accept_punct(","));
        } else if (accept_kw("TABLE")) {
            node->kind = SetExpr::table;
            if (!is_name_token()) return error("expected table name");
            name_part();
            while (accept_punct(".")) {
                if (!is_name_token()) return error("expected name");
                name_part();
            }
        } else {
            return error("expected SELECT");
        }
        TRY(seal(*node));
        return node;
    }

    Result<std::unique_ptr<Select>> from_first_select() {
        TRY(expect_kw("FROM"));
        auto s = std::make_unique<Select>();
        s->from_first = true;
        TRY(from_list(*s));
        if (accept_kw("SELECT"))
            TRY(select_rest(*s, false));
        else
            TRY(select_tail(*s));
        TRY(seal(*s));
        return s;
    }

    Result<std::unique_ptr<Select>> select() {
        TRY(expect_kw("SELECT"));
        auto s = std::make_unique<Select>();
        TRY(select_rest(*s, true));
        TRY(seal(*s));
        return s;
    }

    Status select_rest(Select& s, bool with_from) {
        if (accept_kw("DISTINCT")) {
            s.distinct = true;
            if (accept_kw("ON")) {
                TRY(expect_punct("("));
                do s.distinct_on.push_back(TRY(expr()));
                while (accept_punct(","));
                TRY(expect_punct(")"));
            }
        } else {
            accept_kw("ALL");
        }
        do s.items.push_back(TRY(select_item()));
        while (accept_punct(",") && !(kw("FROM") || cur().kind == TokenKind::end));
        if (with_from && accept_kw("FROM")) TRY(from_list(s));
        return select_tail(s);
    }

    Status select_tail(Select& s) {
        if (kw("USING") && kw("SAMPLE", 1)) return error("USING SAMPLE is not supported");
        if (accept_kw("WHERE")) s.where = TRY(expr());
        if (kw("GROUP") && kw("BY", 1)) {
            p_ += 2;
            if (kw("ALL") && !punct("(", 1)) {
                ++p_;
                s.group_by_all = true;
            } else {
                do {
                    if (kw("GROUPING") && kw("SETS", 1)) return group_modifier(s);
                    if ((kw("CUBE") || kw("ROLLUP")) && punct("(", 1)) return group_modifier(s);
                    s.group_by.push_back(TRY(expr()));
                } while (accept_punct(","));
            }
            if (kw("WITH") && (kw("ROLLUP", 1) || kw("CUBE", 1) || kw("TOTALS", 1))) {
                p_ += 2;
                s.group_by_modifiers = true;
            }
        }
        if (accept_kw("HAVING")) s.having = TRY(expr());
        if (accept_kw("WINDOW")) {
            s.window = true;
            do {
                if (!is_name_token()) return error("expected window name");
                name_part();
                TRY(expect_kw("AS"));
                if (!punct("(")) return error("expected \"(\"");
                TRY(skip_group());
            } while (accept_punct(","));
        }
        if (accept_kw("QUALIFY")) s.qualify = TRY(expr());
        if (kw("USING") && kw("SAMPLE", 1)) return error("USING SAMPLE is not supported");
        return {};
    }

    Status group_modifier(Select& s) {
        s.group_by_modifiers = true;  // refused whatever the list holds
        while (true) {
            while (cur().kind == TokenKind::identifier && !reserved(cur())) ++p_;
            if (punct("(")) TRY(skip_group());
            if (!accept_punct(",")) break;
        }
        return {};
    }

    Result<SelectItem> select_item() {
        SelectItem item;
        bool star = false;
        if (op("*")) {
            ++p_;
            item.kind = SelectItem::wildcard;
            star = true;
        } else if (is_name_token() && punct(".", 1) && peek(2).kind == TokenKind::op && peek(2).text == "*") {
            item.kind = SelectItem::qualified_wildcard;
            item.qualifier = cur().text;
            p_ += 3;
            star = true;
        } else {
            item.expr = TRY(expr());
        }
        if (star) {
            while (true) {
                if (kw("EXCLUDE") || kw("REPLACE") || kw("RENAME")) {
                    ++p_;
                    item.wildcard_options = true;
                    if (punct("("))
                        TRY(skip_group());
                    else if (is_name_token())
                        name_part();
                    else
                        return error("expected wildcard option list");
                } else if (kw("ILIKE") || kw("LIKE") || (kw("SIMILAR") && kw("TO", 1))) {
                    p_ += kw("SIMILAR") ? 2 : 1;
                    item.wildcard_options = true;
                    if (cur().kind != TokenKind::string) return error("expected pattern");
                    ++p_;
                } else {
                    break;
                }
            }
            if (auto a = optional_alias()) {
                item.alias = *a;
                item.wildcard_options = true;
            }
            return item;
        }
        if (accept_kw("AS")) {
            if (punct("(")) {
                item.alias_list = true;
                TRY(skip_group());
            } else if (is_label_token() && cur().kind != TokenKind::unicode_identifier) {
                item.alias = name_part().value;
            } else if (cur().kind == TokenKind::string) {
                item.alias = cur().value;
                ++p_;
            } else {
                return error("expected alias");
            }
        } else if (is_bare_label()) {
            item.alias = name_part().value;
        }
        return item;
    }

    // ---------------------------------------------------------- relations
    Status from_list(Select& s) {
        do s.from.push_back(TRY(table_with_joins()));
        while (accept_punct(","));
        return {};
    }

    Result<TableRefPtr> table_with_joins() {
        auto guard = TRY(descend());
        auto ref = TRY(table_primary());
        while (true) {
            Join j;
            std::vector<std::string> words;
            std::size_t save = p_;
            if (accept_kw("NATURAL")) j.natural = true;
            if (accept_kw("ASOF"))
                words.push_back("ASOF");
            else if (accept_kw("POSITIONAL"))
                words.push_back("POSITIONAL");
            if (accept_kw("CROSS"))
                words.push_back("CROSS");
            else {
                if (accept_kw("LEFT"))
                    words.push_back("LEFT");
                else if (accept_kw("RIGHT"))
                    words.push_back("RIGHT");
                else if (accept_kw("FULL"))
                    words.push_back("FULL");
                if (accept_kw("OUTER"))
                    words.push_back("OUTER");
                else if (accept_kw("INNER"))
                    words.push_back("INNER");
                else if (kw("SEMI") || kw("ANTI")) {
                    // DuckDB 1.5 has no LEFT SEMI JOIN and the like.
                    if (!words.empty() && (words.back() == "LEFT" || words.back() == "RIGHT" || words.back() == "FULL"))
                        return error("unsupported join");
                    words.push_back(upper_ascii(cur().text));
                    ++p_;
                }
            }
            if (!kw("JOIN")) {
                if (p_ != save) return error("expected JOIN");
                break;
            }
            ++p_;
            for (auto& w : words) j.op += w + " ";
            j.op += "JOIN";
            j.relation = TRY(table_primary());
            // A join takes ON or USING unless it is CROSS, NATURAL or POSITIONAL.
            const bool unconditional = j.natural || j.op == "CROSS JOIN" || j.op == "POSITIONAL JOIN";
            if (unconditional == (kw("ON") || kw("USING"))) {
                return error(unconditional ? "unexpected join condition" : "expected ON or USING");
            }
            if (accept_kw("ON")) {
                j.constraint = Join::on;
                j.on_expr = TRY(expr());
            } else if (accept_kw("USING")) {
                j.constraint = Join::using_;
                TRY(expect_punct("("));
                do {
                    if (!is_name_token()) return error("expected column name");
                    j.using_columns.push_back(name_part());
                } while (accept_punct(","));
                TRY(expect_punct(")"));
            }
            ref->joins.push_back(std::move(j));
            TRY(seal(*ref));
        }
        return ref;
    }

    Result<TableRefPtr> table_primary() {
        auto guard = TRY(descend());
        auto ref = std::make_unique<TableRef>();
        std::size_t start = begin();
        if (accept_kw("LATERAL")) ref->lateral = true;
        if (punct("(")) {
            if (kw("SELECT", 1) || kw("WITH", 1) || kw("VALUES", 1) || kw("FROM", 1) || punct("(", 1)) {
                ++p_;
                ref->kind = TableRef::derived;
                ref->query = TRY(query());
                TRY(expect_punct(")"));
            } else {
                ++p_;
                ref->kind = TableRef::other;
                auto inner = TRY(table_with_joins());
                TRY(expect_punct(")"));
            }
        } else if (cur().kind == TokenKind::identifier && punct("(", 1)) {
            // A table function, also under a reserved word (glob).
            ref->kind = TableRef::function;
            ref->name.push_back(name_part());
            TRY(skip_group());
        } else if (is_name_token()) {
            ref->kind = TableRef::table;
            ref->name.push_back(name_part());
            while (accept_punct(".")) {
                if (!is_name_token()) return error("expected name");
                ref->name.push_back(name_part());
            }
            if (punct("(")) {
                ref->kind = TableRef::function;
                TRY(skip_group());
            }
        } else if (cur().kind == TokenKind::string) {
            // A file path read as a table.
            ++p_;
            ref->kind = TableRef::function;
        } else {
            return error("expected table reference");
        }
        if (kw("AT") && punct("(", 1)) {
            ++p_;
            TRY(skip_group());
            ref->extras = true;
        }
        if (kw("WITH") && kw("ORDINALITY", 1)) {
            p_ += 2;
            ref->extras = true;
        }
        if (accept_kw("TABLESAMPLE")) {
            ref->extras = true;
            TRY(sample_clause());
        }
        if (kw("AS") || is_alias_token()) {
            accept_kw("AS");
            ref->alias = TRY(alias_name());
            if (accept_punct("(")) {
                do {
                    if (!is_alias_token()) return error("expected column alias");
                    ref->alias_columns.push_back(name_part());
                } while (accept_punct(","));
                TRY(expect_punct(")"));
            }
        }
        if (accept_kw("TABLESAMPLE")) {
            ref->extras = true;
            TRY(sample_clause());
        }
        if (kw("PIVOT") || kw("UNPIVOT")) {
            ++p_;
            if (!punct("(")) return error("expected \"(\"");
            TRY(skip_group());
            ref->kind = TableRef::other;
            if (kw("AS") || is_alias_token()) {
                accept_kw("AS");
                ref->alias = TRY(alias_name());
            }
        }
        ref->source = since(start);
        TRY(seal(*ref));
        return ref;
    }

    Status sample_clause() {
        // TABLESAMPLE [method] (n [PERCENT|ROWS]) [REPEATABLE (seed)] or n%.
        if (is_name_token() && punct("(", 1)) ++p_;
        if (punct("("))
            TRY(skip_group());
        else {
            if (cur().kind != TokenKind::number) return error("expected sample size");
            ++p_;
            if (op("%"))
                ++p_;
            else if (accept_kw("PERCENT") || accept_kw("ROWS")) {
            }
        }
        if (accept_kw("REPEATABLE")) {
            if (!punct("(")) return error("expected \"(\"");
            TRY(skip_group());
        }
        return {};
    }

    // -------------------------------------------------------- expressions
    Result<ExprPtr> make(ExprKind kind, std::size_t start) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->source = since(start);
        return e;
    }
    Result<ExprPtr> wrap(ExprKind kind, std::size_t start, std::string text, std::vector<ExprPtr> children) {
        auto e = TRY(make(kind, start));
        e->text = std::move(text);
        e->children = std::move(children);
        TRY(seal(*e));
        return e;
    }
    template <class... E>
    static std::vector<ExprPtr> list(E&&... e) {
        std::vector<ExprPtr> out;
        (out.push_back(std::move(e)), ...);
        return out;
    }

    Result<ExprPtr> expr() {
        auto guard = TRY(descend());
        return or_expr();
    }

    Result<ExprPtr> or_expr() {
        std::size_t start = begin();
        auto left = TRY(and_expr());
        while (accept_kw("OR")) {
            auto right = TRY(and_expr());
            left = TRY(wrap(ExprKind::binary, start, "OR", list(left, right)));
        }
        return left;
    }

    Result<ExprPtr> and_expr() {
        std::size_t start = begin();
        auto left = TRY(not_expr());
        while (accept_kw("AND")) {
            auto right = TRY(not_expr());
            left = TRY(wrap(ExprKind::binary, start, "AND", list(left, right)));
        }
        return left;
    }

    Result<ExprPtr> not_expr() {
        std::size_t start = begin();
        if (kw("NOT") && !kw("EXISTS", 1)) {
            auto guard = TRY(descend());
            ++p_;
            auto operand = TRY(not_expr());
            return wrap(ExprKind::unary, start, "NOT", list(operand));
        }
        return is_expr();
    }

    // One IS test at most: DuckDB does not chain them all (a IS DISTINCT FROM
    // b IS NULL), so none are chained here.
    Result<ExprPtr> is_expr() {
        std::size_t start = begin();
        auto left = TRY(comparison());
        if (accept_kw("ISNULL") || accept_kw("NOTNULL")) {
            left = TRY(wrap(ExprKind::is_test, start, upper_ascii(t_[p_ - 1].text), list(left)));
        } else if (accept_kw("IS")) {
            bool neg = accept_kw("NOT");
            if (accept_kw("NULL") || accept_kw("TRUE") || accept_kw("FALSE")) {
                left = TRY(wrap(ExprKind::is_test, start, upper_ascii(t_[p_ - 1].text), list(left)));
            } else if (accept_kw("UNKNOWN")) {
                left = TRY(wrap(ExprKind::is_unknown, start, "UNKNOWN", list(left)));
            } else if (accept_kw("DISTINCT")) {
                TRY(expect_kw("FROM"));
                auto right = TRY(comparison());
                left = TRY(wrap(ExprKind::is_distinct, start, "DISTINCT", list(left, right)));
            } else {
                return error("unsupported IS form");
            }
            left->negated = neg;
        }
        if (kw("IS") || kw("ISNULL") || kw("NOTNULL")) return error("IS tests do not chain");
        return left;
    }

    static bool comparison_op(std::string_view o) {
        return o == "=" || o == "==" || o == "<>" || o == "!=" || o == "<" || o == ">" || o == "<=" || o == ">=";
    }

    bool at_comparison() const { return cur().kind == TokenKind::op && comparison_op(cur().text); }

    // Comparisons do not associate in DuckDB: a = b = c is a syntax error.
    Result<ExprPtr> comparison() {
        std::size_t start = begin();
        auto left = TRY(predicate());
        if (!at_comparison()) return left;
        std::string o(cur().text);
        ++p_;
        if ((kw("ANY") || kw("ALL") || kw("SOME")) && punct("(", 1)) {
            ++p_;
            TRY(skip_group());  // refused as a whole
            left = TRY(wrap(ExprKind::quantified, start, o, list(left)));
        } else {
            auto right = TRY(predicate());
            left = TRY(wrap(ExprKind::binary, start, o, list(left, right)));
        }
        if (at_comparison()) return error("comparisons do not chain");
        return left;
    }

    // IN tests may follow one another; BETWEEN and the pattern tests end the
    // chain, as in DuckDB's grammar.
    Result<ExprPtr> predicate() {
        std::size_t start = begin();
        auto left = TRY(other_op());
        while (true) {
            std::size_t save = p_;
            bool neg = accept_kw("NOT");
            if (accept_kw("IN")) {
                TRY(expect_punct("("));
                if (kw("SELECT") || kw("WITH") || kw("VALUES") || kw("FROM")) {
                    auto q = TRY(query());
                    TRY(expect_punct(")"));
                    left = TRY(wrap(ExprKind::in_subquery, start, "IN", list(left)));
                    left->query = std::move(q);
                    TRY(seal(*left));
                } else {
                    std::vector<ExprPtr> items;
                    items.push_back(std::move(left));
                    do items.push_back(TRY(expr()));
                    while (accept_punct(","));
                    TRY(expect_punct(")"));
                    left = TRY(wrap(ExprKind::in_list, start, "IN", std::move(items)));
                }
            } else if (accept_kw("BETWEEN")) {
                auto low = TRY(other_op());
                TRY(expect_kw("AND"));
                auto high = TRY(other_op());
                left = TRY(wrap(ExprKind::between, start, "BETWEEN", list(left, low, high)));
                left->negated = neg;
                return left;
            } else if (kw("LIKE") || kw("ILIKE") || kw("GLOB") || (kw("SIMILAR") && kw("TO", 1))) {
                std::string word = upper_ascii(cur().text);
                p_ += kw("SIMILAR") ? 2 : 1;
                auto right = TRY(other_op());
                auto e = list(left, right);
                if (accept_kw("ESCAPE")) e.push_back(TRY(other_op()));
                left = TRY(wrap(ExprKind::like, start, word, std::move(e)));
                left->negated = neg;
                return left;
            } else {
                p_ = save;
                return left;
            }
            left->negated = neg;
        }
    }

    static int binary_precedence(std::string_view o) {
        if (o == "||" || o == "^@" || o == "~~" || o == "!~~" || o == "~~*" || o == "!~~*" || o == "~" || o == "!~" ||
            o == "~*" || o == "!~*" || o == "->" || o == "->>" || o == "@>" || o == "<@" || o == "&&" || o == "<<" ||
            o == ">>" || o == "&" || o == "|")
            return 1;
        if (o == "+" || o == "-") return 2;
        if (o == "*" || o == "/" || o == "//" || o == "%") return 3;
        if (o == "^" || o == "**") return 4;
        return 0;
    }

    Result<ExprPtr> other_op() { return binary(1); }

    // Operators of levels min_level and up, left-associative; the recursion
    // goes one level deeper per tighter operator only, not per operand.
    Result<ExprPtr> binary(int min_level) {
        std::size_t start = begin();
        auto left = TRY(unary());
        while (cur().kind == TokenKind::op) {
            const int level = binary_precedence(cur().text);
            if (level == 0 && !comparison_op(cur().text)) return error("unsupported operator");
            if (level < min_level) break;
            std::string o(cur().text);
            ++p_;
            auto right = TRY(binary(level + 1));
            left = TRY(wrap(ExprKind::binary, start, o, list(left, right)));
        }
        return left;
    }

    Result<ExprPtr> unary() {
        std::size_t start = begin();
        if (op("-") || op("+") || op("~")) {
            auto guard = TRY(descend());
            std::string o(cur().text);
            ++p_;
            auto operand = TRY(unary());
            return wrap(ExprKind::unary, start, o, list(operand));
        }
        if (cur().kind == TokenKind::op && cur().text != "*") return error("unsupported prefix operator");
        return postfix();
    }

    Result<ExprPtr> postfix() {
        std::size_t start = begin();
        auto e = TRY(primary());
        while (true) {
            if (accept_punct("::")) {
                std::size_t type_start = begin();
                TRY(type_name());
                auto c = TRY(wrap(ExprKind::cast, start, upper_ascii(since(type_start)), list(e)));
                e = std::move(c);
            } else if (punct("[")) {
                TRY(skip_group());
                e = TRY(wrap(ExprKind::subscript, start, "", list(e)));
            } else if (punct(".") && is_label_token(1)) {
                p_ += 2;
                if (punct("(")) return error("method call syntax is not supported");
                e = TRY(wrap(ExprKind::field_access, start, "", list(e)));
            } else if (accept_kw("COLLATE")) {
                if (!is_name_token() && cur().kind != TokenKind::identifier) return error("expected collation");
                ++p_;
                e = TRY(wrap(ExprKind::collate, start, "", list(e)));
            } else if (kw("AT") && kw("TIME", 1) && kw("ZONE", 2)) {
                p_ += 3;
                auto zone = TRY(primary());
                e = TRY(wrap(ExprKind::at_time_zone, start, "", list(e, zone)));
            } else {
                return e;
            }
        }
    }

    // A type name: words, an optional parenthesised modifier list, array marks.
    Status type_name() {
        if (cur().kind != TokenKind::identifier && cur().kind != TokenKind::quoted_identifier)
            return error("expected type name");
        ++p_;
        if (punct("(")) TRY(skip_group());
        while (cur().kind == TokenKind::identifier && !reserved(cur()) &&
               (kw("PRECISION") || kw("VARYING") || kw("ZONE") || kw("TIME"))) {
            ++p_;
        }
        if (kw("WITH") && kw("TIME", 1) && kw("ZONE", 2)) p_ += 3;
        while (punct("[")) TRY(skip_group());
        return {};
    }

    Result<ExprPtr> literal(LiteralKind kind, std::size_t start) {
        ++p_;
        auto e = TRY(make(ExprKind::literal, start));
        e->literal = kind;
        e->text = std::string(e->source);
        return e;
    }

    Result<ExprPtr> primary() {
        std::size_t start = begin();
        const Token& t = cur();
        switch (t.kind) {
            case TokenKind::number:
                return literal(LiteralKind::number, start);
            case TokenKind::string:
                return literal(LiteralKind::string, start);
            case TokenKind::escape_string:
                return literal(LiteralKind::escape_string, start);
            case TokenKind::unicode_string:
                return literal(LiteralKind::unicode_string, start);
            case TokenKind::bit_string:
                return literal(LiteralKind::bit_string, start);
            case TokenKind::hex_string:
                return literal(LiteralKind::hex_string, start);
            case TokenKind::national_string:
                return literal(LiteralKind::national_string, start);
            case TokenKind::dollar_string:
                return literal(LiteralKind::dollar_string, start);
            case TokenKind::placeholder:
                return literal(LiteralKind::placeholder, start);
            default:
                break;
        }
        if (op("*")) {
            ++p_;
            return make(ExprKind::star, start);
        }
        if (accept_kw("NULL")) return literal_done(LiteralKind::null, start);
        if (accept_kw("TRUE") || accept_kw("FALSE")) return literal_done(LiteralKind::boolean, start);
        if (punct("(")) {
            ++p_;
            if (kw("SELECT") || kw("WITH") || kw("VALUES") || kw("FROM")) {
                auto q = TRY(query());
                TRY(expect_punct(")"));
                auto e = TRY(make(ExprKind::subquery, start));
                e->query = std::move(q);
                TRY(seal(*e));
                return e;
            }
            std::vector<ExprPtr> items;
            do items.push_back(TRY(expr()));
            while (accept_punct(","));
            TRY(expect_punct(")"));
            const ExprKind kind = items.size() == 1 ? ExprKind::paren : ExprKind::row;
            return wrap(kind, start, "", std::move(items));
        }
        if (punct("[")) {
            TRY(skip_group());
            return make(ExprKind::list_literal, start);
        }
        if (punct("{")) {
            TRY(skip_group());
            return make(ExprKind::struct_literal, start);
        }
        if (accept_kw("CASE")) {
            std::vector<ExprPtr> parts;
            if (!kw("WHEN")) parts.push_back(TRY(expr()));
            if (!kw("WHEN")) return error("expected WHEN");
            while (accept_kw("WHEN")) {
                parts.push_back(TRY(expr()));
                TRY(expect_kw("THEN"));
                parts.push_back(TRY(expr()));
            }
            if (accept_kw("ELSE")) parts.push_back(TRY(expr()));
            TRY(expect_kw("END"));
            return wrap(ExprKind::case_when, start, "", std::move(parts));
        }
        if (kw("NOT") && kw("EXISTS", 1)) {
            auto guard = TRY(descend());
            ++p_;
            auto e = TRY(primary());
            return wrap(ExprKind::unary, start, "NOT", list(e));
        }
        if (accept_kw("EXISTS")) {
            TRY(expect_punct("("));
            auto q = TRY(query());
            TRY(expect_punct(")"));
            auto e = TRY(make(ExprKind::exists, start));
            e->query = std::move(q);
            TRY(seal(*e));
            return e;
        }
        if (kw("CAST") || kw("TRY_CAST")) {
            std::string word = upper_ascii(cur().text);
            ++p_;
            TRY(expect_punct("("));
            auto operand = TRY(expr());
            TRY(expect_kw("AS"));
            std::size_t type_start = begin();
            TRY(type_name());
            std::string type = upper_ascii(since(type_start));
            bool format = false;
            if (accept_kw("FORMAT")) {
                format = true;
                TRY(primary());
            }
            TRY(expect_punct(")"));
            auto e = TRY(wrap(ExprKind::cast, start, type, list(operand)));
            e->format_clause = format;
            return e;
        }
        if (kw("INTERVAL") && !punct("(", 1)) {
            auto guard = TRY(descend());
            ++p_;
            auto value = TRY(primary());
            if (cur().kind == TokenKind::identifier && !reserved(cur())) ++p_;
            return wrap(ExprKind::interval, start, "", list(value));
        }
        if (t.kind == TokenKind::identifier && !reserved(t) && peek(1).kind == TokenKind::string) {
            p_ += 2;
            return make(ExprKind::typed_literal, start);
        }
        // A function name may also be a keyword outside the reserved ones (left, replace).
        if (is_name_token() ||
            (t.kind == TokenKind::identifier && punct("(", 1) && category(t) != KeywordCategory::reserved)) {
            std::vector<NamePart> name;
            name.push_back(name_part());
            while (punct(".")) {
                if (peek(1).kind == TokenKind::op && peek(1).text == "*") {
                    p_ += 2;
                    return make(ExprKind::qualified_star, start);
                }
                if (!is_label_token(1)) break;
                ++p_;
                name.push_back(name_part());
            }
            if (op("->") && name.size() == 1) {
                ++p_;
                auto body = TRY(expr());
                return wrap(ExprKind::lambda, start, "", list(body));
            }
            if (punct("(")) return function(std::move(name), start);
            auto e = TRY(make(ExprKind::column, start));
            e->name = std::move(name);
            return e;
        }
        return error("syntax error");
    }

    Result<ExprPtr> literal_done(LiteralKind kind, std::size_t start) {
        auto e = TRY(make(ExprKind::literal, start));
        e->literal = kind;
        e->text = std::string(e->source);
        return e;
    }

    // True when the parenthesised group at the current token holds one of
    // the keyword-form separators at its own level.
    bool group_holds_keyword(std::initializer_list<std::string_view> words) const {
        int depth = 0;
        for (std::size_t k = p_; k < t_.size(); ++k) {
            const Token& t = t_[k];
            if (t.kind == TokenKind::end) return false;
            if (t.kind == TokenKind::punct && (t.text == "(" || t.text == "[" || t.text == "{"))
                ++depth;
            else if (t.kind == TokenKind::punct && (t.text == ")" || t.text == "]" || t.text == "}")) {
                if (--depth == 0) return false;
            } else if (depth == 1) {
                for (auto w : words)
                    if (keyword_is(t, w)) return true;
            }
        }
        return false;
    }

    Result<ExprPtr> function(std::vector<NamePart> name, std::size_t start) {
        std::string fname = name.size() == 1 ? upper_ascii(name[0].value) : "";
        if (fname == "TRIM" && group_holds_keyword({"BOTH", "LEADING", "TRAILING", "FROM"})) {
            ++p_;
            accept_kw("BOTH") || accept_kw("LEADING") || accept_kw("TRAILING");
            std::vector<ExprPtr> args;
            if (!kw("FROM")) args.push_back(TRY(expr()));
            if (accept_kw("FROM")) args.push_back(TRY(expr()));
            TRY(expect_punct(")"));
            auto e = TRY(wrap(ExprKind::trim_keyword, start, "TRIM", std::move(args)));
            e->name = std::move(name);
            return e;
        }
        if ((fname == "EXTRACT" || fname == "POSITION" || fname == "SUBSTRING" || fname == "OVERLAY") &&
            group_holds_keyword({"FROM", "IN", "FOR", "PLACING"})) {
            TRY(skip_group());
            return make(ExprKind::keyword_function, start);
        }
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::function;
        e->name = std::move(name);
        e->has_parens = true;
        TRY(expect_punct("("));
        bool modified = false;  // DISTINCT, ALL or a named argument
        if (kw("SELECT") || kw("WITH")) {
            e->query = TRY(query());
        } else if (!punct(")")) {
            if (accept_kw("DISTINCT") || accept_kw("ALL")) modified = true;
            do {
                if (is_name_token() && ((peek(1).kind == TokenKind::op && peek(1).text == "=>") || punct(":=", 1))) {
                    p_ += 2;
                    modified = true;
                }
                e->children.push_back(TRY(expr()));
            } while (accept_punct(","));
            if ((kw("ORDER") && kw("BY", 1)) || kw("SEPARATOR") || kw("LIMIT") || kw("HAVING") || kw("IGNORE") ||
                kw("RESPECT") || (kw("ON") && kw("OVERFLOW", 1))) {
                e->argument_clauses = true;
                int depth = 1;
                while (depth > 0) {
                    if (cur().kind == TokenKind::end) return error("expected \")\"");
                    if (punct("("))
                        ++depth;
                    else if (punct(")")) {
                        if (--depth == 0) break;
                    }
                    ++p_;
                }
            }
        }
        // COALESCE, NULLIF and TRIM written plainly are grammar of their own in
        // DuckDB, not calls: a bare list of one or more (NULLIF: two) arguments.
        if (e->name.size() == 1 && !e->name[0].quoted &&
            (fname == "COALESCE" || fname == "NULLIF" || fname == "TRIM") &&
            (modified || e->query || e->argument_clauses || e->children.empty() ||
             (fname == "NULLIF" && e->children.size() != 2))) {
            return error("syntax error");
        }
        // DuckDB rewrites IFNULL into COALESCE of exactly two arguments.
        if (fname == "IFNULL" && (e->query || e->children.size() != 2)) return error("IFNULL takes two arguments");
        TRY(expect_punct(")"));
        if (punct("(")) {
            e->parametric = true;
            TRY(skip_group());
        }
        if (kw("WITHIN") && kw("GROUP", 1)) {
            p_ += 2;
            e->within_group = true;
            TRY(skip_group());
        }
        if (accept_kw("FILTER")) {
            e->filter = true;
            if (!punct("(")) return error("expected \"(\"");
            TRY(skip_group());
        }
        if ((kw("IGNORE") || kw("RESPECT")) && kw("NULLS", 1)) {
            p_ += 2;
            e->null_treatment = true;
        }
        if (accept_kw("OVER")) {
            e->over = true;
            if (punct("("))
                TRY(skip_group());
            else if (is_name_token())
                name_part();
            else
                return error("expected window");
        }
        e->source = since(start);
        TRY(seal(*e));
        return e;
    }

    std::string_view text_;
    std::vector<Token> t_;
    std::size_t p_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

Result<std::vector<Statement>> parse(std::string_view text) {
    auto tokens = TRY(tokenize(text));
    Parser parser(text, std::move(tokens));
    return parser.statements();
}

}  // namespace vostrel_core::sql
