/*
 * Pins the command-line parser by feeding it word lists and comparing typed values, error kinds
 * and rendered messages. The command tree comes from tool(); parse() puts the program path in
 * front, and run_ok() and run_fails() add the `run` subcommand on top of that. A result is either
 * matches or a cli::Failure, and help and version output travel as failures too, told apart by
 * kind. run_ok() supplies the required --sql itself while run_fails() does not, so a failing case
 * sees the missing-argument error unless another fault comes first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/cli/parser.hpp"

using namespace vostrel_core;
using cli::Arg;

namespace {

// A small tool exercising every kind and relation.
cli::Command tool() {
    // The order of these arguments is the order of the rows in the rendered help, so moving one
    // changes the literal in LongEntriesMoveHelpToItsOwnLine. An id with an underscore gets a dash
    // in its flag and capitals in its value name: `sql_file` becomes `--sql-file <SQL_FILE>`.
    cli::Command run("run");
    // `left` and `right` each demand the other, `sql` and `sql_file` together mean that exactly
    // one of the two must be given, and `secret` declares its conflict with `name` on its own side
    // alone. `tags` takes its flag from long_flag() but keeps its id for the value name and for
    // lookup: `--tag <TAGS>`, read as texts("tags").
    run.about("Run one job")
        .arg(Arg::positional("input").path().required().describe("Input file"))
        .arg(Arg::option("name").text().describe("Job name"))
        .arg(Arg::option("threads").usize().default_value("1").visible_alias("workers").describe("Worker count"))
        .arg(Arg::option("bytes").u64().default_value("268435456"))
        .arg(Arg::option("offset").i64().allow_hyphen_values().default_value("0"))
        .arg(Arg::option("level").one_of({"error", "warning", "info"}).repeatable())
        .arg(Arg::option("tags").long_flag("tag").text().repeatable())
        .arg(Arg::flag("verbose").describe("Talk more"))
        .arg(Arg::option("left").text().requires_arg("right"))
        .arg(Arg::option("right").text().requires_arg("left"))
        .arg(Arg::option("sql").text().required_unless_present("sql_file").conflicts_with("sql_file"))
        .arg(Arg::option("sql_file").path().required_unless_present("sql").conflicts_with("sql"))
        .arg(Arg::option("secret").text().hidden().conflicts_with("name"))
        .implicit_group("Run");
    cli::Command list("list");
    list.about("List jobs").arg(Arg::option("state").path().default_value(".state").describe("State directory"));
    cli::Command root("tool");
    // The version is set on the root alone, so `-V` works there while `list --version` is an
    // unknown argument. help_on_empty() turns an empty command line into the root help with a kind
    // of its own.
    root.version("1.2.3")
        .about("A test tool")
        .after_help("Notes:\n  none")
        .subcommand(std::move(run))
        .subcommand(std::move(list))
        .subcommand_required()
        .help_on_empty();
    return root;
}

cli::ParseResult parse(std::vector<std::string> words) {
    // Word zero is the program name. `words` is a copy, so the caller's vector keeps its contents.
    words.insert(words.begin(), "/usr/bin/tool");
    return cli::parse(tool(), words);
}

// Parses `run <words> --sql q`, returning the run matches.
cli::ArgMatches run_ok(std::vector<std::string> words) {
    words.insert(words.begin(), "run");
    // One of `sql` and `sql_file` has to be present or the parse fails. Going last, this word
    // would turn into a plain value after a `--`, and it would clash with a given `--sql` or
    // `--sql-file`; tests with such words call parse() directly.
    words.push_back("--sql=q");
    auto r = parse(words);
    // A value-returning function cannot use the ASSERT macros, so the failure is recorded with the
    // rendered text and empty matches go back; the caller's own checks then run against those.
    if (auto* f = std::get_if<cli::Failure>(&r)) {
        ADD_FAILURE() << f->rendered;
        return {};
    }
    const auto& m = std::get<cli::ArgMatches>(r);
    EXPECT_EQ(m.subcommand_name(), "run");
    return *m.subcommand();
}

// Adds no `--sql`, unlike run_ok(). The refused-value cases depend on a bad word being reported
// before the check for missing required arguments, and a case about another relation passes
// `--sql` itself.
cli::Failure run_fails(std::vector<std::string> words) {
    words.insert(words.begin(), "run");
    auto r = parse(words);
    if (!std::holds_alternative<cli::Failure>(r)) {
        ADD_FAILURE() << "parsed";
        return {};
    }
    return std::get<cli::Failure>(r);
}

// The first line of a rendered failure, without "error: ".
std::string first_line(const std::string& rendered) {
    std::string line = rendered.substr(0, rendered.find('\n'));
    // rfind() with position 0 tests the start only, and 7 is the length of `error: `, so "error:
    // unexpected argument '-x' found" becomes "unexpected argument '-x' found". Text without the
    // prefix is returned as it is.
    return line.rfind("error: ", 0) == 0 ? line.substr(7) : line;
}

}  // namespace

TEST(Cli, DefaultsAreParsedAndOptionalsStayEmpty) {
    auto m = run_ok({"in.txt"});
    EXPECT_EQ(m.path("input"), std::filesystem::path("in.txt"));
    EXPECT_EQ(m.usize("threads"), 1u);
    EXPECT_EQ(m.u64("bytes"), 268435456u);
    EXPECT_EQ(m.i64("offset"), 0);
    EXPECT_EQ(m.flag("verbose"), false);
    EXPECT_FALSE(m.text("name").has_value());
    EXPECT_EQ(m.choices("level"), std::vector<std::string>{});
    // present() tells whether the words named the option; `threads` has the value 1 here, but from
    // its default.
    EXPECT_FALSE(m.present("threads"));
    // Reading with another kind than the definition's gives nothing.
    EXPECT_FALSE(m.text("threads").has_value());
    EXPECT_FALSE(m.path("no_such_id").has_value());
}

TEST(Cli, ValuesOfEachKind) {
    // The numbers sit on the limits: 18446744073709551615 is 2^64 - 1 and -9223372036854775808 is
    // -2^63. A leading plus is accepted, and `--name=` gives a present but empty text, where a
    // bare `--name` would be refused for lack of a value. The negative offset can stand as a
    // separate word because that option allows hyphen values.
    auto m = run_ok({"in", "--name=", "--threads", "+4", "--bytes=18446744073709551615", "--offset",
                     "-9223372036854775808", "--verbose"});
    EXPECT_EQ(m.text("name"), "");
    EXPECT_EQ(m.usize("threads"), 4u);
    EXPECT_EQ(m.u64("bytes"), UINT64_MAX);
    EXPECT_EQ(m.i64("offset"), INT64_MIN);
    EXPECT_EQ(m.flag("verbose"), true);
    EXPECT_TRUE(m.present("verbose"));
}

TEST(Cli, AliasCountsAsTheOptionItself) {
    auto r = parse({"run", "in", "--sql", "q", "--threads", "2", "--workers", "3"});
    EXPECT_EQ(first_line(std::get<cli::Failure>(r).rendered),
              "the argument '--threads <THREADS>' cannot be used multiple times");
    EXPECT_EQ(run_ok({"in", "--workers", "5"}).usize("threads"), 5u);
}

TEST(Cli, RefusedValues) {
    // The words go through run_fails() without `--sql`, so a row holds only if its fault is found
    // before the required arguments are checked. Some numbers step one past a limit, such as
    // 18446744073709551616, which is 2^64. `--threads=-1` is a bad value since the `=` binds it.
    // After `--name`, the known `--verbose` means that the value is missing, whereas the unknown
    // `-x` is itself reported.
    struct Case {
        std::vector<std::string> words;
        cli::ErrorKind kind;
        std::string message;
    } cases[] = {
        {{"in", "--threads=-1"},
         cli::ErrorKind::ValueValidation,
         "invalid value '-1' for '--threads <THREADS>': invalid digit found in string"},
        {{"in", "--threads="},
         cli::ErrorKind::ValueValidation,
         "invalid value '' for '--threads <THREADS>': cannot parse integer from empty string"},
        {{"in", "--threads", "1_000"},
         cli::ErrorKind::ValueValidation,
         "invalid value '1_000' for '--threads <THREADS>': invalid digit found in string"},
        {{"in", "--threads", "+"},
         cli::ErrorKind::ValueValidation,
         "invalid value '+' for '--threads <THREADS>': invalid digit found in string"},
        {{"in", "--bytes", "18446744073709551616"},
         cli::ErrorKind::ValueValidation,
         "invalid value '18446744073709551616' for '--bytes <BYTES>': number too large to fit in target type"},
        {{"in", "--offset", "9223372036854775808"},
         cli::ErrorKind::ValueValidation,
         "invalid value '9223372036854775808' for '--offset <OFFSET>': number too large to fit in target type"},
        {{"in", "--offset", "-9223372036854775809"},
         cli::ErrorKind::ValueValidation,
         "invalid value '-9223372036854775809' for '--offset <OFFSET>': number too small to fit in target type"},
        {{"in", "--offset", "--+1"},
         cli::ErrorKind::ValueValidation,
         "invalid value '--+1' for '--offset <OFFSET>': invalid digit found in string"},
        {{""}, cli::ErrorKind::InvalidValue, "a value is required for '<INPUT>' but none was supplied"},
        {{"in", "--name"},
         cli::ErrorKind::InvalidValue,
         "a value is required for '--name <NAME>' but none was supplied"},
        {{"in", "--name", "--verbose"},
         cli::ErrorKind::InvalidValue,
         "a value is required for '--name <NAME>' but none was supplied"},
        {{"in", "--name", "\xFF"}, cli::ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"},
        {{"in", "--verbose=yes"},
         cli::ErrorKind::TooManyValues,
         "unexpected value 'yes' for '--verbose' found; no more were expected"},
        {{"in", "--verbose", "--verbose"},
         cli::ErrorKind::ArgumentConflict,
         "the argument '--verbose' cannot be used multiple times"},
        {{"in", "--name", "a", "--name", "b"},
         cli::ErrorKind::ArgumentConflict,
         "the argument '--name <NAME>' cannot be used multiple times"},
        {{"in", "extra"}, cli::ErrorKind::UnknownArgument, "unexpected argument 'extra' found"},
        {{"in", "--name", "-x"}, cli::ErrorKind::UnknownArgument, "unexpected argument '-x' found"},
    };
    for (const auto& c : cases) {
        auto f = run_fails(c.words);
        EXPECT_EQ(f.kind, c.kind) << c.message;
        EXPECT_EQ(first_line(f.rendered), c.message);
    }
}

TEST(Cli, PathTakesAnyBytes) {
    auto m = run_ok({"in\xFF"});
    EXPECT_EQ(m.path("input")->native(), "in\xFF");
}

TEST(Cli, FixedListRendering) {
    EXPECT_EQ(run_fails({"in", "--level", "warn"}).rendered,
              "error: invalid value 'warn' for '--level <LEVEL>'\n"
              "  [possible values: error, warning, info]\n"
              "\n"
              "  tip: a similar value exists: 'warning'\n"
              "\n"
              "Usage: tool run [OPTIONS] <INPUT>\n"
              "\n"
              "For more information, try '--help'.\n");
    // The empty word is refused against the list; a word that is not UTF-8
    // gets the UTF-8 error unless the option asks for the invalid-value one.
    EXPECT_EQ(first_line(run_fails({"in", "--level="}).rendered), "invalid value '' for '--level <LEVEL>'");
    auto not_utf8 = run_fails({"in", "--level", "err\xFF"});
    EXPECT_EQ(not_utf8.kind, cli::ErrorKind::InvalidUtf8);
    EXPECT_EQ(first_line(not_utf8.rendered), "invalid UTF-8 was detected in one or more arguments");

    // The `level` of tool() lacks non_utf8_as_invalid_value(), so the other behaviour needs a
    // command of its own. cli::parse() is called directly here, and the list has to start with the
    // program name.
    cli::Command strict("strict");
    strict.arg(Arg::option("level").one_of({"error", "warning", "info"}).non_utf8_as_invalid_value());
    auto parsed = cli::parse(strict, {"strict", "--level", "err\xFF"});
    ASSERT_TRUE(std::holds_alternative<cli::Failure>(parsed));
    const auto& bad = std::get<cli::Failure>(parsed);
    EXPECT_EQ(bad.kind, cli::ErrorKind::InvalidValue);
    // The bad byte is shown as U+FFFD, which is EF BF BD in UTF-8, so the message itself stays
    // valid text.
    EXPECT_EQ(first_line(bad.rendered), "invalid value 'err\xEF\xBF\xBD' for '--level <LEVEL>'");
    EXPECT_NE(bad.rendered.find("[possible values: error, warning, info]"), std::string::npos);
    EXPECT_EQ(run_fails({"in", "--level", "ERROR"}).rendered.find("tip:"), std::string::npos);
}

TEST(Cli, RepeatableKeepsOrderAndDuplicates) {
    auto m = run_ok({"in", "--level", "warning", "--tag", "b", "--level=error", "--tag", "a", "--level", "warning"});
    EXPECT_EQ(m.choices("level"), (std::vector<std::string>{"warning", "error", "warning"}));
    EXPECT_EQ(m.texts("tags"), (std::vector<std::string>{"b", "a"}));
}

TEST(Cli, HyphenValuesOnlyWhereAllowed) {
    EXPECT_EQ(run_ok({"in", "--offset", "-5"}).i64("offset"), -5);
    // `--offset` accepts hyphen values, so it takes `--verbose` as its value, which then fails as
    // a number. For an option without that setting, the same word would count as the next option.
    EXPECT_EQ(run_fails({"in", "--offset", "--verbose"}).kind, cli::ErrorKind::ValueValidation);
    auto f = run_fails({"in", "--threads", "-1"});
    EXPECT_EQ(f.kind, cli::ErrorKind::UnknownArgument);
    EXPECT_EQ(f.rendered,
              "error: unexpected argument '-1' found\n\n"
              "  tip: to pass '-1' as a value, use '-- -1'\n\n"
              "Usage: tool run [OPTIONS] <INPUT>\n\n"
              "For more information, try '--help'.\n");
    // After the end-of-options marker every word is a value.
    auto trailing = std::get<cli::ArgMatches>(parse({"run", "--sql=q", "--name", "--", "-n", "--x"}));
    // The marker does not cancel the option that is still waiting: `--name` takes `-n`, the first
    // word after `--`, and `--x` is left for the positional. `--sql=q` has to come before the
    // marker, which is why run_ok() is not used.
    EXPECT_EQ(trailing.subcommand()->text("name"), "-n");
    EXPECT_EQ(trailing.subcommand()->path("input"), std::filesystem::path("--x"));
}

TEST(Cli, RelationsAreEnforced) {
    // Pairs that need each other.
    auto f = run_fails({"in", "--sql", "q", "--left", "l"});
    EXPECT_EQ(f.kind, cli::ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(f.rendered,
              "error: the following required arguments were not provided:\n"
              "  --right <RIGHT>\n\n"
              "Usage: tool run --left <LEFT> --right <RIGHT> --sql <SQL> <INPUT>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(run_ok({"in", "--right", "r", "--left", "l"}).text("left"), "l");
    // Either-or: neither, both (in both orders), one.
    EXPECT_EQ(run_fails({"in"}).rendered,
              "error: the following required arguments were not provided:\n"
              "  --sql <SQL>\n"
              "  --sql-file <SQL_FILE>\n\n"
              "Usage: tool run --sql <SQL> --sql-file <SQL_FILE> <INPUT>\n\n"
              "For more information, try '--help'.\n");
    // The message follows the command line and not the declaration: `--sql-file` was typed first,
    // so it is named first, although `sql` is declared before it.
    auto both = run_fails({"in", "--sql-file", "f", "--sql", "q"});
    EXPECT_EQ(both.kind, cli::ErrorKind::ArgumentConflict);
    EXPECT_EQ(first_line(both.rendered), "the argument '--sql-file <SQL_FILE>' cannot be used with '--sql <SQL>'");
    // run_ok() would add `--sql=q` and cause the very conflict this line must avoid.
    auto parsed = parse({"run", "in", "--sql-file", "f"});
    ASSERT_TRUE(std::holds_alternative<cli::ArgMatches>(parsed));
    // A conflict declared on one side only holds in either order, for hidden
    // arguments too.
    EXPECT_EQ(first_line(run_fails({"in", "--sql", "q", "--name", "n", "--secret", "s"}).rendered),
              "the argument '--name <NAME>' cannot be used with '--secret <SECRET>'");
    EXPECT_EQ(first_line(run_fails({"in", "--sql", "q", "--secret", "s", "--name", "n"}).rendered),
              "the argument '--secret <SECRET>' cannot be used with '--name <NAME>'");
    // Missing positional with a missing option: options first.
    EXPECT_EQ(first_line(run_fails({}).rendered), "the following required arguments were not provided:");
    EXPECT_NE(run_fails({}).rendered.find("  --sql-file <SQL_FILE>\n  <INPUT>\n"), std::string::npos);
}

TEST(Cli, UnknownOptionSuggestsAndShowsUsage) {
    auto f = std::get<cli::Failure>(parse({"list", "--stat", "x"}));
    EXPECT_EQ(f.kind, cli::ErrorKind::UnknownArgument);
    EXPECT_EQ(f.rendered,
              "error: unexpected argument '--stat' found\n\n"
              "  tip: a similar argument exists: '--state'\n\n"
              "Usage: tool list --state <STATE>\n\n"
              "For more information, try '--help'.\n");
    // Hidden options are never suggested; a value attached to an unknown
    // option is not part of its name.
    auto g = run_fails({"in", "--secre=1"});
    EXPECT_EQ(first_line(g.rendered), "unexpected argument '--secre' found");
    EXPECT_NE(g.rendered.find("tip: to pass '--secre' as a value, use '-- --secre'"), std::string::npos);
}

TEST(Cli, SubcommandSelection) {
    // Names are matched with case, so `Run` is not `run`; the likeness is enough for a tip, while
    // `zzz` below gets none and its whole tip paragraph drops out.
    auto f = std::get<cli::Failure>(parse({"Run"}));
    EXPECT_EQ(f.kind, cli::ErrorKind::InvalidSubcommand);
    EXPECT_EQ(f.rendered,
              "error: unrecognized subcommand 'Run'\n\n"
              "  tip: a similar subcommand exists: 'run'\n\n"
              "Usage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(std::get<cli::Failure>(parse({"zzz"})).rendered,
              "error: unrecognized subcommand 'zzz'\n\nUsage: tool <COMMAND>\n\nFor more information, try '--help'.\n");
    // After `--` the word `list` is a plain value, which the root does not take, so the error is
    // an unknown argument and not a bad subcommand.
    auto dashed = std::get<cli::Failure>(parse({"--", "list"}));
    EXPECT_EQ(dashed.kind, cli::ErrorKind::UnknownArgument);
    EXPECT_NE(dashed.rendered.find("  tip: subcommand 'list' exists; to use it, remove the '--' before it\n"),
              std::string::npos);
    EXPECT_EQ(std::get<cli::Failure>(parse({"--bogus"})).kind, cli::ErrorKind::UnknownArgument);
}

TEST(Cli, HelpVersionAndEmptyCommandLine) {
    // This text serves four command lines. The `help` command, `-h` and `-V` are rows the parser
    // adds, since tool() declares none of them.
    const std::string root_help =
        "A test tool\n"
        "\n"
        "Usage: tool <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  run   Run one job\n"
        "  list  List jobs\n"
        "  help  Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "  -h, --help     Print help\n"
        "  -V, --version  Print version\n"
        "\n"
        "Notes:\n"
        "  none\n";
    auto empty = std::get<cli::Failure>(parse({}));
    EXPECT_EQ(empty.kind, cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_EQ(empty.rendered, root_help);
    for (auto words : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        auto f = std::get<cli::Failure>(parse(words));
        EXPECT_EQ(f.kind, cli::ErrorKind::DisplayHelp);
        EXPECT_EQ(f.rendered, root_help);
    }
    auto version = std::get<cli::Failure>(parse({"-V"}));
    EXPECT_EQ(version.kind, cli::ErrorKind::DisplayVersion);
    EXPECT_EQ(version.rendered, "tool 1.2.3\n");
    EXPECT_EQ(std::get<cli::Failure>(parse({"list", "--version"})).kind, cli::ErrorKind::UnknownArgument);

    const std::string list_help =
        "List jobs\n"
        "\n"
        "Usage: tool list [OPTIONS]\n"
        "\n"
        "Options:\n"
        "      --state <STATE>  State directory [default: .state]\n"
        "  -h, --help           Print help\n";
    EXPECT_EQ(std::get<cli::Failure>(parse({"list", "--help"})).rendered, list_help);
    EXPECT_EQ(std::get<cli::Failure>(parse({"help", "list"})).rendered, list_help);
    EXPECT_EQ(cli::render_help(tool(), "tool", {"list"}), list_help);
    // Help ends the parse where it stands; an earlier fault wins.
    EXPECT_EQ(std::get<cli::Failure>(parse({"list", "--help", "--bogus"})).kind, cli::ErrorKind::DisplayHelp);
    EXPECT_EQ(std::get<cli::Failure>(parse({"list", "--bogus", "--help"})).kind, cli::ErrorKind::UnknownArgument);
    auto unknown = std::get<cli::Failure>(parse({"help", "nope"}));
    EXPECT_EQ(unknown.kind, cli::ErrorKind::InvalidSubcommand);
    EXPECT_EQ(
        unknown.rendered,
        "error: unrecognized subcommand 'nope'\n\nUsage: tool <COMMAND>\n\nFor more information, try '--help'.\n");
}

TEST(Cli, LongEntriesMoveHelpToItsOwnLine) {
    // Hidden options are left out; positionals and options align separately.
    EXPECT_EQ(cli::render_help(tool(), "tool", {"run"}),
              "Run one job\n"
              "\n"
              "Usage: tool run [OPTIONS] <INPUT>\n"
              "\n"
              "Arguments:\n"
              "  <INPUT>  Input file\n"
              "\n"
              "Options:\n"
              "      --name <NAME>          Job name\n"
              "      --threads <THREADS>    Worker count [default: 1] [aliases: workers]\n"
              "      --bytes <BYTES>        [default: 268435456]\n"
              "      --offset <OFFSET>      [default: 0]\n"
              "      --level <LEVEL>        [possible values: error, warning, info]\n"
              "      --tag <TAGS>\n"
              "      --verbose              Talk more\n"
              "      --left <LEFT>\n"
              "      --right <RIGHT>\n"
              "      --sql <SQL>\n"
              "      --sql-file <SQL_FILE>\n"
              "  -h, --help                 Print help\n");
    // A single long entry changes the layout of all rows: its heading is 55 characters plus an
    // indent of six, and its help is 60 more. `--short` and `--help` have short texts, yet these
    // move below as well.
    cli::Command wide("wide");
    wide.arg(Arg::option("a_rather_long_option_name").describe(std::string(60, 'x')))
        .arg(Arg::flag("short").describe("Brief"));
    EXPECT_EQ(cli::render_help(wide, "wide"),
              "Usage: wide [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --a-rather-long-option-name <A_RATHER_LONG_OPTION_NAME>\n"
              "          " +
                  std::string(60, 'x') +
                  "\n"
                  "      --short\n"
                  "          Brief\n"
                  "  -h, --help\n"
                  "          Print help\n");
}

TEST(Cli, ConversionFailureLayout) {
    EXPECT_EQ(cli::render_failure(tool(), "tool", "the following required argument was not provided: input"),
              "error: the following required argument was not provided: input\n\n"
              "Usage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(cli::program_name(tool(), {"/a/b/prog"}), "prog");
    EXPECT_EQ(cli::program_name(tool(), {}), "tool");
}

TEST(Cli, GroupsAreBookkeepingOnly) {
    cli::Command root = tool();
    const cli::Command* run = root.find_subcommand("run");
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->groups().size(), 1u);
    EXPECT_EQ(run->groups()[0].id, "Run");
    // The group made by implicit_group() has as many members as there are declared arguments, but
    // as it is not required and admits several members at once, it restricts nothing.
    EXPECT_EQ(run->groups()[0].members.size(), run->args().size());
    EXPECT_TRUE(run->groups()[0].multiple);
    EXPECT_FALSE(run->groups()[0].required);
}

TEST(Cli, JaroSimilarity) {
    // Jaro is the mean of m/|a|, m/|b| and (m - t)/m, for m matches and t transpositions. Here m =
    // 6 and t = 1: (1 + 1 + 5/6) / 3 = 0.944444.
    EXPECT_NEAR(cli::jaro("MARTHA", "MARHTA"), 0.944444, 1e-6);
    // D, I, O and N match, and the X is too far off to count: (4/5 + 4/8 + 1) / 3 = 0.766667.
    EXPECT_NEAR(cli::jaro("DIXON", "DICKSONX"), 0.766667, 1e-6);
    // The formula would divide by zero for empty or unmatched input, so these results are special
    // cases.
    EXPECT_DOUBLE_EQ(cli::jaro("", ""), 1.0);
    EXPECT_DOUBLE_EQ(cli::jaro("abc", ""), 0.0);
    EXPECT_DOUBLE_EQ(cli::jaro("abc", "xyz"), 0.0);
    // Code points, not bytes.
    EXPECT_DOUBLE_EQ(cli::jaro("\xC3\xA9", "\xC3\xA9"), 1.0);
}
