/*
 * Parses command lines against a tree of Command and Arg descriptions and renders the help and
 * error texts that go with it. parse() wraps the root in a Level, which adds the built-in options
 * and `help`, and a Matcher walks the words from left to right, keeping state per argument index.
 * A subcommand word passes the remaining words to a new Matcher, whose result is nested in the
 * outer ArgMatches. Defaults, conflicts and requirements are settled before that handover or at
 * the end of the words. Help and version requests also come back as a Failure, told apart by their
 * kind.
 */
#include "platform/cli/parser.hpp"

#include <algorithm>
#include <utility>

#include "platform/utf8.hpp"

namespace vostrel_core::cli {
namespace {

// Help layout assumes this width; text is never wrapped.
constexpr std::size_t kTermWidth = 100;
// Used in place of the aligned column when next_line_help has chosen the layout with texts on
// their own lines.
constexpr std::string_view kNextLineIndent = "          ";  // two plus eight
constexpr std::string_view kHelpId = "help";
constexpr std::string_view kVersionId = "version";

// Turns an id into an option name: "log_dir" becomes "log-dir".
std::string hyphenate(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// Changes ASCII letters only, independent of the locale, and keeps underscores: "log_dir" becomes
// "LOG_DIR".
std::string upper(std::string id) {
    for (char& c : id)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return id;
}

// Display width in code points; every text here is narrow.
std::size_t width(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one column.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool has_whitespace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Values with whitespace are shown in double quotes, like a debug print.
std::string quote_if_spaced(const std::string& s) { return has_whitespace(s) ? utf8::quote(s) : s; }

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // Broken UTF-8 is replaced first, so the loop below decodes valid text; decode_at moves pos
    // forward, which is what ends the loop.
    std::string valid = utf8::is_valid(s) ? std::string(s) : utf8::lossy(s);
    std::size_t pos = 0;
    while (pos < valid.size()) out.push_back(utf8::decode_at(valid, pos));
    return out;
}

// The argument as help and messages show it: "--name <VALUE>", "--flag",
// "<NAME>" or "[NAME]".
std::string display(const Arg& a, std::optional<bool> required = std::nullopt) {
    std::string s;
    if (!a.long_name.empty())
        s = "--" + a.long_name;
    else if (a.short_name)
        s = std::string("-") + a.short_name;
    if (a.is_positional()) {
        // The override lets usage and error texts show an optional positional as <NAME> when it
        // was given or is needed. Without it, the argument's own setting picks the brackets.
        bool req = required.value_or(a.is_required);
        s += (req ? "<" : "[") + a.value_name + (req ? ">" : "]");
        if (a.is_repeatable) s += "...";
    } else if (a.takes_value()) {
        s += " <" + a.value_name + ">";
    }
    return s;
}

// A single static object, because its address serves as its identity: Matcher::run compares the
// subcommand it found with &help_command() to recognise the built-in one. It has no help flag of
// its own.
const Command& help_command() {
    static const Command help = [] {
        Command c("help");
        c.about("Print this message or the help of the given subcommand(s)")
            .arg(Arg::positional("subcommand")
                     .value("COMMAND")
                     .repeatable()
                     .describe("Print help for the subcommand(s)"))
            .no_help_flag();
        return c;
    }();
    return help;
}

// One command as the parser sees it: its own arguments plus the built-in
// help and version options, and its subcommands plus `help`.
struct Level {
    // A pointer, not a reference, so that a Level can be assigned over while walking down the
    // tree. The Command is not owned and must outlive the Level, as must the subcommands that subs
    // points to.
    const Command* cmd;
    std::string usage_name;
    std::vector<Arg> args;
    // Indices into args, in declaration order. The place within this list is the argument's slot.
    std::vector<std::size_t> positionals;
    std::vector<const Command*> subs;

    // Declared arguments are copied first and the built-in ones appended after them. builtin() and
    // Matcher::matches() rely on that order: an index below cmd->args().size() is the same
    // argument in both lists.
    Level(const Command& c, std::string name) : cmd(&c), usage_name(std::move(name)), args(c.args()) {
        if (c.has_help_flag()) {
            Arg help = Arg::flag(std::string(kHelpId));
            help.short_flag('h').describe("Print help");
            args.push_back(std::move(help));
        }
        if (!c.version_text().empty()) {
            Arg version = Arg::flag(std::string(kVersionId));
            version.short_flag('V').describe("Print version");
            args.push_back(std::move(version));
        }
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].is_positional()) positionals.push_back(i);
        for (const Command& s : c.subcommands()) subs.push_back(&s);
        // Added last, and only where there are subcommands. sub() returns the first match, so a
        // declared command named "help" takes precedence over this one.
        if (!subs.empty()) subs.push_back(&help_command());
    }

    bool builtin(std::size_t i) const { return i >= cmd->args().size(); }
    // Both tests are needed: a declared argument may have the id "help" too and must then be
    // treated like other declared arguments.
    bool is_help(std::size_t i) const { return builtin(i) && args[i].id == kHelpId; }

    std::optional<std::size_t> index(std::string_view id) const {
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].id == id) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> by_long(std::string_view name) const {
        for (std::size_t i = 0; i < args.size(); ++i) {
            // An argument without a long name is skipped together with its aliases. The first
            // match wins, so declared names come before the built-in --help and --version.
            if (args[i].long_name.empty()) continue;
            if (args[i].long_name == name) return i;
            for (const auto& alias : args[i].aliases)
                if (alias == name) return i;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> by_short(char c) const {
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].short_name && args[i].short_name == c) return i;
        return std::nullopt;
    }
    const Command* sub(std::string_view name) const {
        for (const Command* s : subs)
            if (s->name() == name) return s;
        return nullptr;
    }
    // Returns positionals.size() when i is not a positional, which is past the end of the slot
    // vectors, so callers check is_positional() first.
    std::size_t positional_slot(std::size_t i) const {
        return static_cast<std::size_t>(std::find(positionals.begin(), positionals.end(), i) - positionals.begin());
    }
    std::vector<std::size_t> required_graph() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].is_required) out.push_back(i);
        return out;
    }
    // Every argument that `i` requires, directly or through others.
    std::vector<std::size_t> unroll_requires(std::size_t i) const {
        // Depth-first walk in which processed stops cycles. If a requires b and b requires a,
        // starting at a gives b, then a itself, and ends; callers must cope with the starting
        // argument and duplicates in the result.
        std::vector<std::size_t> processed, stack{i}, out;
        while (!stack.empty()) {
            std::size_t a = stack.back();
            stack.pop_back();
            if (std::find(processed.begin(), processed.end(), a) != processed.end()) continue;
            processed.push_back(a);
            for (const auto& rid : args[a].required_ids) {
                auto r = index(rid);
                // An id that no argument of this level has is ignored without an error.
                if (!r) continue;
                // Only arguments with needs of their own are visited later; the others are just
                // recorded.
                if (!args[*r].required_ids.empty()) stack.push_back(*r);
                out.push_back(*r);
            }
        }
        return out;
    }
};

