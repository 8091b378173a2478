/*
 * Applies recipe steps to rows and checks the same steps against the header names alone.
 * apply_step picks the work by the step's type, finds the named cells by binary search, and either
 * changes the row in place or answers keep or drop. Rows must have their members sorted by key,
 * and the steps that add or rebuild members restore that order. Only dedupe carries anything from
 * row to row, in StepState. validate_pipeline_headers follows the set of names through select and
 * rename, so a step that needs a field removed earlier is refused without a row in hand.
 */
#include "prepare/steps.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <set>
#include <string>

#include "platform/json/number.hpp"
#include "platform/utf8.hpp"
#include "records/number.hpp"

namespace vostrel_core::prepare {
namespace {

using Members = std::vector<json::Member>;

// Gives the first member whose key is not less than name: the match if there is one, otherwise the
// place to insert it. The search needs members sorted by key; on an unsorted row it could miss a
// field that is there.
Members::iterator lower(Members& members, std::string_view name) {
    return std::lower_bound(members.begin(), members.end(), name,
                            [](const json::Member& m, std::string_view n) { return m.key < n; });
}

// The pointer goes into the row's member vector, so inserting or erasing a member invalidates it.
// A null cell still gives a pointer; nullptr means that the field itself is absent.
json::Value* find_field(json::Value& row, std::string_view name) {
    Members& members = row.as_object().members();
    auto it = lower(members, name);
    return it != members.end() && it->key == name ? &it->value : nullptr;
}

// Does not look for an existing member of the same name, which would leave the key in the row
// twice; rename rules that out before it calls.
void insert_field(json::Value& row, std::string name, json::Value value) {
    Members& members = row.as_object().members();
    auto it = lower(members, name);
    members.insert(it, json::Member{std::move(name), std::move(value)});
}

Error missing(std::uint64_t row, std::string_view word, std::string_view field) {
    return invalid_data("source row " + std::to_string(row) + " is missing " + std::string(word) + " field " +
                        utf8::quote(field));
}

// Turns an absent field into an error. word is the step's part in the message, as in: source row 3
// is missing filter field, then the quoted name.
Result<json::Value*> lookup(json::Value& row, std::string_view field, std::uint64_t n, std::string_view word) {
    json::Value* cell = find_field(row, field);
    if (!cell) return missing(n, word, field);
    return cell;
}

// White space counts as content: a cell of one blank is not missing until a trim step has emptied
// it.
bool is_missing(const json::Value& cell) { return cell.is_null() || (cell.is_string() && cell.as_string().empty()); }

std::string_view trim_json_space(std::string_view text) {
    std::size_t b = text.find_first_not_of(" \t\n\r");
    // Text made up of only these four characters has no first or last position to cut at, so it
    // becomes an empty view here.
    if (b == std::string_view::npos) return {};
    std::size_t e = text.find_last_not_of(" \t\n\r");
    return text.substr(b, e - b + 1);
}

constexpr std::string_view kTypeMismatch = "string filters compare source cells with scalar recipe values";

// The cell (left) against the recipe's scalar (right).
Result<std::strong_ordering> compare_cell(const json::Value& cell, const json::Value& value) {
    auto mismatch = [] { return invalid_data(std::string(kTypeMismatch)); };
    // A string cell is read as the type of the recipe's value, since CSV cells arrive as strings.
    // The cell 10 is therefore greater than the number 9 but less than the string 9, where bytes
    // are compared.
    if (cell.is_string()) {
        const std::string& text = cell.as_string();
        switch (value.type()) {
            case json::Type::null:
                // Empty text stands for null, and other text orders after it. For string cells, eq
                // null thus keeps the empty ones and ne null the rest.
                return text.empty() ? std::strong_ordering::equal : std::strong_ordering::greater;
            case json::Type::boolean: {
                bool b;
                if (text == "true")
                    b = true;
                else if (text == "false")
                    b = false;
                else
                    return invalid_data("boolean filter candidate is invalid");
                // false orders before true, so gt false holds for true alone.
                return b <=> value.as_bool();
            }
            case json::Type::number: {
                std::string_view number = trim_json_space(text);
                if (!json::is_number_text(number)) return invalid_data("numeric filter candidate is not a number");
                return records::compare_json_numbers(number, value.as_number_text());
            }
            case json::Type::string: {
                int c = std::string_view(text).compare(value.as_string());
                return c <=> 0;
            }
            default:
                return mismatch();
        }
    }
    // Cells that are not strings are not converted. A null cell against a number is an error for
    // the filter, not a row that merely fails to match.
    if (cell.type() != value.type()) return mismatch();
    switch (cell.type()) {
        case json::Type::null:
            return std::strong_ordering::equal;
        case json::Type::boolean:
            return cell.as_bool() <=> value.as_bool();
        case json::Type::number:
            return records::compare_json_numbers(cell.as_number_text(), value.as_number_text());
        default:
            return mismatch();
    }
}

bool holds(FilterPredicate p, std::strong_ordering o) {
    switch (p) {
        case FilterPredicate::eq:
            return o == 0;
        case FilterPredicate::ne:
            return o != 0;
        case FilterPredicate::lt:
            return o < 0;
        case FilterPredicate::lte:
            return o <= 0;
        case FilterPredicate::gt:
            return o > 0;
        case FilterPredicate::gte:
            return o >= 0;
    }
    // Reached only by a value outside the enumeration; the listed predicates have all returned
    // above.
    return false;
}

// Stricter than compare_cell: the types must agree, so the text 1 does not equal the number 1, and
// a replace on a CSV cell can match a numeric from only after a cast. Arrays and objects equal
// nothing, not even themselves.
bool scalar_equal(const json::Value& a, const json::Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::Type::null:
            return true;
        case json::Type::boolean:
            return a.as_bool() == b.as_bool();
        case json::Type::number:
            return records::compare_json_numbers(a.as_number_text(), b.as_number_text()) == 0;
        case json::Type::string:
            return a.as_string() == b.as_string();
        default:
            return false;
    }
}

// An optional sign and digits, within the signed 64-bit range, in plain decimal.
std::optional<std::string> cast_integer(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are removed so that length can stand for magnitude below: 007 becomes 7, and
    // 000, which has no other digit, becomes 0.
    std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    constexpr std::string_view kMax = "9223372036854775807";
    constexpr std::string_view kMinMagnitude = "9223372036854775808";
    // The negative range reaches one further than the positive. Between digits of equal length
    // text order is numeric order, so the test needs no conversion that could overflow:
    // 9223372036854775808 passes only with a minus sign.
    std::string_view bound = negative ? kMinMagnitude : kMax;
    if (digits.size() > bound.size() || (digits.size() == bound.size() && digits > bound)) return std::nullopt;
    // Zero loses its sign: -0 and +0 both give 0.
    if (digits == "0") return std::string("0");
    return (negative ? "-" : "") + std::string(digits);
}

std::optional<json::Value> cast_cell(const json::Value& cell, CastType type) {
    // Only strings can be cast. A field already turned into a number or boolean fails a second
    // cast, even one to the type it has.
    if (!cell.is_string()) return std::nullopt;
    const std::string& text = cell.as_string();
    switch (type) {
        case CastType::string:
            return cell;
        case CastType::integer: {
            // The text is not trimmed here, unlike in the number case: a blank beside the digits
            // makes the cast fail, and so does an empty cell.
            auto n = cast_integer(text);
            if (!n) return std::nullopt;
            return json::Value::number_text(std::move(*n));
        }
        case CastType::number: {
            std::string_view number = trim_json_space(text);
            if (!json::is_number_text(number)) return std::nullopt;
            return json::Value::number_text(std::string(number));
        }
        case CastType::boolean:
            if (text == "true") return json::Value(true);
            if (text == "false") return json::Value(false);
            return std::nullopt;
    }
    return std::nullopt;
}

// Trim or case: each named field must hold a string.
template <class F>
Status map_strings(json::Value& row, const std::vector<std::string>& fields, std::uint64_t n, std::string_view word,
                   std::string_view refusal, F&& change) {
    // Fields change one by one in list order, so a refusal at a later field leaves the earlier
    // ones already changed in the row.
    for (const std::string& field : fields) {
        json::Value* cell = TRY(lookup(row, field, n, word));
        if (!cell->is_string())
            return invalid_data("source row " + std::to_string(n) + " " + std::string(refusal) + " " +
                                utf8::quote(field));
        change(cell->as_string());
    }
    return {};
}

// The key is written as a JSON array, so cell bounds and types count: a, bc differs from ab, c,
// and the text 1 from the number 1. The digest covers no field names, so state must belong to one
// dedupe step; two steps sharing it would take each other's keys for duplicates. A key stays
// recorded even if a later step drops its row.
Result<StepOutcome> apply_dedupe(const DedupeStep& step, json::Value& row, StepState& state, std::uint64_t n,
                                 std::uint64_t& duplicate_rows) {
    // The key's digest stands for its text, the compact array of its cells:
    // memory per key is fixed.
    blake3::Hasher hasher;
    json::UpdateSink<blake3::Hasher> sink(hasher);
    json::Writer writer(sink, json::Layout::compact);
    writer.begin_array();
    for (const std::string& field : step.by) {
        const json::Value* cell = TRY(lookup(row, field, n, "dedupe"));
        // Sorted keys give nested objects with the same members one spelling, whatever order they
        // came in.
        writer.value(*cell, json::KeyOrder::sorted);
    }
    writer.end_array();
    if (state.seen_keys.insert(hasher.finalize())) return StepOutcome::keep;
    // Counted in both modes, before the error mode refuses the row.
    ++duplicate_rows;
    if (step.keep == DedupeKeep::first) return StepOutcome::drop;
    return invalid_data("source row " + std::to_string(n) + " duplicates a prior dedupe key");
}

Status require_pipeline_field(const std::set<std::string, std::less<>>& names, std::string_view field) {
    if (!names.contains(field)) return invalid_data("tabular schema is missing field " + utf8::quote(field));
    return {};
}

}  // namespace

