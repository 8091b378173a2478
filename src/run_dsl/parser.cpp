/*
 * Turns the text of a run task into a checked syntax tree and passes it on to canonicalization.
 * compile_dsl lexes the text and gives the tokens to a Parser, whose parse method reads the
 * segments in fixed order: source, optional prepare steps, optional transform or aggregate,
 * export. The helpers share one cursor that only moves forward, and the first error ends the work
 * with a code, a location and a byte position. Checks that depend on the final id-field wait until
 * all tokens have been read.
 */
#include "run_dsl/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/json/number.hpp"
#include "platform/utf8.hpp"
#include "run_dsl/errors.hpp"
#include "transform/sql_policy.hpp"

namespace vostrel_core::run_dsl {

namespace {

constexpr std::string_view kUnsupportedRemediation =
    "use one local source and a linear from/prepare/transform/export task";
constexpr std::string_view kStepRemediation =
    "use one of select/filter/rename/cast/trim/case/replace/fill/drop-missing/dedupe";
constexpr std::string_view kScalarRemediation = "use a quoted string, number, boolean, or null";
constexpr std::string_view kSplitsRemediation = "use `train 80 val 10 test 10`";

// Serves two purposes: it decides which operations parse_prepare_steps accepts and which words
// after a comma start a new step. A word added to it also needs a branch in parse_step, or it
// would be parsed as dedupe.
constexpr std::array<std::string_view, 10> kOperationWords{"select", "filter",  "rename", "cast",         "trim",
                                                           "case",   "replace", "fill",   "drop-missing", "dedupe"};

Error dsl_error(std::string_view code, std::string location, std::uint64_t position, std::string message,
                std::string_view remediation) {
    return Error::marker(
        RunDslError(std::string(code), std::move(location), position, std::move(message), std::string(remediation)));
}

Error invalid(std::string location, std::uint64_t position, std::string message, std::string_view remediation) {
    return dsl_error("INVALID_DSL", std::move(location), position, std::move(message), remediation);
}

// The limit counts bytes, not characters, so a name in a multi-byte script reaches it with fewer
// characters.
Status validate_field_contract(std::string_view name, const std::string& location, std::uint64_t position) {
    if (name.empty() || name.size() > 1024)
        return invalid(location, position, "field names must be between 1 and 1024 bytes",
                       "use a UTF-8 field name no longer than 1024 bytes");
    return {};
}

// Checks the length first, then compares the name exactly, so a spelling that differs only in case
// is not treated as reserved.
Status reject_reserved_field(std::string_view name, const std::string& location, std::uint64_t position) {
    TRY(validate_field_contract(name, location, position));
    if (name == kReservedSourceIdField)
        return dsl_error("RESERVED_FIELD_CONFLICT", location, position,
                         "`_vostrel_source_id` is reserved for source-id-field auto",
                         "rename the input field or remove the explicit reserved-field reference");
    return {};
}

Status validate_splits(const TrainingSplitsAst& s, std::uint64_t position) {
    // The sum is formed in 32 bits. Parsed values go up to 65535 each, and three of them give at
    // most 196605, so a wrapped sum can't pass for 100.
    std::uint32_t sum = std::uint32_t{s.train} + s.val + s.test;
    if (s.train == 0 || s.val == 0 || s.test == 0 || sum != 100)
        return invalid("export.splits", position,
                       "split percentages train=" + std::to_string(s.train) + ", val=" + std::to_string(s.val) +
                           ", test=" + std::to_string(s.test) + " must be positive and total 100",
                       "use `train 80 val 10 test 10` or another positive total of 100");
    return {};
}

// Relative, below the working directory, without "..": at least one
// component that is neither empty nor ".".
bool is_child_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t kept = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        // The last component has no slash after it; find then gives npos, which min turns into the
        // path size. The next start lies beyond the size and ends the loop. `./data//a.csv` yields
        // `.`, `data`, an empty part and `a.csv`, so two components are kept; `./` keeps none and
        // is refused.
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") ++kept;
        start = end + 1;
    }
    return kept > 0;
}