// --- usage and help -------------------------------------------------------

bool needs_options_tag(const Level& lv) {
    for (std::size_t i = 0; i < lv.args.size(); ++i) {
        const Arg& a = lv.args[i];
        // Built-in, hidden and required options do not count, so a command that has nothing but
        // --help shows no [OPTIONS] in its usage.
        if (a.is_positional() || lv.builtin(i) || a.is_hidden || a.is_required) continue;
        return true;
    }
    return false;
}

// Required arguments (with what they require) and the `used` ones, options
// first, then every visible positional in order.
std::vector<std::string> usage_pieces(const Level& lv, const std::vector<std::size_t>& required,
                                      const std::vector<std::size_t>& used) {
    std::vector<std::size_t> order;
    // What an argument requires is placed ahead of the argument itself, so the options in the
    // usage line follow that order.
    for (std::size_t r : required) {
        for (std::size_t x : lv.unroll_requires(r)) order.push_back(x);
        order.push_back(r);
    }
    order.insert(order.end(), used.begin(), used.end());
    std::vector<std::string> options;
    std::vector<std::optional<std::string>> positionals(lv.positionals.size());
    for (std::size_t i : order) {
        const Arg& a = lv.args[i];
        if (a.is_positional()) {
            // Positionals go into their slot and not to the end, which keeps them in declaration
            // order however the words were typed. Writing a slot twice is harmless.
            positionals[lv.positional_slot(i)] = display(a, true);
        } else {
            std::string s = display(a, true);
            // The order list can name an argument more than once; comparing the displayed text
            // leaves one copy.
            if (std::find(options.begin(), options.end(), s) == options.end()) options.push_back(std::move(s));
        }
    }
    for (std::size_t k = 0; k < lv.positionals.size(); ++k) {
        const Arg& a = lv.args[lv.positionals[k]];
        // Slots not filled so far are shown as optional, "[NAME]", unless the argument is hidden.
        if (!positionals[k] && !a.is_hidden) positionals[k] = display(a, false);
    }
    for (auto& p : positionals)
        if (p) options.push_back(std::move(*p));
    return options;
}

std::string usage_line(const Level& lv, const std::vector<std::size_t>& required,
                       const std::vector<std::size_t>& used) {
    std::string s = lv.usage_name;
    // An empty used list means the general usage, with placeholders. Error messages pass the
    // arguments concerned instead, and then [OPTIONS] and an optional [COMMAND] are left out in
    // favour of those arguments.
    if (used.empty() && needs_options_tag(lv)) s += " [OPTIONS]";
    for (const auto& piece : usage_pieces(lv, required, used)) s += " " + piece;
    if (!lv.subs.empty()) {
        if (lv.cmd->requires_subcommand())
            s += " <COMMAND>";
        else if (used.empty())
            s += " [COMMAND]";
    }
    return s;
}

std::string plain_usage(const Level& lv) { return usage_line(lv, lv.required_graph(), {}); }

// The bracketed notes after a help text, in a fixed order: default, aliases, possible values.
// Empty when there are none.
std::string spec_values(const Arg& a) {
    std::vector<std::string> parts;
    if (a.takes_value() && a.default_text) parts.push_back("[default: " + quote_if_spaced(*a.default_text) + "]");
    if (!a.aliases.empty()) parts.push_back("[aliases: " + join(a.aliases, ", ") + "]");
    if (!a.choices.empty()) {
        std::vector<std::string> quoted;
        for (const auto& c : a.choices) quoted.push_back(quote_if_spaced(c));
        parts.push_back("[possible values: " + join(quoted, ", ") + "]");
    }
    return join(parts, " ");
}

// Help goes to its own line when one entry would not fit beside the column.
bool next_line_help(std::size_t taken, std::size_t help_width) {
    // The first test also keeps kTermWidth - taken from wrapping around, as both are unsigned.
    // With taken = 44, a text of 57 columns moves to its own line because 44 / 100 exceeds 0.40
    // and 57 exceeds 56; with taken = 40 it stays, however long it is.
    return kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
           help_width > kTermWidth - taken;
}

std::string indent_continuation(const std::string& text, std::size_t indent) {
    std::string out;
    for (char c : text) {
        // The newline is copied before the blanks, so the following line starts under the column
        // of the first.
        out += c;
        if (c == '\n') out += spaces(indent);
    }
    return out;
}