// The branch is chosen at compile time. The last one hands whatever is left to apply_dedupe, so a
// new step type without a branch of its own does not compile.
Result<StepOutcome> apply_step(const PrepareStep& step, json::Value& row, StepState& state, std::uint64_t n,
                               std::uint64_t& duplicate_rows) {
    return std::visit(
        [&](const auto& s) -> Result<StepOutcome> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, FilterStep>) {
                json::Value* cell = TRY(lookup(row, s.field, n, "filter"));
                std::strong_ordering o = TRY(compare_cell(*cell, s.value));
                return holds(s.predicate, o) ? StepOutcome::keep : StepOutcome::drop;
            } else if constexpr (std::is_same_v<S, SelectStep>) {
                // Cells are moved out of the old row into a new object, so the row is replaced
                // only after the last lookup. If a later field is missing, the old row is left
                // with cells already moved from.
                json::Value selected = json::Value::object();
                Members& out = selected.as_object().members();
                out.reserve(s.fields.size());
                for (const std::string& field : s.fields) {
                    json::Value* cell = TRY(lookup(row, field, n, "selected"));
                    out.push_back(json::Member{field, std::move(*cell)});
                }
                // The recipe may list fields in any order, but find_field needs them sorted: a
                // select of b, a is stored as a, b.
                std::sort(out.begin(), out.end(),
                          [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
                row = std::move(selected);
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, RenameStep>) {
                // Renaming a field to itself only requires that it exists. Without this branch the
                // check below would find the field itself and refuse it as an occupied target.
                if (s.from == s.to) {
                    TRY(lookup(row, s.from, n, "rename"));
                    return StepOutcome::keep;
                }
                if (find_field(row, s.to))
                    return invalid_data("source row " + std::to_string(n) + " rename target " + utf8::quote(s.to) +
                                        " already exists");
                Members& members = row.as_object().members();
                auto it = lower(members, s.from);
                if (it == members.end() || it->key != s.from) return missing(n, "rename", s.from);
                // The value is taken out before erase destroys its member. insert_field then
                // searches again, because the new name usually sorts to another place.
                json::Value cell = std::move(it->value);
                members.erase(it);
                insert_field(row, s.to, std::move(cell));
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, CastStep>) {
                json::Value* cell = TRY(lookup(row, s.field, n, "cast"));
                auto cast = cast_cell(*cell, s.type);
                if (!cast)
                    return invalid_data("source row " + std::to_string(n) + " cannot cast field " +
                                        utf8::quote(s.field));
                *cell = std::move(*cast);
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, TrimStep>) {
                TRY(map_strings(row, s.fields, n, "trim", "cannot trim non-string field", [](std::string& text) {
                    std::string_view trimmed = utf8::trim_white_space(text);
                    // Trimming only shortens, so equal sizes mean nothing changed and the copy is
                    // spared. The view points into text, hence the new string is built before text
                    // is assigned.
                    if (trimmed.size() != text.size()) text = std::string(trimmed);
                }));
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, CaseStep>) {
                auto mapping = s.mode == CaseMode::upper ? utf8::CaseMapping::upper : utf8::CaseMapping::lower;
                TRY(map_strings(row, s.fields, n, "case", "cannot change case of non-string field",
                                [mapping](std::string& text) { text = utf8::map_case(text, mapping); }));
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, ReplaceStep>) {
                json::Value* cell = TRY(lookup(row, s.field, n, "replace"));
                // Copied rather than moved, because the step serves the following rows too.
                if (scalar_equal(*cell, s.from)) *cell = s.to;
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, FillMissingStep>) {
                json::Value* cell = TRY(lookup(row, s.field, n, "fill_missing"));
                if (is_missing(*cell)) *cell = s.value;
                return StepOutcome::keep;
            } else if constexpr (std::is_same_v<S, DropMissingStep>) {
                // Counts through all the fields even when the first one would settle the answer,
                // so that an absent field is still reported. With one empty cell out of two, any
                // drops the row and all keeps it.
                std::size_t missing_cells = 0;
                for (const std::string& field : s.fields) {
                    json::Value* cell = TRY(lookup(row, field, n, "drop_missing"));
                    missing_cells += is_missing(*cell) ? 1 : 0;
                }
                bool drop = s.mode == MissingMode::any ? missing_cells > 0 : missing_cells == s.fields.size();
                return drop ? StepOutcome::drop : StepOutcome::keep;
            } else {
                return apply_dedupe(s, row, state, n, duplicate_rows);
            }
        },
        step);
}