// The index of the name becomes the enum value, so kSourceFormatNames and SourceFormat must keep
// the same order. Callers lowercase the name first.
std::optional<SourceFormat> format_from_name(std::string_view lowered) {
    for (std::size_t i = 0; i < kSourceFormatNames.size(); ++i)
        if (lowered == kSourceFormatNames[i]) return static_cast<SourceFormat>(i);
    return std::nullopt;
}

// Takes the format from the last path component. For `data/set.csv/` the trailing slash is
// dropped, the last component is `set.csv`, and `csv` is looked up.
std::optional<SourceFormat> infer_format(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    // A name without a dot, or with its only dot in front as in `.csv`, has no extension to infer
    // from.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return format_from_name(ascii_lower(last.substr(dot + 1)));
}

// Maps a word to the enumerator with the same index as its lowercased form in `names`. The table
// entries must be lowercase and in enumerator order, or words would go unmatched or select the
// wrong value.
template <class E, std::size_t N>
std::optional<E> enum_from_word(const std::array<std::string_view, N>& names, std::string_view word) {
    std::string lowered = ascii_lower(word);
    for (std::size_t i = 0; i < N; ++i)
        if (lowered == names[i]) return static_cast<E>(i);
    return std::nullopt;
}

// A decimal float word: sign, digits with an optional point having a digit
// on one side, optional exponent; finite.
std::optional<json::Value> float_word(std::string_view word) {
    std::size_t i = 0;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    // Counts the digits on both sides of the point together, so `5.` and `.5` pass while a lone
    // `.` or a bare sign is refused.
    std::size_t digits = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        ++i;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++exponent;
        // An exponent mark needs digits after it, so `1e` and `1e+` are not numbers.
        if (exponent == 0) return std::nullopt;
    }
    if (i != word.size()) return std::nullopt;
    std::string text(word);
    // The scan above has to come first, because strtod also accepts forms such as `inf`, `nan` and
    // hexadecimal. The string copy provides the terminating null that strtod needs.
    double value = std::strtod(text.c_str(), nullptr);
    // A word such as `1e999` overflows to infinity and is refused.
    if (!std::isfinite(value)) return std::nullopt;
    auto formatted = json::format_double(value, json::ExponentSign::always);
    if (!formatted) return std::nullopt;
    // The value holds the text formatted from the double, not the spelling used in the task.
    return json::Value::number_text(std::move(*formatted));
}

// Accepts an optional sign and decimal digits, from -9223372036854775808 up to
// 18446744073709551615. A result of nullopt can also mean that the number is out of range, which
// scalar_number uses to try the word as a float.
std::optional<json::Value> integer_word(std::string_view word) {
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Negative words are parsed as signed 64-bit with their sign. The others are parsed as
    // unsigned 64-bit from `digits`, because from_chars does not accept a leading plus.
    if (negative) {
        std::int64_t v = 0;
        std::string text(word);
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
        return json::Value(v);
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return json::Value(v);
}

// Recursive-descent parser for one task. It owns the tokens and leaves their texts unchanged, so
// pointers from at() stay valid while the cursor moves, and parse can search the tokens again at
// the end. The cursor is not reset, so an instance serves a single parse call.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::uint64_t text_length) : tokens_(std::move(tokens)), length_(text_length) {}

    Result<RunTaskAst> parse();

private:
    const Token* at() const { return cursor_ < tokens_.size() ? &tokens_[cursor_] : nullptr; }
    const Token* after() const { return cursor_ + 1 < tokens_.size() ? &tokens_[cursor_ + 1] : nullptr; }
    // Once the tokens run out, this gives the text length, so errors about missing input point at
    // the end of the task.
    std::uint64_t current() const { return cursor_ < tokens_.size() ? tokens_[cursor_].position : length_; }
    bool at_kind(TokenKind kind) const { return at() && at()->kind == kind; }
    // Moves on only when the word matches, which lets callers probe for optional segments. A
    // quoted text never matches, since is_word asks for a bare word.
    bool keyword(std::string_view word) {
        if (at() && at()->is_word(word)) {
            ++cursor_;
            return true;
        }
        return false;
    }

    // A text with its origin, kept so that a check made after the cursor has moved on can still
    // report where the value stood.
    struct Value {
        std::string text;
        std::uint64_t position;
    };
    Result<Value> take_value(const std::string& location, std::string_view remediation);
    Status expect_keyword(std::string_view word);
    Result<std::uint16_t> take_percentage();
    Status reject_unsupported_control_flow() const;
    Status expect_symbol(TokenKind kind, const std::string& location, std::string_view remediation);

    Result<std::vector<PrepareStepAst>> parse_prepare_steps(const std::string& source_id);
    Result<PrepareStepAst> parse_step(std::size_t index, std::string_view operation, const std::string& source_id);
    Result<std::vector<std::string>> parse_field_list_until(const std::string& location);
    Result<std::string> take_field(const std::string& location, std::string_view remediation);
    Result<json::Value> take_scalar(const std::string& location);
    Result<SqlTransformAst> parse_sql_transform();
    Result<AggregateTransformAst> parse_aggregate_transform();

    std::vector<Token> tokens_;
    std::size_t cursor_ = 0;
    std::uint64_t length_;
};