std::string render_args(const std::vector<const Arg*>& args) {
    std::size_t longest = 2;
    for (const Arg* a : args) longest = std::max(longest, width(display(*a)));
    // Columns before the help text. A positional needs two of indent and two of gap, hence 4; an
    // option has four more for "-x, " or the blanks in its place, hence 8.
    auto taken = [&](const Arg& a) { return a.is_positional() ? longest + 4 : longest + 8; };
    // One entry that does not fit switches the whole list, so entries within a section share one
    // layout.
    bool next_line = false;
    for (const Arg* a : args) {
        std::string extras = spec_values(*a);
        if (next_line_help(taken(*a), width(a->help) + width(extras))) next_line = true;
    }
    std::vector<std::string> lines;
    for (const Arg* a : args) {
        std::string line = "  ";
        // "-x, " and the four blanks below have equal width, which lines up the long names. An
        // option with just a short name gets neither.
        if (a->short_name && !a->long_name.empty())
            line += std::string("-") + a->short_name + ", ";
        else if (!a->long_name.empty())
            line += "    ";
        std::string shown = display(*a);
        line += shown;
        std::string text = a->help;
        std::string extras = spec_values(*a);
        if (!extras.empty()) text += (text.empty() ? "" : " ") + extras;
        if (next_line) {
            if (!text.empty())
                line += "\n" + std::string(kNextLineIndent) + indent_continuation(text, kNextLineIndent.size());
        } else if (!text.empty()) {
            bool with_long = !a->long_name.empty() || a->is_positional();
            // A short-only option did not write the four prefix columns, so it is padded by four
            // more. With longest = 10 and "-x", the text starts after 2 + 2 + 14 = 18 columns, the
            // same as 2 + 4 + 12 for an option with a long name.
            line += spaces(longest + (with_long ? 2 : 6) - width(shown));
            line += indent_continuation(text, taken(*a));
        }
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

std::string render_subcommands(const Level& lv) {
    std::size_t longest = 2;
    for (const Command* s : lv.subs) longest = std::max(longest, width(s->name()));
    bool next_line = false;
    for (const Command* s : lv.subs)
        if (next_line_help(longest + 4, width(s->about_text()))) next_line = true;
    std::vector<std::string> lines;
    for (const Command* s : lv.subs) {
        std::string line = "  " + s->name();
        if (!s->about_text().empty()) {
            if (next_line)
                line += "\n" + std::string(kNextLineIndent) + s->about_text();
            else
                line += spaces(longest + 2 - width(s->name())) + s->about_text();
        }
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

// Trailing blanks on each line go; the text ends with exactly one newline.
std::string tidy(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // The <= allows one last pass over the empty rest after a final newline; the break below then
    // ends the loop. An empty text comes out as a single newline.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        out += line;
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == '\n') out.erase(out.begin());
    return out + "\n";
}

std::string help_text(const Level& lv) {
    const Command& c = *lv.cmd;
    std::string out;
    if (!c.about_text().empty()) out += c.about_text() + "\n\n";
    // Sections are joined with blank lines here without regard to which are missing; tidy()
    // removes what is left over at the end.
    out += "Usage: " + plain_usage(lv) + "\n\n";
    std::vector<std::string> sections;
    if (!lv.subs.empty()) sections.push_back("Commands:\n" + render_subcommands(lv));
    std::vector<const Arg*> positionals, options;
    for (const Arg& a : lv.args) {
        // Hidden arguments are still parsed but appear in neither list.
        if (a.is_hidden) continue;
        (a.is_positional() ? positionals : options).push_back(&a);
    }
    if (!positionals.empty()) sections.push_back("Arguments:\n" + render_args(positionals));
    if (!options.empty()) sections.push_back("Options:\n" + render_args(options));
    out += join(sections, "\n\n");
    if (!c.after_help_text().empty()) out += "\n\n" + c.after_help_text();
    return tidy(out);
}

}  // namespace

// The last part of args[0], so "/usr/bin/tool" gives "tool". The root's own name stands in when
// there are no arguments or the path ends in a slash. Broken UTF-8 is replaced, as the result is
// meant for display.
std::string program_name(const Command& root, const std::vector<std::string>& args) {
    if (args.empty()) return root.name();
    std::string_view path = args[0];
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty()) return root.name();
    return utf8::is_valid(base) ? std::string(base) : utf8::lossy(base);
}

namespace {

// --- failures --------------------------------------------------------------

struct Problem {
    ErrorKind kind;
    // Without the "error: " prefix, which layout() adds. Further lines must bring their own
    // indent.
    std::string message;
    std::vector<std::string> possible;  // "[possible values: ...]" line
    std::vector<std::string> tips;
};

// Fixed order of the blocks: message, possible values, tips, usage, pointer to --help. Possible
// values and tips take no space when empty.
std::string layout(const Problem& p, const std::string& usage) {
    std::string s = "error: " + p.message;
    if (!p.possible.empty()) {
        std::vector<std::string> quoted;
        for (const auto& v : p.possible) quoted.push_back(quote_if_spaced(v));
        s += "\n  [possible values: " + join(quoted, ", ") + "]";
    }
    if (!p.tips.empty()) {
        s += "\n";
        for (const auto& tip : p.tips) s += "\n  tip: " + tip;
    }
    s += "\n\nUsage: " + usage;
    s += "\n\nFor more information, try '--help'.\n";
    return s;
}

// Candidates whose similarity exceeds 0.7, least similar first.
std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& c : candidates) {
        double score = jaro(word, c);
        if (score > 0.7) scored.emplace_back(score, c);
    }
    // Ascending order puts the best candidate at back(), which callers use when they want a single
    // suggestion. The sort is stable, so among equal scores the later candidate ends up last.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& s : scored) out.push_back(std::move(s.second));
    return out;
}

std::string similar_tip(std::string_view what, const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("'" + n + "'");
    // One name gives "a similar value exists: 'x'", several give the plural form. Callers do not
    // call this with an empty list.
    if (names.size() == 1) return "a similar " + std::string(what) + " exists: " + quoted[0];
    return "some similar " + std::string(what) + "s exist: " + join(quoted, ", ");
}

std::string lossy(std::string_view word) { return utf8::is_valid(word) ? std::string(word) : utf8::lossy(word); }

// Passes on the argument's choices, so a missing value for a choice option also lists what could
// have been given.
Problem empty_value(const Arg& a) {
    return {
        ErrorKind::InvalidValue, "a value is required for '" + display(a) + "' but none was supplied", a.choices, {}};
}

// The reasons for a failed number, kept apart from their wording in int_reason().
enum class IntError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

std::string_view int_reason(IntError e) {
    switch (e) {
        case IntError::Empty:
            return "cannot parse integer from empty string";
        case IntError::InvalidDigit:
            return "invalid digit found in string";
        case IntError::PosOverflow:
            return "number too large to fit in target type";
        case IntError::NegOverflow:
            return "number too small to fit in target type";
        case IntError::None:
            break;
    }
    return "";
}

// Decimal reading with the standard library's rules: an optional sign, digits
// only, overflow detected digit by digit from the left.
IntError read_unsigned(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return IntError::Empty;
    // A lone sign has to be caught before the sign is removed; otherwise the loop would see no
    // digits and report 0. A "-5" gets as far as the loop, where '-' is not a digit.
    if (s == "+" || s == "-") return IntError::InvalidDigit;
    if (s[0] == '+') s.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return IntError::InvalidDigit;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. For the last digit of 18446744073709551615,
        // v is 1844674407370955161 and the limit for d = 5 is the same number, which passes; for d
        // = 6 the limit is one lower and the word is rejected.
        if (v > (UINT64_MAX - d) / 10) return IntError::PosOverflow;
        v = v * 10 + d;
    }
    // Written on success only; a failed reading leaves out as it was.
    out = v;
    return IntError::None;
}

IntError read_signed(std::string_view s, std::int64_t& out) {
    if (s.empty()) return IntError::Empty;
    if (s == "+" || s == "-") return IntError::InvalidDigit;
    bool negative = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return IntError::InvalidDigit;
        int d = c - '0';
        if (negative) {
            // Negative numbers are built up below zero, since the smallest one has no positive
            // counterpart. With v = -922337203685477580, the digit 8 passes and yields INT64_MIN,
            // while 9 gives the limit -922337203685477579 and is rejected.
            if (v < (INT64_MIN + d) / 10) return IntError::NegOverflow;
            v = v * 10 - d;
        } else {
            if (v > (INT64_MAX - d) / 10) return IntError::PosOverflow;
            v = v * 10 + d;
        }
    }
    out = v;
    return IntError::None;
}

