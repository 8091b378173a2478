/*
 * Turns a task given as text into a compiled task, accepting either the task language itself or a
 * fixed set of Chinese phrases. compile_task looks at the first word: `from` goes straight to the
 * compiler, while other valid text is first rewritten by the translator into task language and
 * then compiled the same way. The translator cuts a phrase at literal markers and takes the first
 * shape that fits, so the order of its tests is part of the behaviour. Paths and field names taken
 * from a phrase pass through quote before they enter the task text. A phrase that fits no shape
 * ends as UNSUPPORTED_TASK with template suggestions.
 */
#include "run_dsl/phrase.hpp"

#include <array>
#include <vector>

#include "platform/utf8.hpp"
#include "run_dsl/errors.hpp"
#include "run_dsl/lexer.hpp"
#include "run_dsl/parser.hpp"

namespace vostrel_core::run_dsl {

namespace {

// These templates are only shown to the user in suggestions. The translator matches its own marker
// literals, so a reworded phrase has to change in both places.
constexpr std::string_view kTidyTemplate = "整理 <路径>";
constexpr std::string_view kFillTemplate = "把 <路径> 填充 <字段> 空值为 <值>";
constexpr std::string_view kCountTemplate = "统计 <路径> 每个 <字段> 的数量";
constexpr std::string_view kTrainingTemplate = "把 <路径> 做成训练集";
constexpr std::string_view kKeepTemplate = "把 <路径> 只保留 <字段...>";

constexpr std::array<std::string_view, 3> kDefaultSuggestions{kTidyTemplate, kFillTemplate, kCountTemplate};
// Added to compiler errors rather than translator errors; it offers the training template where
// the default list has the fill template.
constexpr std::array<std::string_view, 3> kGuidanceSuggestions{kTidyTemplate, kTrainingTemplate, kCountTemplate};

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }

// Builds the error with the preferred template first and the defaults after it, without repeating
// one: preferring the fill template gives fill, tidy, count, while the keep template, which is no
// default, gives four entries.
Error unsupported_phrase(std::string_view task, std::optional<std::string_view> preferred = std::nullopt) {
    std::vector<std::string> suggestions;
    if (preferred) suggestions.emplace_back(*preferred);
    for (std::string_view s : kDefaultSuggestions)
        if (!preferred || s != *preferred) suggestions.emplace_back(s);
    // front() is always present because the defaults are never all skipped. The text is built
    // before the vector is moved into the error below.
    std::string remediation = "try a supported template such as `" + suggestions.front() + "`";
    return Error::marker(RunDslError("UNSUPPORTED_TASK", "task", 0,
                                     "no deterministic task template matched `" + std::string(task) + "`",
                                     std::move(remediation), std::move(suggestions)));
}

// Starts every translated task. A path that is empty after trimming is refused here, so the
// callers need no check of their own.
Result<std::string> source(std::string_view path) {
    path = trim(path);
    if (path.empty()) return unsupported_phrase("", kTidyTemplate);
    return "from " + quote(path) + " source-id-field auto";
}

// Joins source, an optional step and the export. The step is appended as it is, so it must bring
// its own leading space; an empty step gives a plain export.
Result<std::string> non_aggregate(std::string_view path, std::string_view step) {
    std::string text = TRY(source(path));
    return text + std::string(step) + " export id-field " + std::string(kReservedSourceIdField);
}

// Builds a grouped task, whose export names no id field. For path a.jsonl and field city, the
// count form gives: from 'a.jsonl' source-id-field auto aggregate by 'city'
// 'record_count'=count('city') export.
Result<std::string> aggregate(std::string_view path, std::string_view by, std::string_view alias,
                              std::string_view function, std::string_view field) {
    std::string text = TRY(source(path));
    return text + " aggregate by " + quote(by) + " " + quote(alias) + "=" + std::string(function) + "(" + quote(field) +
           ") export";
}

// Splits at the first occurrence of the marker.
struct Split {
    std::string_view before;
    std::string_view after;
};
// Both halves are views into `text` and exclude the marker, so they must not outlive it. Later
// occurrences of the marker stay in `after`.
std::optional<Split> split_at(std::string_view text, std::string_view marker) {
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return Split{text.substr(0, at), text.substr(at + marker.size())};
}

// A 64-bit float spelling: sign, digits with an optional point anywhere and
// an optional exponent, or inf, infinity, nan.
bool is_float_spelling(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // The sign is already skipped, so -inf and +nan count as well.
    std::string_view rest = t.substr(i);
    if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity") ||
        equals_ignoring_ascii_case(rest, "nan"))
        return true;
    std::size_t digits = 0;
    bool point = false;
    // A second point ends the loop, so 1.2.3 stops at index 3 and fails the final length check.
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] == '.' && !point))) {
        if (t[i] == '.')
            point = true;
        else
            ++digits;
        ++i;
    }
    // At least one digit is needed on either side of the point: .5 and 5. pass, a lone point or
    // sign does not.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    // Trailing characters make it plain text: 12kg stops after 12 and is refused.
    return i == t.size();
}

}  // namespace