// Only bare words count, so a field that shares its name with an operation can be quoted: in
// `select a, 'filter'` the second item is a field.
bool is_step_operation(const Token* token) {
    if (!token) return false;
    for (std::string_view op : kOperationWords)
        if (token->is_word(op)) return true;
    return false;
}

// Takes a bare word, a quoted text or a backtick text alike. Punctuation and the end of input both
// count as a missing value, and the cursor then stays where it is.
Result<Parser::Value> Parser::take_value(const std::string& location, std::string_view remediation) {
    if (!at() || !at()->has_text()) return invalid(location, current(), "a value is missing", remediation);
    // Copies the text instead of moving it out, because parse later compares token texts to locate
    // a rejected query.
    Value v{at()->text, at()->position};
    ++cursor_;
    return v;
}

Status Parser::expect_keyword(std::string_view word) {
    if (keyword(word)) return {};
    return invalid("export.splits", current(), "expected `" + std::string(word) + "`", kSplitsRemediation);
}

// Accepts digits with an optional leading plus. Zero gets through at this point and is refused by
// validate_splits, which sees all three values.
Result<std::uint16_t> Parser::take_percentage() {
    Value v = TRY(take_value("export.splits", "use a positive integer percentage"));
    std::string_view digits = v.text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        // Builds the number digit by digit: `80` gives 8, then 80. Since the loop stops above
        // 65535, the value never exceeds 655359 and can't overflow 32 bits.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            ok = false;
            break;
        }
    }
    if (!ok)
        return invalid("export.splits", v.position, "split value `" + v.text + "` is not a positive integer percentage",
                       kSplitsRemediation);
    return static_cast<std::uint16_t>(value);
}

// Looks only at the current token and consumes nothing. parse calls it between segments so that
// `join`, `branch` or `loop` gets the UNSUPPORTED_TASK code instead of a complaint about the next
// expected keyword.
Status Parser::reject_unsupported_control_flow() const {
    if (at() && (at()->is_word("join") || at()->is_word("branch") || at()->is_word("loop")))
        return dsl_error("UNSUPPORTED_TASK", "task", at()->position,
                         "Vostrel DSL v1 does not support joins, branches, or loops", kUnsupportedRemediation);
    return {};
}

Status Parser::expect_symbol(TokenKind kind, const std::string& location, std::string_view remediation) {
    if (at_kind(kind)) {
        ++cursor_;
        return {};
    }
    return invalid(location, current(), "aggregate punctuation is malformed", remediation);
}

// Every name read through this method has passed the length and reserved-name checks. Callers that
// need another check before those, such as rename, use take_value directly.
Result<std::string> Parser::take_field(const std::string& location, std::string_view remediation) {
    Value v = TRY(take_value(location, remediation));
    TRY(reject_reserved_field(v.text, location, v.position));
    return std::move(v.text);
}

// Reads one or more field names separated by commas, in task order. The list ends at the first
// token that is not a comma, so in `case a, b upper` the word `upper` is left for the mode.
Result<std::vector<std::string>> Parser::parse_field_list_until(const std::string& location) {
    std::vector<std::string> fields;
    fields.push_back(TRY(take_field(location, "provide at least one field name")));
    while (at_kind(TokenKind::comma)) {
        // A comma separates both fields and steps. In `select a, b, filter x eq 1` the word after
        // the second comma is an operation, so the list ends and leaves that comma for
        // parse_prepare_steps.
        if (is_step_operation(after())) break;
        ++cursor_;
        Value v = TRY(take_value(location, "provide a field name after the comma"));
        TRY(reject_reserved_field(v.text, location, v.position));
        // Names are compared exactly, so `id` and `ID` count as two fields.
        for (const auto& f : fields)
            if (f == v.text)
                return invalid(location, v.position, "field list contains duplicate field `" + v.text + "`",
                               "list every field only once");
        fields.push_back(std::move(v.text));
    }
    return fields;
}