Status validate_headers(const HeaderList& headers) {
    if (headers.empty() || headers.size() > 1024) return invalid_data("tabular schema must contain 1 to 1024 fields");
    // Holds views into headers, which stay valid because the list is not changed during the loop.
    std::set<std::string_view> seen;
    for (const std::string& name : headers) {
        TRY(validate_field(name));
        if (!seen.insert(name).second) return invalid_data("tabular schema contains duplicate fields");
    }
    return {};
}

Status validate_pipeline_headers(const HeaderList& headers, const PrepareRecipe& recipe) {
    // The names present before the current step. Duplicates collapse in a set, so a repeated
    // header goes unnoticed here; validate_headers is what refuses it.
    std::set<std::string, std::less<>> names(headers.begin(), headers.end());
    auto require_all = [&](const std::vector<std::string>& fields) -> Status {
        for (const std::string& f : fields) TRY(require_pipeline_field(names, f));
        return {};
    };
    for (const PrepareStep& step : recipe.steps) {
        TRY(std::visit(
            [&](const auto& s) -> Status {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, FilterStep> || std::is_same_v<S, CastStep> ||
                              std::is_same_v<S, ReplaceStep> || std::is_same_v<S, FillMissingStep>) {
                    return require_pipeline_field(names, s.field);
                } else if constexpr (std::is_same_v<S, TrimStep> || std::is_same_v<S, CaseStep> ||
                                     std::is_same_v<S, DropMissingStep>) {
                    return require_all(s.fields);
                } else if constexpr (std::is_same_v<S, DedupeStep>) {
                    return require_all(s.by);
                } else if constexpr (std::is_same_v<S, SelectStep>) {
                    TRY(require_all(s.fields));
                    // From here on only the selected names exist, so a later step that uses any
                    // other field is refused.
                    names = std::set<std::string, std::less<>>(s.fields.begin(), s.fields.end());
                    return {};
                } else {
                    // The remaining type is rename. Its source must be present before the erase
                    // below, since erasing the end iterator that find gives for an unknown name is
                    // undefined.
                    TRY(require_pipeline_field(names, s.from));
                    if (s.to != s.from && names.contains(s.to))
                        return invalid_data("rename target " + utf8::quote(s.to) +
                                            " already exists in the tabular schema");
                    names.erase(names.find(s.from));
                    // When both names are equal this puts back the name just erased.
                    names.insert(s.to);
                    return {};
                }
            },
            step));
    }
    // Checked after the last step, so id_field must be the name the column has at the end: after a
    // rename of id to key, only key is accepted.
    if (!names.contains(recipe.id_field))
        return invalid_data("prepared schema is missing id field " + utf8::quote(recipe.id_field));
    return {};
}

}  // namespace vostrel_core::prepare