// Reads one word with the argument's kind.
std::optional<Problem> read_value(const Arg& a, std::string_view word, Value& out) {
    auto not_utf8 = [] {
        return Problem{ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", {}, {}};
    };
    auto invalid_number = [&](IntError e) {
        return Problem{
            ErrorKind::ValueValidation,
            "invalid value '" + std::string(word) + "' for '" + display(a) + "': " + std::string(int_reason(e)),
            {},
            {}};
    };
    switch (a.kind) {
        case ValueKind::Flag:
            // The word is ignored; callers pass an empty one. A nonzero number is what
            // ArgMatches::flag() reads as true.
            out.unsigned_number = 1;
            return std::nullopt;
        case ValueKind::Path:
            // Paths are taken as raw bytes without a UTF-8 check, but must not be empty. Text
            // below is the reverse: it may be empty but must be valid UTF-8.
            if (word.empty()) return empty_value(a);
            out.bytes = std::string(word);
            return std::nullopt;
        case ValueKind::Text:
            if (!utf8::is_valid(word)) return not_utf8();
            out.bytes = std::string(word);
            return std::nullopt;
        case ValueKind::Usize:
        case ValueKind::U64: {
            if (!utf8::is_valid(word)) return not_utf8();
            IntError e = read_unsigned(word, out.unsigned_number);
            if (e != IntError::None) return invalid_number(e);
            // Has an effect only where size_t is narrower than 64 bits, and is what allows
            // ArgMatches::usize() to cast without loss.
            if (a.kind == ValueKind::Usize && out.unsigned_number > SIZE_MAX)
                return invalid_number(IntError::PosOverflow);
            return std::nullopt;
        }
        case ValueKind::I64: {
            if (!utf8::is_valid(word)) return not_utf8();
            IntError e = read_signed(word, out.signed_number);
            if (e != IntError::None) return invalid_number(e);
            return std::nullopt;
        }
        case ValueKind::Choice: {
            // A word outside the list, the empty word included, is an invalid
            // value naming the list.
            if (!utf8::is_valid(word) && !a.non_utf8_is_invalid_value) return not_utf8();
            // Replaced bytes serve the message and the similarity search; the value itself is
            // matched and stored from the original word.
            std::string shown = lossy(word);
            if (utf8::is_valid(word) && std::find(a.choices.begin(), a.choices.end(), word) != a.choices.end()) {
                out.bytes = std::string(word);
                return std::nullopt;
            }
            Problem p{ErrorKind::InvalidValue, "invalid value '" + shown + "' for '" + display(a) + "'", a.choices, {}};
            auto close = similar(shown, a.choices);
            // Just the best candidate is offered here, whereas stray_word() names all the close
            // subcommands.
            if (!close.empty()) p.tips.push_back(similar_tip("value", {close.back()}));
            return p;
        }
    }
    return std::nullopt;
}

// A lone "-" is an ordinary word. "-5" counts as an option, so a value like that needs
// allow_hyphen_values() or the form with '='.
bool looks_like_option(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// --- matching --------------------------------------------------------------

class Matcher {
public:
    Matcher(const Level& lv, std::string program, const std::vector<std::string>& words)
        : lv_(lv), program_(std::move(program)), words_(words), states_(lv.args.size()) {}

    ParseResult run(std::size_t start);

private:
    struct State {
        // Set by the command line alone. Defaults fill values and leave this false, so they
        // neither cause conflicts nor meet requirements.
        bool given = false;
        std::vector<Value> values;
    };

    Failure fail(const Problem& p, const std::string& usage) const { return Failure{p.kind, layout(p, usage)}; }
    Failure fail(const Problem& p) const { return fail(p, plain_usage(lv_)); }

    std::vector<std::size_t> used_visible() const {
        std::vector<std::size_t> out;
        for (std::size_t i : order_)
            if (!lv_.args[i].is_hidden) out.push_back(i);
        return out;
    }
    // Records the first occurrence only, so order_ holds no index twice.
    void occur(std::size_t i) {
        if (!states_[i].given) {
            states_[i].given = true;
            order_.push_back(i);
        }
    }
    bool present(std::size_t i) const { return states_[i].given; }
    bool present_id(std::string_view id) const {
        auto i = lv_.index(id);
        return i && present(*i);
    }

    std::optional<Failure> add_value(std::size_t i, std::string_view word) {
        Value v;
        // The word is read before the argument is marked as given.
        if (auto p = read_value(lv_.args[i], word, v)) return fail(*p);
        occur(i);
        states_[i].values.push_back(std::move(v));
        return std::nullopt;
    }
    std::optional<Failure> repeated(std::size_t i) const {
        const Arg& a = lv_.args[i];
        // Must be called before occur(); afterwards the first use itself would look like a
        // repetition.
        if (!present(i) || a.is_repeatable) return std::nullopt;
        return fail(
            {ErrorKind::ArgumentConflict, "the argument '" + display(a) + "' cannot be used multiple times", {}, {}});
    }
    Failure unknown(std::string word, std::vector<std::string> tips, const std::vector<std::size_t>& used) const {
        // used decides which arguments the usage line shows; an empty list gives the general usage
        // with its placeholders.
        return fail({ErrorKind::UnknownArgument, "unexpected argument '" + word + "' found", {}, std::move(tips)},
                    usage_line(lv_, lv_.required_graph(), used));
    }
    Failure trailing_tip_unknown(const std::string& word, bool offer) const {
        std::vector<std::string> tips;
        if (offer) tips.push_back("to pass '" + word + "' as a value, use '-- " + word + "'");
        return unknown(word, std::move(tips), {});
    }
    ParseResult help_output() const { return Failure{ErrorKind::DisplayHelp, help_text(lv_)}; }

    std::optional<ParseResult> long_option(std::string_view word);
    std::optional<ParseResult> short_options(std::string_view word);
    ParseResult help_subcommand(std::size_t start) const;
    Failure stray_word(std::string_view word) const;
    std::optional<Failure> finish();
    std::optional<Failure> check_conflicts() const;
    std::optional<Failure> check_required() const;
    ArgMatches matches() const;

    // This and words_ are references, so the Level and the word list must outlive the Matcher.
    // states_ runs parallel to lv_.args and shares its indices.
    const Level& lv_;
    std::string program_;
    const std::vector<std::string>& words_;
    std::vector<State> states_;
    std::vector<std::size_t> order_;  // arguments in order of first occurrence
    // The option still waiting for its value in a later word. It is already marked as given by
    // then.
    std::optional<std::size_t> pending_;
    // Set once "--" has been seen; from then on no word is read as an option or subcommand.
    bool trailing_ = false;
};

std::optional<ParseResult> Matcher::long_option(std::string_view word) {
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=', so "--set=a=b" has the name "set" and the value "a=b". An empty
    // value after '=' is still an attached one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
        attached = body.substr(eq + 1);
        body = body.substr(0, eq);
    }
    std::optional<std::size_t> found;
    if (utf8::is_valid(body) && !body.empty()) found = lv_.by_long(body);
    if (!found) {
        std::string name = lossy(body);
        std::vector<std::string> longs;
        for (const Arg& a : lv_.args) {
            // Hidden options are not suggested, so a near miss does not reveal them.
            if (a.is_hidden || a.long_name.empty()) continue;
            longs.push_back(a.long_name);
            for (const auto& alias : a.aliases) longs.push_back(alias);
        }
        auto close = similar(name, longs);
        std::vector<std::string> tips;
        std::vector<std::size_t> used = used_visible();
        if (!close.empty()) {
            tips.push_back(similar_tip("argument", {"--" + close.back()}));
            // The suggested option joins the usage line, next to what was given so far, unless it
            // is there already.
            if (auto s = lv_.by_long(close.back()); s && std::find(used.begin(), used.end(), *s) == used.end())
                used.push_back(*s);
        } else if (!trailing_ && !lv_.positionals.empty()) {
            tips.push_back("to pass '--" + name + "' as a value, use '-- --" + name + "'");
        }
        return unknown("--" + name, std::move(tips), used);
    }
    // Checked after the lookup, so an unknown option is reported in preference to the missing
    // value of the one before it.
    if (pending_) return fail(empty_value(lv_.args[*pending_]));
    std::size_t i = *found;
    const Arg& a = lv_.args[i];
    if (!a.takes_value()) {
        // Flags take no value, not even an empty one: "--verbose=" is an error, and this holds for
        // the built-in options as well.
        if (attached) {
            std::vector<std::size_t> used = used_visible();
            used.push_back(i);
            return fail(
                {ErrorKind::TooManyValues,
                 "unexpected value '" + lossy(*attached) + "' for '" + display(a) + "' found; no more were expected",
                 {},
                 {}},
                usage_line(lv_, lv_.required_graph(), used));
        }
        // Help and version end the parse at once, before conflicts or missing arguments are looked
        // at.
        if (lv_.is_help(i)) return help_output();
        if (lv_.builtin(i))
            return Failure{ErrorKind::DisplayVersion, lv_.cmd->name() + " " + lv_.cmd->version_text() + "\n"};
        if (auto f = repeated(i)) return *f;
        return add_value(i, "");
    }
    if (auto f = repeated(i)) return *f;
    // Marked as given before the value is known. If no value follows, run() reports the pending
    // option when the words end.
    occur(i);
    if (attached) return add_value(i, *attached);
    pending_ = i;
    return std::nullopt;
}

std::optional<ParseResult> Matcher::short_options(std::string_view word) {
    // Goes through a cluster: "-vq" sets two flags, while the first option that takes a value uses
    // up the rest of the word.
    for (std::size_t k = 1; k < word.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(word[k]);
        std::optional<std::size_t> found;
        // Short names are single ASCII characters, so a byte of a longer sequence is not looked
        // up.
        if (c < 0x80) found = lv_.by_short(static_cast<char>(c));
        if (!found) {
            std::string flag = "-";
            if (c < 0x80) {
                flag += static_cast<char>(c);
            } else {
                // Takes the whole code point for the message and not just its first byte;
                // decode_at sets pos to its length.
                std::string rest = lossy(word.substr(k));
                std::size_t pos = 0;
                utf8::decode_at(rest, pos);
                flag += rest.substr(0, pos);
            }
            return trailing_tip_unknown(flag, !trailing_ && !lv_.positionals.empty());
        }
        if (pending_) return fail(empty_value(lv_.args[*pending_]));
        std::size_t i = *found;
        const Arg& a = lv_.args[i];
        if (!a.takes_value()) {
            if (lv_.is_help(i)) return help_output();
            if (lv_.builtin(i))
                return Failure{ErrorKind::DisplayVersion, lv_.cmd->name() + " " + lv_.cmd->version_text() + "\n"};
            if (auto f = repeated(i)) return *f;
            if (auto f = add_value(i, "")) return *f;
            continue;
        }
        if (auto f = repeated(i)) return *f;
        occur(i);
        std::string_view rest = word.substr(k + 1);
        // "-ofile" and "-o=file" both give "file". For "-o=" nothing remains, so the value is
        // expected in the next word.
        if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
        if (!rest.empty()) return add_value(i, rest);
        pending_ = i;
        return std::nullopt;
    }
    return std::nullopt;
}

ParseResult Matcher::help_subcommand(std::size_t start) const {
    // All words after `help` are treated as command names, including those that start with '-'.
    std::vector<std::string> names(words_.begin() + static_cast<std::ptrdiff_t>(start), words_.end());
    Level target = lv_;
    for (const auto& name : names) {
        const Command* next = target.sub(name);
        if (!next) {
            Problem p{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + lossy(name) + "'", {}, {}};
            // Shows the usage of the deepest level reached: for "tool help a x" with x unknown,
            // that of "tool a".
            return Failure{p.kind, layout(p, plain_usage(target))};
        }
        // next points into the Command tree, not into target, and so stays valid while target is
        // replaced.
        target = Level(*next, target.usage_name + " " + next->name());
    }
    return Failure{ErrorKind::DisplayHelp, help_text(target)};
}

Failure Matcher::stray_word(std::string_view word) const {
    std::string shown = lossy(word);
    if (!lv_.subs.empty()) {
        // After "--" the name of a subcommand is no longer recognised, so the tip says to drop the
        // dashes. This comes before the similarity search, which would propose the very same word.
        if (trailing_ && lv_.sub(word)) {
            return unknown(shown, {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"}, {});
        }
        std::vector<std::string> names;
        for (const Command* s : lv_.subs) names.push_back(s->name());
        auto close = similar(shown, names);
        if (!close.empty()) {
            Problem p{ErrorKind::InvalidSubcommand,
                      "unrecognized subcommand '" + shown + "'",
                      {},
                      {similar_tip("subcommand", close)}};
            return fail(p);
        }
        // Without positionals the word can only have been meant as a subcommand; with them it is
        // one argument too many.
        if (lv_.positionals.empty())
            return fail({ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown + "'", {}, {}});
    }
    return unknown(shown, {}, {});
}

ParseResult Matcher::run(std::size_t start) {
    for (std::size_t w = start; w < words_.size(); ++w) {
        std::string_view word = words_[w];
        if (pending_) {
            const Arg& a = lv_.args[*pending_];
            bool as_value = true;
            // "--" is not taken as the value unless the option allows hyphens. The option stays
            // pending, and as trailing_ is now set, the next word becomes its value even if it
            // starts with '-'.
            if (!trailing_ && word == "--" && !a.hyphen_values) {
                trailing_ = true;
                continue;
            }
            // An option-like word that cannot be the value falls through to the option handling
            // below, which reports the missing value if the new option is known.
            if (!trailing_ && looks_like_option(word)) as_value = a.hyphen_values;
            if (as_value) {
                std::size_t i = *pending_;
                // Cleared before the value is read, so that the option does not take a second
                // word.
                pending_.reset();
                if (auto f = add_value(i, word)) return *f;
                continue;
            }
        }
        if (!trailing_) {
            if (!lv_.subs.empty()) {
                // Subcommands are tried before positionals, so a positional value equal to a
                // subcommand name has to come after "--".
                if (const Command* sub = lv_.sub(word)) {
                    if (sub == &help_command()) return help_subcommand(w + 1);
                    // This level must be complete before the next one starts, so its missing or
                    // conflicting arguments are reported ahead of anything in the subcommand's
                    // words.
                    if (auto f = finish()) return *f;
                    // next and inner live just for this block. That is enough, because the
                    // ArgMatches they produce holds copies.
                    Level next(*sub, lv_.usage_name + " " + sub->name());
                    Matcher inner(next, program_, words_);
                    ParseResult r = inner.run(w + 1);
                    if (std::holds_alternative<Failure>(r)) return r;
                    ArgMatches m = matches();
                    m.set_subcommand(sub->name(), std::get<ArgMatches>(std::move(r)));
                    return m;
                }
            }
            if (word == "--") {
                trailing_ = true;
                continue;
            }
            // Longer than two characters, as "--" itself was dealt with above.
            if (word.size() > 2 && word.substr(0, 2) == "--") {
                if (auto r = long_option(word)) return std::move(*r);
                continue;
            }
            if (looks_like_option(word)) {
                if (auto r = short_options(word)) return std::move(*r);
                continue;
            }
        }
        // A positional value.
        std::size_t slot = 0;
        // Finds the first positional that can still take a value. A repeatable one is not passed
        // over, so with SRC and FILES... the words a b c give SRC = a and FILES = b, c.
        while (slot < lv_.positionals.size() && present(lv_.positionals[slot]) &&
               !lv_.args[lv_.positionals[slot]].is_repeatable)
            ++slot;
        if (slot < lv_.positionals.size()) {
            if (auto f = add_value(lv_.positionals[slot], word)) return *f;
            continue;
        }
        return stray_word(word);
    }
    if (pending_) return fail(empty_value(lv_.args[*pending_]));
    if (!lv_.subs.empty()) {
        // Reached only when no subcommand was named. Any argument given, even a flag, turns this
        // help off and leaves the checks below to decide.
        if (lv_.cmd->help_when_empty() && order_.empty())
            return Failure{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, help_text(lv_)};
        // Comes before finish(), so a missing subcommand is reported ahead of missing arguments.
        if (lv_.cmd->requires_subcommand()) {
            std::vector<std::string> names;
            for (const Command* s : lv_.subs) names.push_back(s->name());
            Problem p{ErrorKind::MissingSubcommand,
                      "'" + program_ + "' requires a subcommand but one was not provided\n  [subcommands: " +
                          join(names, ", ") + "]",
                      {},
                      {}};
            return fail(p);
        }
    }
    if (auto f = finish()) return *f;
    return matches();
}

// Defaults, then the relations between the arguments given.
std::optional<Failure> Matcher::finish() {
    for (std::size_t i = 0; i < lv_.args.size(); ++i) {
        const Arg& a = lv_.args[i];
        // Built-in options get no value because matches() does not export them.
        if (present(i) || lv_.builtin(i)) continue;
        if (a.kind == ValueKind::Flag) {
            // An absent flag still gets one value, so that ArgMatches::flag() can answer for it
            // instead of returning nothing.
            states_[i].values = {Value{}};
        } else if (a.default_text) {
            Value v;
            // A default passes through the same reading as a typed word, so one that does not fit
            // its kind fails when the option is left out.
            if (auto p = read_value(a, *a.default_text, v)) return fail(*p);
            states_[i].values = {std::move(v)};
        }
    }
    // Conflicts come first: asking for further arguments would not help while two of the given
    // ones exclude each other.
    if (auto f = check_conflicts()) return f;
    return check_required();
}

std::optional<Failure> Matcher::check_conflicts() const {
    // A conflict may be declared on either side; the loop below asks in both directions.
    auto declares = [&](std::size_t a, std::size_t b) {
        const auto& ids = lv_.args[a].conflicting_ids;
        return std::find(ids.begin(), ids.end(), lv_.args[b].id) != ids.end();
    };
    // Goes in the order of the command line and reports the first argument that has a conflict,
    // together with all of its opponents.
    for (std::size_t a : order_) {
        std::vector<std::size_t> others;
        for (std::size_t b : order_) {
            if (a == b || !(declares(a, b) || declares(b, a))) continue;
            if (std::find(others.begin(), others.end(), b) == others.end()) others.push_back(b);
        }
        if (others.empty()) continue;
        std::string message = "the argument '" + display(lv_.args[a]) + "' cannot be used with";
        if (others.size() == 1) {
            message += " '" + display(lv_.args[others[0]]) + "'";
        } else {
            message += ":";
            for (std::size_t b : others) message += "\n  " + display(lv_.args[b]);
        }
        // Usage: what was given apart from the conflicting ones, with its needs.
        std::vector<std::size_t> kept;
        for (std::size_t i : order_)
            if (!lv_.args[i].is_hidden && std::find(others.begin(), others.end(), i) == others.end()) kept.push_back(i);
        std::vector<std::size_t> used;
        // Adds what the kept arguments directly require, unless it is kept already or is one of
        // the opponents. These go ahead of the kept ones in the usage.
        for (std::size_t i : kept)
            for (const auto& rid : lv_.args[i].required_ids) {
                auto r = lv_.index(rid);
                if (r && std::find(kept.begin(), kept.end(), *r) == kept.end() &&
                    std::find(others.begin(), others.end(), *r) == others.end())
                    used.push_back(*r);
            }
        used.insert(used.end(), kept.begin(), kept.end());
        return fail({ErrorKind::ArgumentConflict, message, {}, {}}, usage_line(lv_, lv_.required_graph(), used));
    }
    return std::nullopt;
}

std::optional<Failure> Matcher::check_required() const {
    auto add_unique = [](std::vector<std::size_t>& v, std::size_t x) {
        if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
    };
    // Starts with the declared requirements and adds what the given arguments bring in, directly
    // or through others.
    std::vector<std::size_t> required = lv_.required_graph();
    for (std::size_t i : order_)
        for (std::size_t r : lv_.unroll_requires(i)) add_unique(required, r);

    auto conflicts_with_given = [&](std::size_t r) {
        for (std::size_t p : order_) {
            const auto& mine = lv_.args[r].conflicting_ids;
            const auto& theirs = lv_.args[p].conflicting_ids;
            // As in check_conflicts, one side having declared the conflict is enough.
            if (std::find(mine.begin(), mine.end(), lv_.args[p].id) != mine.end() ||
                std::find(theirs.begin(), theirs.end(), lv_.args[r].id) != theirs.end())
                return true;
        }
        return false;
    };
    std::vector<std::size_t> missing;
    // The highest slot among the missing positionals. Those before it have to be named too, since
    // values fill the slots from the left.
    std::size_t highest_slot = 0;
    for (std::size_t r : required) {
        // A declared requirement yields to a conflicting argument that was
        // given; one that a given argument brought in never does.
        if (present(r) || (lv_.args[r].is_required && conflicts_with_given(r))) continue;
        missing.push_back(r);
        if (lv_.args[r].is_positional()) highest_slot = std::max(highest_slot, lv_.positional_slot(r));
    }
    for (std::size_t i = 0; i < lv_.args.size(); ++i) {
        const Arg& a = lv_.args[i];
        if (present(i) || a.unless_present_ids.empty()) continue;
        // One of the listed arguments is enough to lift the requirement. Defaults do not count, as
        // present_id() looks at what was given.
        bool satisfied = std::any_of(a.unless_present_ids.begin(), a.unless_present_ids.end(),
                                     [&](const std::string& id) { return present_id(id); });
        if (satisfied) continue;
        missing.push_back(i);
        if (a.is_positional()) highest_slot = std::max(highest_slot, lv_.positional_slot(i));
    }
    // If slot 2 is missing and slots 0 and 1 are empty, all three are named, even when the first
    // two are optional.
    for (std::size_t k = 0; k < lv_.positionals.size() && k < highest_slot; ++k)
        if (!present(lv_.positionals[k])) missing.push_back(lv_.positionals[k]);
    if (missing.empty()) return std::nullopt;

    // The list names every required argument not given, options first.
    std::vector<std::size_t> order;
    for (std::size_t r : required) {
        for (std::size_t x : lv_.unroll_requires(r)) order.push_back(x);
        order.push_back(r);
    }
    order.insert(order.end(), missing.begin(), missing.end());
    std::vector<std::string> options;
    std::vector<std::optional<std::string>> positionals(lv_.positionals.size());
    for (std::size_t i : order) {
        if (present(i)) continue;
        const Arg& a = lv_.args[i];
        if (a.is_positional()) {
            // Slots keep the positionals in declaration order and absorb duplicates from the order
            // list.
            positionals[lv_.positional_slot(i)] = display(a, true);
        } else {
            std::string s = display(a, true);
            if (std::find(options.begin(), options.end(), s) == options.end()) options.push_back(std::move(s));
        }
    }
    std::string message = "the following required arguments were not provided:";
    for (const auto& s : options) message += "\n  " + s;
    for (const auto& p : positionals)
        if (p) message += "\n  " + *p;

    // The usage line shows the given arguments plus the missing ones, which amounts to a call that
    // would satisfy the requirements.
    std::vector<std::size_t> used = used_visible();
    used.insert(used.end(), missing.begin(), missing.end());
    return fail({ErrorKind::MissingRequiredArgument, message, {}, {}}, usage_line(lv_, required, used));
}

ArgMatches Matcher::matches() const {
    ArgMatches m;
    // Stops at the declared arguments, leaving out the built-in options that Level appended after
    // them.
    for (std::size_t i = 0; i < lv_.cmd->args().size(); ++i) {
        const Arg& a = lv_.args[i];
        m.add({a.id, a.kind, a.is_repeatable, states_[i].given, states_[i].values});
    }
    return m;
}

}  // namespace

// --- builders ----------------------------------------------------------------

Arg Arg::option(std::string id) {
    // One id yields all the names: "log_dir" is shown as "--log-dir <LOG_DIR>". The id is moved
    // last because both names are derived from it.
    Arg a;
    a.long_name = hyphenate(id);
    a.value_name = upper(id);
    a.id = std::move(id);
    return a;
}

Arg Arg::flag(std::string id) {
    // Starts out as an option, so the long name is derived the same way; the kind is what marks it
    // as taking no value.
    Arg a = option(std::move(id));
    a.kind = ValueKind::Flag;
    return a;
}

Arg Arg::positional(std::string id) {
    // long_name stays empty, so the argument cannot be found by name and is shown by its value
    // name alone.
    Arg a;
    a.value_name = upper(id);
    a.id = std::move(id);
    return a;
}

// Replaces the derived option name. The id stays the same, so lookups in ArgMatches and relations
// to other arguments are not affected.
Arg& Arg::long_flag(std::string name) {
    long_name = std::move(name);
    return *this;
}
Arg& Arg::short_flag(char name) {
    short_name = name;
    return *this;
}
Arg& Arg::value(std::string name) {
    value_name = std::move(name);
    return *this;
}
Arg& Arg::describe(std::string text) {
    help = std::move(text);
    return *this;
}
// This and the other kind setters overwrite one another, so the last call decides. The getter used
// on ArgMatches must match the kind chosen here.
Arg& Arg::path() {
    kind = ValueKind::Path;
    return *this;
}
Arg& Arg::text() {
    kind = ValueKind::Text;
    return *this;
}
Arg& Arg::usize() {
    kind = ValueKind::Usize;
    return *this;
}
Arg& Arg::u64() {
    kind = ValueKind::U64;
    return *this;
}
Arg& Arg::i64() {
    kind = ValueKind::I64;
    return *this;
}
// The order of the words is kept and is the order shown in help and error texts.
Arg& Arg::one_of(std::vector<std::string> words) {
    kind = ValueKind::Choice;
    choices = std::move(words);
    return *this;
}
Arg& Arg::required() {
    is_required = true;
    return *this;
}
Arg& Arg::repeatable() {
    is_repeatable = true;
    return *this;
}
Arg& Arg::hidden() {
    is_hidden = true;
    return *this;
}
// Lets a separate word such as "-5", or even "--", be taken as the value while this option is
// pending.
Arg& Arg::allow_hyphen_values() {
    hyphen_values = true;
    return *this;
}
// Read for choice arguments only: broken UTF-8 is then reported as an invalid value with the list
// of choices, not as an encoding error.
Arg& Arg::non_utf8_as_invalid_value() {
    non_utf8_is_invalid_value = true;
    return *this;
}
// Kept as text, which help shows as it is; Matcher::finish() parses it when the argument is
// absent.
Arg& Arg::default_value(std::string text) {
    default_text = std::move(text);
    return *this;
}
Arg& Arg::visible_alias(std::string name) {
    aliases.push_back(std::move(name));
    return *this;
}
// Refers to the other argument by id, not by option name. The id is not checked here, and one that
// the level does not have is ignored later.
Arg& Arg::requires_arg(std::string other_id) {
    required_ids.push_back(std::move(other_id));
    return *this;
}
// Declaring this on one of the two arguments is sufficient.
Arg& Arg::conflicts_with(std::string other_id) {
    conflicting_ids.push_back(std::move(other_id));
    return *this;
}
// Several calls add alternatives: any one of the arguments named lifts the requirement.
Arg& Arg::required_unless_present(std::string other_id) {
    unless_present_ids.push_back(std::move(other_id));
    return *this;
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
    about_ = std::move(text);
    return *this;
}
Command& Command::after_help(std::string text) {
    after_help_ = std::move(text);
    return *this;
}
Command& Command::version(std::string text) {
    version_ = std::move(text);
    return *this;
}
// The order of calls matters: it fixes which positional takes which word and the order of the help
// entries.
Command& Command::arg(Arg arg) {
    args_.push_back(std::move(arg));
    return *this;
}
// Takes the finished command by value, so later changes to the caller's copy have no effect on the
// tree.
Command& Command::subcommand(Command command) {
    subcommands_.push_back(std::move(command));
    return *this;
}
Command& Command::group(ArgGroup group) {
    groups_.push_back(std::move(group));
    return *this;
}
Command& Command::subcommand_required() {
    subcommand_required_ = true;
    return *this;
}
// Matcher::run looks at this only for a command that has subcommands.
Command& Command::help_on_empty() {
    help_on_empty_ = true;
    return *this;
}
// Removes -h and --help from this command alone; its subcommands keep theirs.
Command& Command::no_help_flag() {
    help_flag_ = false;
    return *this;
}

Command& Command::implicit_group(std::string id) {
    ArgGroup g{std::move(id), {}, true, false};
    // Takes the arguments added so far, so call it after the arg() calls whose arguments belong to
    // the group.
    for (const Arg& a : args_) g.members.push_back(a.id);
    return group(std::move(g));
}

// Searches the declared arguments of this command, not those of subcommands or the built-in ones.
// The pointer leads into args_, so a later arg() call may invalidate it.
const Arg* Command::find_arg(std::string_view id) const {
    for (const Arg& a : args_)
        if (a.id == id) return &a;
    return nullptr;
}

// Looks one level down only and does not know the built-in `help`, which exists in Level and not
// in the tree.
const Command* Command::find_subcommand(std::string_view name) const {
    for (const Command& c : subcommands_)
        if (c.name() == name) return &c;
    return nullptr;
}

// --- matches -----------------------------------------------------------------

const ArgMatches::Entry* ArgMatches::find(std::string_view id) const {
    for (const Entry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
    subcommand_name_ = std::move(name);
    // Shared and const, so copies of an ArgMatches refer to the same nested matches instead of
    // duplicating them.
    subcommand_ = std::make_shared<const ArgMatches>(std::move(matches));
}

bool ArgMatches::present(std::string_view id) const {
    const Entry* e = find(id);
    // False for an argument that has just its default, even though the typed getters return a
    // value for it.
    return e && e->given;
}

const ArgMatches::Entry* ArgMatches::single(std::string_view id, ValueKind kind) const {
    const Entry* e = find(id);
    // An unknown id, another kind, a repeatable argument and an absent value all end in nullptr,
    // so the getters below return nullopt for each without telling them apart.
    if (!e || e->kind != kind || e->repeatable || e->values.empty()) return nullptr;
    return e;
}

const ArgMatches::Entry* ArgMatches::many(std::string_view id, ValueKind kind) const {
    const Entry* e = find(id);
    // Unlike single(), an empty list is accepted: a repeatable argument that was not given yields
    // an empty vector, and nullopt means that the id, the kind or the repeatable setting does not
    // match.
    if (!e || e->kind != kind || !e->repeatable) return nullptr;
    return e;
}

std::optional<std::filesystem::path> ArgMatches::path(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::Path)) return std::filesystem::path(e->values.front().bytes);
    return std::nullopt;
}

std::optional<std::string> ArgMatches::text(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::Text)) return e->values.front().bytes;
    return std::nullopt;
}