Result<json::Value> Parser::take_scalar(const std::string& location) {
    const Token* t = at();
    if (!t) return invalid(location, current(), "a scalar value is missing", kScalarRemediation);
    // Quoting settles the type: `'1'` and `'true'` are strings, while the same words without
    // quotes become a number and a boolean.
    if (t->kind == TokenKind::quoted) {
        ++cursor_;
        return json::Value(t->text);
    }
    // Backtick texts end up in this error as well as punctuation, since a scalar string must use
    // single quotes.
    if (t->kind != TokenKind::word)
        return invalid(location, t->position, "the scalar has invalid punctuation", kScalarRemediation);
    if (t->is_word("true") || t->is_word("false")) {
        ++cursor_;
        return json::Value(t->is_word("true"));
    }
    if (t->is_word("null")) {
        ++cursor_;
        return json::Value(nullptr);
    }
    // Comes after the boolean and null words, so whatever is left must be a number or the task is
    // refused.
    std::optional<json::Value> number = scalar_number(t->text);
    if (!number)
        return invalid(location, t->position, "unquoted scalar `" + t->text + "` is not a number, boolean, or null",
                       "quote a string as `'" + t->text + "'`");
    ++cursor_;
    return std::move(*number);
}

// Reads steps until one is not followed by a comma. The step index goes into the error locations,
// counted from zero, as in `prepare[1]`.
Result<std::vector<PrepareStepAst>> Parser::parse_prepare_steps(const std::string& source_id) {
    std::vector<PrepareStepAst> steps;
    if (!at())
        return invalid("prepare[0]", current(), "a prepare operation is missing",
                       "add one of select/filter/rename/cast/trim/case/replace/fill/drop-missing/dedupe");
    while (true) {
        std::size_t i = steps.size();
        // Needs a token at the cursor. The check above ensures it for the first step, and
        // is_step_operation(after()) ensures it for each later one.
        const Token& op = tokens_[cursor_++];
        std::string word = ascii_lower(op.text);
        bool known = false;
        for (std::string_view candidate : kOperationWords) known = known || word == candidate;
        if (!known)
            return invalid("prepare[" + std::to_string(i) + "]", op.position,
                           "unsupported prepare operation `" + word + "`", kStepRemediation);
        steps.push_back(TRY(parse_step(i, word, source_id)));
        if (!at_kind(TokenKind::comma)) break;
        // A comma that is still unread after a step must introduce another operation. For `filter
        // a eq 1, b` the error points at the comma and names the index of the step that would have
        // followed.
        if (!is_step_operation(after()))
            return invalid("prepare[" + std::to_string(steps.size()) + "]", at()->position,
                           "a prepare step has a trailing or malformed field separator",
                           "separate fields with commas and start the next step with a supported op");
        ++cursor_;
    }
    return steps;
}

