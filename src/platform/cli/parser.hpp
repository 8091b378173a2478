// A declarative command-line parser: commands with subcommands, long options,
// positionals, typed values, relations between arguments, generated help and
// plain-text error rendering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vostrel_core::cli {

enum class ValueKind {
    Flag,    // no value; presence
    Path,    // raw bytes, never empty
    Text,    // valid UTF-8, may be empty
    Usize,   // unsigned machine word
    U64,     // unsigned 64-bit
    I64,     // signed 64-bit
    Choice,  // one word of a fixed list
};

// One argument of a command. Built with the chained setters below.
struct Arg {
    std::string id;
    std::string long_name;  // empty for a positional without a short name
    char short_name = 0;
    std::string value_name;
    std::string help;
    ValueKind kind = ValueKind::Text;
    std::vector<std::string> choices;
    std::vector<std::string> aliases;  // visible long aliases
    std::optional<std::string> default_text;
    bool is_required = false;
    bool is_repeatable = false;
    bool is_hidden = false;
    bool hyphen_values = false;
    bool non_utf8_is_invalid_value = false;       // fixed lists: refuse such a word like any other
    std::vector<std::string> required_ids;        // requires
    std::vector<std::string> conflicting_ids;     // conflicts with
    std::vector<std::string> unless_present_ids;  // required unless one of these is present

    // --id with underscores turned into hyphens; value name ID; a text value.
    static Arg option(std::string id);
    // Like option(), but takes no value.
    static Arg flag(std::string id);
    // Matched by position, in declaration order.
    static Arg positional(std::string id);

    Arg& long_flag(std::string name);
    Arg& short_flag(char name);
    Arg& value(std::string name);
    Arg& describe(std::string text);
    Arg& path();
    Arg& text();
    Arg& usize();
    Arg& u64();
    Arg& i64();
    Arg& one_of(std::vector<std::string> words);
    Arg& required();
    Arg& repeatable();
    Arg& hidden();
    Arg& allow_hyphen_values();
    // For a fixed list: a word that is not UTF-8 gets the invalid-value error
    // with the possible values instead of the UTF-8 error.
    Arg& non_utf8_as_invalid_value();
    Arg& default_value(std::string text);
    Arg& visible_alias(std::string long_name);
    Arg& requires_arg(std::string other_id);
    Arg& conflicts_with(std::string other_id);
    Arg& required_unless_present(std::string other_id);

    bool is_positional() const { return long_name.empty() && short_name == 0; }
    bool takes_value() const { return kind != ValueKind::Flag; }
};

// Bookkeeping only: the parser enforces nothing for groups.
struct ArgGroup {
    std::string id;
    std::vector<std::string> members;
    bool multiple = true;
    bool required = false;
};

class Command {
public:
    explicit Command(std::string name);

    Command& about(std::string text);
    Command& after_help(std::string text);
    Command& version(std::string text);
    Command& arg(Arg arg);
    Command& subcommand(Command command);
    Command& group(ArgGroup group);
    // A group named `id` listing every argument declared so far.
    Command& implicit_group(std::string id);
    Command& subcommand_required();
    // An empty command line yields the help text as a failure.
    Command& help_on_empty();
    Command& no_help_flag();

    const std::string& name() const { return name_; }
    const std::string& about_text() const { return about_; }
    const std::string& after_help_text() const { return after_help_; }
    const std::string& version_text() const { return version_; }
    const std::vector<Arg>& args() const { return args_; }
    const std::vector<Command>& subcommands() const { return subcommands_; }
    const std::vector<ArgGroup>& groups() const { return groups_; }
    bool requires_subcommand() const { return subcommand_required_; }
    bool help_when_empty() const { return help_on_empty_; }
    bool has_help_flag() const { return help_flag_; }