std::optional<std::string> ArgMatches::choice(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::Choice)) return e->values.front().bytes;
    return std::nullopt;
}

std::optional<bool> ArgMatches::flag(std::string_view id) const {
    // nullopt does not mean "not given" here: finish() stores a value for absent flags as well.
    if (const Entry* e = single(id, ValueKind::Flag)) return e->values.front().unsigned_number != 0;
    return std::nullopt;
}

std::optional<std::size_t> ArgMatches::usize(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::Usize))
        return static_cast<std::size_t>(e->values.front().unsigned_number);
    return std::nullopt;
}

std::optional<std::uint64_t> ArgMatches::u64(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::U64)) return e->values.front().unsigned_number;
    return std::nullopt;
}

std::optional<std::int64_t> ArgMatches::i64(std::string_view id) const {
    if (const Entry* e = single(id, ValueKind::I64)) return e->values.front().signed_number;
    return std::nullopt;
}

std::optional<std::vector<std::filesystem::path>> ArgMatches::paths(std::string_view id) const {
    const Entry* e = many(id, ValueKind::Path);
    if (!e) return std::nullopt;
    std::vector<std::filesystem::path> out;
    // The words are turned into paths in the order in which they were typed.
    for (const Value& v : e->values) out.emplace_back(v.bytes);
    return out;
}