// Trims first, so outer white space never reaches the task text. Backslash and single quote get a
// backslash, which keeps a quote inside a name from ending the literal: it's becomes 'it\'s'.
std::string quote(std::string_view text) {
    text = trim(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string phrase_scalar(std::string_view text) {
    text = trim(text);
    // A bare word keeps its type in the task, so TRUE becomes true and 1E5 becomes 1e5, while 12kg
    // becomes the text '12kg'. Quoting everything would turn numbers into strings.
    if (equals_ignoring_ascii_case(text, "true") || equals_ignoring_ascii_case(text, "false") ||
        equals_ignoring_ascii_case(text, "null") || is_float_spelling(text))
        return ascii_lower(text);
    return quote(text);
}

// Tries the shapes from top to bottom. Some branches return an error once their marker is found,
// others fall through to the later shapes when their second part is missing, so moving a branch
// can change what a phrase means.
Result<std::string> DeterministicPhraseTranslator::translate(std::string_view phrase) const {
    std::string_view t = trim(phrase);
    if (t.starts_with("整理 ")) return non_aggregate(t.substr(std::string_view("整理 ").size()), "");
    if (t.starts_with("把 ")) {
        std::string_view r = t.substr(std::string_view("把 ").size());
        // The ending is tested before the inner markers, so it decides the shape even when one of
        // those markers also occurs in the phrase.
        if (r.ends_with(" 做成训练集"))
            return non_aggregate(r.substr(0, r.size() - std::string_view(" 做成训练集").size()), "");
        if (auto fill = split_at(r, " 填充 ")) {
            auto value = split_at(fill->after, " 空值为 ");
            // The fill marker settles the shape: without a value part the phrase is refused at
            // once, with the fill template as first suggestion.
            if (!value) return unsupported_phrase(t, kFillTemplate);
            return non_aggregate(fill->before,
                                 " prepare fill " + quote(value->before) + " with " + phrase_scalar(value->after));
        }
        // Needs both the marker and the ending; with the marker alone the phrase goes on to the
        // later shapes.
        if (auto drop = split_at(r, " 删掉 "); drop && drop->after.ends_with(" 为空的行")) {
            std::string_view fields = drop->after.substr(0, drop->after.size() - std::string_view(" 为空的行").size());
            return non_aggregate(drop->before, " prepare drop-missing " + quote(fields));
        }
        if (auto keep = split_at(r, " 只保留 ")) {
            std::vector<std::string> pieces;
            std::string_view rest = keep->after;
            while (true) {
                std::size_t ascii = rest.find(',');
                std::size_t wide = rest.find("，");
                // npos is the largest size_t, so min picks whichever comma comes first, and yields
                // npos only when neither is left.
                std::size_t at = std::min(ascii, wide);
                std::string_view piece = trim(rest.substr(0, at));
                // Empty pieces are dropped, so a,,b selects two fields, as does a trailing comma
                // after b.
                if (!piece.empty()) pieces.push_back(quote(piece));
                if (at == std::string_view::npos) break;
                // The ASCII comma is one byte and the full-width one several, so the step depends
                // on which was found; a fixed step of one would leave part of a character in the
                // next piece.
                rest = rest.substr(at + (at == ascii ? 1 : std::string_view("，").size()));
            }
            if (pieces.empty()) return unsupported_phrase("", kKeepTemplate);
            std::string step = " prepare select ";
            for (std::size_t i = 0; i < pieces.size(); ++i) step += (i ? "," : "") + pieces[i];
            return non_aggregate(keep->before, step);
        }
        if (auto filter = split_at(r, " 过滤 ")) {
            constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kComparisons{
                {{" 大于 ", "gt"}, {" 小于 ", "lt"}, {" 等于 ", "eq"}}};
            // The comparisons are tried in table order, not by their position in the phrase.
            // Without any of them the phrase falls through to the shapes below.
            for (auto [marker, op] : kComparisons)
                if (auto cmp = split_at(filter->after, marker))
                    return non_aggregate(filter->before, " prepare filter " + quote(cmp->before) + " " +
                                                             std::string(op) + " " + phrase_scalar(cmp->after));
        }
        // Bypasses non_aggregate because the export clause itself carries the split: 8:1:1 is
        // written as 80, 10 and 10.
        if (r.ends_with(" 切成 8:1:1")) {
            std::string text = TRY(source(r.substr(0, r.size() - std::string_view(" 切成 8:1:1").size())));
            return text + " export train 80 val 10 test 10 id-field " + std::string(kReservedSourceIdField);
        }
        if (auto of = split_at(r, " 的 ")) {
            if (auto rename = split_at(of->after, " 改名为 "))
                return non_aggregate(of->before,
                                     " prepare rename " + quote(rename->before) + " to " + quote(rename->after));
            // This marker has no trailing space, so the type name may follow directly or after a
            // space; the trim below evens that out.
            if (auto cast = split_at(of->after, " 转成")) {
                constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{
                    {{"数字", "number"}, {"整数", "integer"}, {"文本", "string"}, {"布尔", "boolean"}}};
                std::string_view word = trim(cast->after);
                for (auto [name, type] : kTypes)
                    if (word == name)
                        return non_aggregate(of->before,
                                             " prepare cast " + quote(cast->before) + " as " + std::string(type));
                // A type name outside the table ends the translation here instead of trying the
                // later shapes.
                return unsupported_phrase(t);
            }
        }
        if (auto by = split_at(r, " 按 ")) {
            if (by->after.ends_with(" 去重"))
                return non_aggregate(
                    by->before, " prepare dedupe by " +
                                    quote(by->after.substr(0, by->after.size() - std::string_view(" 去重").size())));
            if (by->after.ends_with(" 聚合")) {
                std::string_view field = by->after.substr(0, by->after.size() - std::string_view(" 聚合").size());
                // Grouping without a stated function counts records, giving the same task text as
                // the counting phrase further down.
                return aggregate(by->before, field, "record_count", "count", field);
            }
        }
        return unsupported_phrase(t);
    }
    if (t.starts_with("统计 ")) {
        if (auto each = split_at(t.substr(std::string_view("统计 ").size()), " 每个 ")) {
            std::string_view d = each->after;
            // Tested before the general form below, which needs a separate field and function.
            if (d.ends_with(" 的数量")) {
                std::string_view field = d.substr(0, d.size() - std::string_view(" 的数量").size());
                return aggregate(each->before, field, "record_count", "count", field);
            }
            if (auto of = split_at(d, " 的 ")) {
                constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFunctions{
                    {{" 总和", "sum"}, {" 均值", "avg"}, {" 最大", "max"}, {" 最小", "min"}}};
                for (auto [suffix, function] : kFunctions)
                    if (of->after.ends_with(suffix)) {
                        // The suffix includes its leading space, so "amount 总和" leaves "amount"
                        // and the alias becomes amount_sum.
                        std::string_view value = of->after.substr(0, of->after.size() - suffix.size());
                        // Trimmed here because quote only trims the outer ends of the finished
                        // alias, and a space before the underscore would remain.
                        std::string alias = std::string(trim(value)) + "_" + std::string(function);
                        return aggregate(each->before, of->before, alias, function, value);
                    }
            }
        }
        return unsupported_phrase(t);
    }
    return unsupported_phrase(t);
}

Result<CompiledRunTask> compile_with_phrase_guidance(std::string_view text) {
    auto compiled = compile_dsl(text);
    if (compiled.ok()) return compiled;
    const auto* dsl = compiled.error().find<RunDslError>();
    // Other error codes, and errors that already carry suggestions, go back unchanged.
    if (!dsl || dsl->code != "UNSUPPORTED_TASK" || !dsl->suggestions.empty()) return compiled;
    // Works on a copy, since `dsl` points into the error held by `compiled`.
    RunDslError guided = *dsl;
    for (std::string_view s : kGuidanceSuggestions) guided.suggestions.emplace_back(s);
    return Error::marker(std::move(guided));
}

Result<CompiledRunTask> compile_task(std::string_view task) {
    // Text that is not UTF-8 can be neither trimmed nor matched; the lexer
    // reports where it breaks.
    if (!utf8::is_valid(task)) return compile_dsl(task);
    std::string_view t = trim(task);
    // The first word, up to the first white space.
    std::size_t end = 0;
    // Walks by whole characters so that any Unicode white space ends the word, not just an ASCII
    // blank. Empty text leaves an empty word and goes to the translator, which refuses it.
    while (end < t.size()) {
        Character c = next_character(t, end);
        if (utf8::is_white_space(c.code_point)) break;
        end += c.length;
    }
    // Compares the complete first word in any ASCII case: FROM is task text, fromage is not.
    if (equals_ignoring_ascii_case(t.substr(0, end), "from")) return compile_with_phrase_guidance(t);
    DeterministicPhraseTranslator translator;
    // A translation error returns from here with the suggestions it already has; only compiler
    // errors go through the guidance step.
    std::string text = TRY(translator.translate(t));
    return compile_with_phrase_guidance(text);
}

}  // namespace vostrel_core::run_dsl