// Reads what follows the operation word, which the caller has already consumed. `op` must be a
// lowercased entry of kOperationWords, because the code after the last branch treats it as dedupe
// without testing.
Result<PrepareStepAst> Parser::parse_step(std::size_t index, std::string_view op, const std::string& source_id) {
    const std::string base = "prepare[" + std::to_string(index) + "]";
    auto loc = [&](std::string_view suffix) { return base + std::string(suffix); };
    auto expect = [&](std::string_view word, std::string_view suffix, std::string_view remediation) -> Status {
        if (keyword(word)) return {};
        return invalid(loc(suffix), current(), "expected `" + std::string(word) + "`", remediation);
    };
    // A mode word; `refused` is the remediation for a word outside the names
    // when it differs from the one for a missing word.
    auto choose = [&]<class E, std::size_t N>(const std::array<std::string_view, N>& names, std::string_view suffix,
                                              std::string_view remediation, std::string_view what,
                                              std::string_view refused = {}) -> Result<E> {
        Value v = TRY(take_value(loc(suffix), remediation));
        if (auto e = enum_from_word<E>(names, v.text)) return *e;
        return invalid(loc(suffix), v.position, "unsupported " + std::string(what) + " `" + v.text + "`",
                       refused.empty() ? remediation : refused);
    };

    if (op == "select") return PrepareStepAst(SelectStep{TRY(parse_field_list_until(loc(".fields")))});
    if (op == "trim") return PrepareStepAst(TrimStep{TRY(parse_field_list_until(loc(".fields")))});
    if (op == "filter") {
        FilterStep s;
        s.field = TRY(take_field(loc(".field"), "use `filter <field> <eq|ne|lt|lte|gt|gte> <scalar>`"));
        s.predicate = TRY(choose.template operator()<FilterPredicateAst>(
            kFilterPredicateNames, ".predicate", "use one of eq/ne/lt/lte/gt/gte", "filter predicate"));
        s.value = TRY(take_scalar(loc(".value")));
        return PrepareStepAst(std::move(s));
    }
    if (op == "rename") {
        RenameStep s;
        Value from = TRY(take_value(loc(".from"), "use `rename <field> to <field>`"));
        // Runs before the reserved-name check. With `source-id-field auto` the source identity is
        // itself the reserved name, and this order gives the more specific message about renaming
        // it.
        if (from.text == source_id)
            return invalid(loc(".from"), from.position, "source identity field `" + from.text + "` cannot be renamed",
                           "the declared source identity must survive prepare unchanged");
        TRY(reject_reserved_field(from.text, loc(".from"), from.position));
        TRY(expect("to", ".to", "use `rename <field> to <field>`"));
        Value to = TRY(take_value(loc(".to"), "provide the new field name after `to`"));
        TRY(reject_reserved_field(to.text, loc(".to"), to.position));
        // Prevents a second column from taking the name of the declared source identity. In
        // automatic mode the reserved-name check above has already refused that name.
        if (to.text == source_id)
            return invalid(loc(".to"), to.position,
                           "rename target `" + to.text + "` collides with the source identity field",
                           "choose a rename target distinct from the declared source identity");
        s.from = std::move(from.text);
        s.to = std::move(to.text);
        return PrepareStepAst(std::move(s));
    }
    if (op == "cast") {
        CastStep s;
        s.field = TRY(take_field(loc(".field"), "use `cast <field> as <type>`"));
        TRY(expect("as", ".type", "use `cast <field> as <type>`"));
        s.type = TRY(choose.template operator()<CastTypeAst>(kCastTypeNames, ".type",
                                                             "use one of string/integer/number/boolean", "cast type"));
        return PrepareStepAst(std::move(s));
    }
    if (op == "case") {
        CaseStep s;
        s.fields = TRY(parse_field_list_until(loc(".fields")));
        s.mode = TRY(choose.template operator()<CaseModeAst>(kCaseModeNames, ".mode", "use upper/lower", "case mode"));
        return PrepareStepAst(std::move(s));
    }
    if (op == "replace") {
        ReplaceStep s;
        s.field = TRY(take_field(loc(".field"), "use `replace <field> <from> to <to>`"));
        // Both scalars keep their own types: `replace n 'x' to null` has a string on one side and
        // null on the other.
        s.from = TRY(take_scalar(loc(".from")));
        TRY(expect("to", ".to", "use `replace <field> <from> to <to>`"));
        s.to = TRY(take_scalar(loc(".to")));
        return PrepareStepAst(std::move(s));
    }
    if (op == "fill") {
        FillMissingStep s;
        s.field = TRY(take_field(loc(".field"), "use `fill <field> with <scalar>`"));
        TRY(expect("with", ".value", "use `fill <field> with <scalar>`"));
        s.value = TRY(take_scalar(loc(".value")));
        return PrepareStepAst(std::move(s));
    }
    if (op == "drop-missing") {
        DropMissingStep s;
        // Only a bare `all` is read as a mode; without it the mode is `any`, and the next token
        // already belongs to the field list. A field named all must therefore be quoted.
        s.mode = keyword("all") ? MissingModeAst::all : MissingModeAst::any;
        s.fields = TRY(parse_field_list_until(loc(".fields")));
        return PrepareStepAst(std::move(s));
    }
    // dedupe
    DedupeStep s;
    TRY(expect("by", ".by", "use `dedupe by <fields> [keep first|error]`"));
    s.by = TRY(parse_field_list_until(loc(".by")));
    // `keep` is optional, and without it the mode stays as DedupeStep initializes it. Once `keep`
    // is present, a mode word must follow.
    if (keyword("keep"))
        s.keep = TRY(choose.template operator()<DedupeKeepAst>(
            kDedupeKeepNames, ".keep", "use first/error after `keep`", "dedupe keep mode", "use first/error"));
    return PrepareStepAst(std::move(s));
}