std::optional<std::vector<std::string>> ArgMatches::texts(std::string_view id) const {
    const Entry* e = many(id, ValueKind::Text);
    if (!e) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& v : e->values) out.push_back(v.bytes);
    return out;
}

std::optional<std::vector<std::string>> ArgMatches::choices(std::string_view id) const {
    const Entry* e = many(id, ValueKind::Choice);
    if (!e) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& v : e->values) out.push_back(v.bytes);
    return out;
}

// --- entry points ------------------------------------------------------------

std::string_view kind_name(ErrorKind kind) {
    // There is no default branch, so a compiler can warn when a new kind is left out; the return
    // after the switch covers values outside the enumeration.
    switch (kind) {
        case ErrorKind::DisplayHelp:
            return "DisplayHelp";
        case ErrorKind::DisplayVersion:
            return "DisplayVersion";
        case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
            return "DisplayHelpOnMissingArgumentOrSubcommand";
        case ErrorKind::UnknownArgument:
            return "UnknownArgument";
        case ErrorKind::InvalidSubcommand:
            return "InvalidSubcommand";
        case ErrorKind::InvalidValue:
            return "InvalidValue";
        case ErrorKind::ValueValidation:
            return "ValueValidation";
        case ErrorKind::TooManyValues:
            return "TooManyValues";
        case ErrorKind::ArgumentConflict:
            return "ArgumentConflict";
        case ErrorKind::MissingRequiredArgument:
            return "MissingRequiredArgument";
        case ErrorKind::MissingSubcommand:
            return "MissingSubcommand";
        case ErrorKind::InvalidUtf8:
            return "InvalidUtf8";
    }
    return "Unknown";
}