    const Arg* find_arg(std::string_view id) const;
    const Command* find_subcommand(std::string_view name) const;

private:
    std::string name_;
    std::string about_;
    std::string after_help_;
    std::string version_;
    std::vector<Arg> args_;
    std::vector<Command> subcommands_;
    std::vector<ArgGroup> groups_;
    bool subcommand_required_ = false;
    bool help_on_empty_ = false;
    bool help_flag_ = true;
};

// One parsed value; which member holds it follows the argument's kind.
struct Value {
    std::string bytes;  // path, text and choice values
    std::uint64_t unsigned_number = 0;
    std::int64_t signed_number = 0;
};

// What a successful parse yields for one command level.
class ArgMatches {
public:
    struct Entry {
        std::string id;
        ValueKind kind = ValueKind::Text;
        bool repeatable = false;
        bool given = false;  // on the command line, not from a default
        std::vector<Value> values;
    };

    // Null for an id the command does not define.
    const Entry* find(std::string_view id) const;
    // True when the argument occurred on the command line.
    bool present(std::string_view id) const;

    // Single values, read with the kind that the definition gives the id.
    // Empty when the id is unknown, has another kind or holds no value.
    std::optional<std::filesystem::path> path(std::string_view id) const;
    std::optional<std::string> text(std::string_view id) const;
    std::optional<std::string> choice(std::string_view id) const;
    std::optional<bool> flag(std::string_view id) const;
    std::optional<std::size_t> usize(std::string_view id) const;
    std::optional<std::uint64_t> u64(std::string_view id) const;
    std::optional<std::int64_t> i64(std::string_view id) const;
    // All values of a repeatable argument, in command-line order; empty when
    // none were given. Empty optional for an unknown id or another kind.
    std::optional<std::vector<std::filesystem::path>> paths(std::string_view id) const;
    std::optional<std::vector<std::string>> texts(std::string_view id) const;
    std::optional<std::vector<std::string>> choices(std::string_view id) const;

    // The chosen subcommand, if any.
    const std::string& subcommand_name() const { return subcommand_name_; }
    const ArgMatches* subcommand() const { return subcommand_.get(); }

    // Filled by the parser.
    void add(Entry entry) { entries_.push_back(std::move(entry)); }
    void set_subcommand(std::string name, ArgMatches matches);

private:
    const Entry* single(std::string_view id, ValueKind kind) const;
    const Entry* many(std::string_view id, ValueKind kind) const;

    std::vector<Entry> entries_;
    std::string subcommand_name_;
    std::shared_ptr<const ArgMatches> subcommand_;
};

enum class ErrorKind {
    DisplayHelp,
    DisplayVersion,
    DisplayHelpOnMissingArgumentOrSubcommand,
    UnknownArgument,
    InvalidSubcommand,
    InvalidValue,
    ValueValidation,
    TooManyValues,
    ArgumentConflict,
    MissingRequiredArgument,
    MissingSubcommand,
    InvalidUtf8,
};

std::string_view kind_name(ErrorKind kind);

// Help and version requests are failures of this kind too: the caller prints
// them on standard output.
inline bool is_help_or_version(ErrorKind kind) {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
}

struct Failure {
    ErrorKind kind;
    std::string rendered;  // complete text, ending with a newline
};

using ParseResult = std::variant<ArgMatches, Failure>;

// Matches raw process arguments (args[0] is the program path; its last
// component is the name that usage lines show) against the root command.
ParseResult parse(const Command& root, const std::vector<std::string>& args);

// The name that usage lines show: the last component of args[0], or the
// root's name when there is none.
std::string program_name(const Command& root, const std::vector<std::string>& args);

// The help page of a command, as the help option prints it. `path` lists the
// subcommand names from the root down to the command (empty for the root).
std::string render_help(const Command& root, std::string_view program, const std::vector<std::string>& path = {});

// A message about the root command in the layout of a parse failure:
// error line, root usage and the closing hint.
std::string render_failure(const Command& root, std::string_view program, std::string_view message);

// Jaro similarity of two texts, over code points.
double jaro(std::string_view a, std::string_view b);

}  // namespace vostrel_core::cli