// Checks only that there is a non-empty query in backticks. The policy check needs the final
// id-field, so parse runs it after the export segment.
Result<SqlTransformAst> Parser::parse_sql_transform() {
    const Token* t = at();
    if (!t)
        return invalid("transform.sql", current(), "the explicit transform SQL is missing",
                       "wrap SQL in backticks, for example `SELECT id FROM source ORDER BY id`");
    if (t->kind != TokenKind::backtick)
        return invalid("transform.sql", t->position, "explicit transform SQL must be enclosed in backticks",
                       "use `transform `SELECT ... FROM source ...``");
    std::string_view sql = utf8::trim_white_space(t->text);
    if (sql.empty())
        return invalid("transform.sql", t->position, "explicit transform SQL cannot be empty",
                       "provide one SELECT query over the `source` alias");
    ++cursor_;
    // The false flag marks a query written in the task, in contrast to the default query that
    // parse builds with true.
    return SqlTransformAst{std::string(sql), false};
}

// Reads one grouping field and at least one aggregate, as in `aggregate by region
// total=sum(amount), n=count(id)`. No comma stands between the grouping field and the first alias;
// commas separate the aggregates only.
Result<AggregateTransformAst> Parser::parse_aggregate_transform() {
    if (!keyword("by"))
        return invalid("transform.aggregate.by", current(), "expected `by`",
                       "use `aggregate by <field> <alias>=<function>(<field>)`");
    AggregateTransformAst out;
    out.by = TRY(take_field("transform.aggregate.by", "provide exactly one grouping field after `by`"));
    for (std::size_t i = 0;; ++i) {
        const std::string item = "transform.aggregate[" + std::to_string(i) + "]";
        AggregateAst a;
        Value alias = TRY(take_value(item + ".alias", "use `<alias>=count(<field>)` or sum/avg/min/max"));
        // Only the length is checked at this point, since the reserved name is covered by the
        // collision test that follows.
        TRY(validate_field_contract(alias.text, item + ".alias", alias.position));
        // The grouping field and the aliases together form the output columns, so each name may
        // occur once. `by region region=count(id)` is refused, and so is an alias used twice.
        bool collides = alias.text == out.by || alias.text == kReservedSourceIdField;
        for (const auto& earlier : out.aggregations) collides = collides || earlier.alias == alias.text;
        if (collides)
            return invalid(item + ".alias", alias.position,
                           "aggregate alias `" + alias.text + "` collides with another output field",
                           "choose an alias distinct from the group field, reserved field, and other aliases");
        TRY(expect_symbol(TokenKind::equals, item + ".alias",
                          "write aggregate specs as `<alias>=<function>(<field>)`"));
        Value function = TRY(take_value(item + ".function", "use one of count/sum/avg/min/max"));
        auto chosen = enum_from_word<AggregateFunctionAst>(kAggregateFunctionNames, function.text);
        if (!chosen)
            return invalid(item + ".function", function.position,
                           "unsupported aggregate function `" + function.text + "`",
                           "use one of count/sum/avg/min/max");
        TRY(expect_symbol(TokenKind::left_paren, item + ".field", "wrap the aggregate field in parentheses"));
        a.field = TRY(take_field(item + ".field", "provide one field inside the aggregate parentheses"));
        TRY(expect_symbol(TokenKind::right_paren, item + ".field", "close the aggregate field with `)`"));
        a.alias = std::move(alias.text);
        a.function = *chosen;
        out.aggregations.push_back(std::move(a));
        // A comma always announces another aggregate, so a trailing one makes the next round fail
        // on a missing or malformed alias.
        if (!at_kind(TokenKind::comma)) break;
        ++cursor_;
    }
    // The rows are ordered by the grouping field; the task language offers no other order for
    // aggregates.
    out.order_by = out.by;
    return out;
}