ParseResult parse(const Command& root, const std::vector<std::string>& args) {
    std::string program = program_name(root, args);
    Level level(root, program);
    Matcher matcher(level, program, args);
    // Word 0 is the program name, so matching starts at 1. With an empty list the loop does not
    // run, and the result is the same as for a program called without arguments.
    return matcher.run(1);
}

std::string render_help(const Command& root, std::string_view program, const std::vector<std::string>& path) {
    Level level(root, std::string(program));
    for (const auto& name : path) {
        const Command* next = level.sub(name);
        // Stops at the first unknown name and shows help for the level reached, whereas the `help`
        // subcommand reports an error there.
        if (!next) break;
        level = Level(*next, level.usage_name + " " + next->name());
    }
    return help_text(level);
}

std::string render_failure(const Command& root, std::string_view program, std::string_view message) {
    Level level(root, std::string(program));
    // For errors found after parsing. The kind only fills the field: layout() does not read it,
    // and just the text is returned.
    return layout(Problem{ErrorKind::MissingRequiredArgument, std::string(message), {}, {}}, plain_usage(level));
}

// Jaro similarity over code points, from 0 for nothing in common to 1 for equal texts. "martha"
// and "marhta" have 6 matches and 1 transposition: (6/6 + 6/6 + 5/6) / 3, about 0.944, well above
// the 0.7 that similar() asks for.
double jaro(std::string_view a_text, std::string_view b_text) {
    std::vector<char32_t> a = code_points(a_text), b = code_points(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal characters match only if they are at most this far apart: for lengths 6 and 6 that is
    // 6 / 2 - 1 = 2. The next line keeps a length of 1 from wrapping below zero.
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flags(a.size()), b_flags(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A character of b is used up by its first match, so repeated letters are not counted
            // twice.
            if (!b_flags[j] && a[i] == b[j]) {
                a_flags[i] = b_flags[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Needed because the matches are a divisor below.
    if (matches == 0) return 0.0;
    // Second walk: compares the matched characters of both texts in order. Both sides have the
    // same number of flags set, so the search for the next one in b stays within its end.
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flags[i]) continue;
        while (!b_flags[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    // Two swapped characters differ at two places, so the count is halved.
    transpositions /= 2;
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

}  // namespace vostrel_core::cli