// Reads `from <path> [format <name>] source-id-field <field|auto> [prepare ...] [transform
// ...|aggregate ...] export [train n val n test n] [id-field <field>]`. The id-field may be left
// out only for an aggregate. After the last token, the method completes the select steps, then
// builds or checks the transform against the id-field.
Result<RunTaskAst> Parser::parse() {
    RunTaskAst ast;
    if (!keyword("from")) return invalid("source", current(), "expected `from`", "start the task with `from <path>`");

    Value path = TRY(take_value("source.path", "provide a relative source path after `from`"));
    if (path.text.starts_with("http://") || path.text.starts_with("https://"))
        return dsl_error("UNSUPPORTED_TASK", "task", path.position,
                         "the task uses a source or control-flow feature outside Vostrel DSL v1",
                         kUnsupportedRemediation);
    if (!is_child_path(path.text))
        return invalid("source.path", path.position,
                       "source path `" + path.text +
                           "` must name a child of the current working directory and cannot contain `..`",
                       "use a source file or directory below the current working directory");
    ast.source.path = path.text;

    if (keyword("format")) {
        Value format = TRY(take_value("source.format", "use one of: format csv, format jsonl, format parquet"));
        // A format that is named but unknown is an error, whereas one that can't be inferred from
        // the path is left empty without an error in this method.
        ast.source.format = format_from_name(ascii_lower(format.text));
        if (!ast.source.format)
            return invalid("source.format", format.position, "unsupported source format `" + format.text + "`",
                           "use one of: csv, jsonl, parquet");
    } else {
        ast.source.format = infer_format(path.text);
    }
    TRY(reject_unsupported_control_flow());

    if (!keyword("source-id-field"))
        return invalid("source.source-id-field", current(), "the source row identity is required",
                       "add `source-id-field <field>` or explicitly opt in with `source-id-field auto`");
    Value id = TRY(take_value("source.source-id-field", "provide a field name or `auto` after `source-id-field`"));
    // Compares the text whatever the token kind, so `AUTO` and a quoted `'auto'` select the
    // automatic mode too.
    bool automatic = equals_ignoring_ascii_case(id.text, "auto");
    if (automatic) {
        ast.source.source_id_field = {SourceIdMode::automatic, std::string(kReservedSourceIdField)};
        // Records the name in the prepare part as well, so both parts of the tree refer to the
        // same generated field.
        ast.prepare.generated_source_id = std::string(kReservedSourceIdField);
    } else {
        TRY(reject_reserved_field(id.text, "source.source-id-field", id.position));
        ast.source.source_id_field = {SourceIdMode::field, id.text};
    }
    // Refers into `ast`, so source_id_field must not be reassigned below. It holds the declared
    // field or, in automatic mode, the reserved name.
    const std::string& source_id = ast.source.source_id_field.field;

    if (keyword("prepare")) ast.prepare.steps = TRY(parse_prepare_steps(source_id));
    TRY(reject_unsupported_control_flow());

    std::optional<RunTransformAst> transform;
    if (keyword("transform"))
        transform = TRY(parse_sql_transform());
    else if (keyword("aggregate"))
        transform = TRY(parse_aggregate_transform());
    TRY(reject_unsupported_control_flow());

    if (!keyword("export"))
        return invalid("export", current(), "the M0 parser expected the export segment",
                       "finish the task with `export id-field <field>`");
    // The split is all or nothing: after `train`, the `val` and `test` parts are required in that
    // order. Without `train`, the splits keep their initial values.
    if (keyword("train")) {
        ast.export_.splits.train = TRY(take_percentage());
        TRY(expect_keyword("val"));
        ast.export_.splits.val = TRY(take_percentage());
        TRY(expect_keyword("test"));
        ast.export_.splits.test = TRY(take_percentage());
        TRY(validate_splits(ast.export_.splits, current()));
    }

    // Points into `transform`, which must not be replaced while this pointer is in use. It is null
    // for a query and for a task without a transform.
    const auto* aggregate = transform ? std::get_if<AggregateTransformAst>(&*transform) : nullptr;
    Value id_field;
    if (keyword("id-field")) {
        id_field = TRY(take_value("export.id-field", "provide the final record field after `id-field`"));
    } else if (aggregate) {
        // An aggregate yields its grouping field as the record identity when none is named. As no
        // token holds the value, errors use the current position.
        id_field = {aggregate->by, current()};
    } else {
        return invalid("export.id-field", current(), "the final record identity is required for a non-aggregate task",
                       "add `id-field <field>` after the export split settings");
    }
    TRY(validate_field_contract(id_field.text, "export.id-field", id_field.position));
    // Leftover tokens are refused before the checks on the whole task, so a stray word is reported
    // ahead of a problem in the query.
    if (at())
        return invalid("task", at()->position, "unexpected input after the export segment",
                       "remove trailing input or use the Vostrel DSL v1 grammar");

    // Each select must carry the source identity onward, so it is appended where missing: with
    // `id` as source identity, `select a, b` becomes a, b, id. In automatic mode it is always
    // appended, because a task can't list the reserved name itself.
    for (auto& step : ast.prepare.steps)
        if (auto* select = std::get_if<SelectStep>(&step)) {
            bool present = false;
            for (const auto& f : select->fields) present = present || f == source_id;
            if (!present) select->fields.push_back(source_id);
        }
    // Only an automatic task may name the reserved field as its id-field, because only then is
    // that field generated.
    if (!automatic) TRY(reject_reserved_field(id_field.text, "export.id-field", id_field.position));

    if (!transform) {
        // Without a transform, the task passes every row and column through, ordered by the
        // id-field. The true flag marks the query as a default one.
        transform = SqlTransformAst{"SELECT * FROM source ORDER BY " + sql_identifier(id_field.text), true};
    } else if (auto* sql = std::get_if<SqlTransformAst>(&*transform)) {
        auto checked = transform::validate_transform_query(sql->sql, {}, {"source"}, id_field.text);
        if (!checked.ok()) {
            // The tree keeps no position for the query, so it is found again by comparing trimmed
            // backtick tokens with the stored text, which was trimmed the same way. The text
            // length is the fallback.
            std::uint64_t position = length_;
            for (const auto& t : tokens_)
                if (t.kind == TokenKind::backtick && utf8::trim_white_space(t.text) == sql->sql) {
                    position = t.position;
                    break;
                }
            return invalid("transform.sql", position, checked.error().messages().front(),
                           "provide one policy-compliant SELECT query over the `source` alias with deterministic "
                           "ORDER BY ending in the final id-field");
        }
    } else if (aggregate) {
        // An aggregate outputs only the grouping field and the aliases. For `by region
        // total=sum(amount)`, `region` and `total` can serve as id-field, but `amount` can't.
        bool present = id_field.text == aggregate->by;
        for (const auto& a : aggregate->aggregations) present = present || a.alias == id_field.text;
        if (!present)
            return invalid("export.id-field", id_field.position,
                           "id-field `" + id_field.text + "` is not present in the aggregate output",
                           "use the group field or an aggregate alias as id-field");
    }
    ast.transform = std::move(*transform);
    // The text is moved out last, since the checks and messages above still read it.
    ast.export_.id_field = std::move(id_field.text);
    return ast;
}

}  // namespace

// Words with a point or an exponent mark go straight to the float form, so `1.0` and `1e3` are not
// stored as integers. Others are tried as integers first; 18446744073709551616 is one too large
// for 64 bits and falls back to a float. Words that fit neither form give nullopt.
std::optional<json::Value> scalar_number(std::string_view word) {
    if (word.find_first_of(".eE") != std::string_view::npos) return float_word(word);
    if (auto integer = integer_word(word)) return integer;
    return float_word(word);
}

// Runs lexing, parsing and canonicalization in that order, each only if the one before succeeded.
// The text size is passed along as the position for errors at the end of input.
Result<CompiledRunTask> compile_dsl(std::string_view text) {
    std::vector<Token> tokens = TRY(lex(text));
    Parser parser(std::move(tokens), text.size());
    RunTaskAst ast = TRY(parser.parse());
    return canonicalize_run_task(std::move(ast));
}

}  // namespace vostrel_core::run_dsl
