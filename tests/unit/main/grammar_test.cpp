/*
 * Checks how a list of command-line words becomes a typed command, a failure with a kind and a
 * rendered message, or help output. Small helpers put a program path in front of the words, call
 * parse_arguments and reduce the outcome to what a test compares: the typed struct, the failure
 * kind, the first message line or the help text. The tests go from minimal accepted lines through
 * defaults, unchanged values and argument relations to wording, hidden options and the conversion
 * step. Subcommand names, definitions and the alternatives of Command are matched by position, so
 * their orders have to agree.
 */
#include <gtest/gtest.h>

#include "main/command_line.hpp"
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main {

namespace {

// The program path goes in as element zero, so the lists in the tests hold just what a user types
// after the program name.
std::vector<std::string> words(std::initializer_list<std::string> list) {
    std::vector<std::string> args{"/opt/bin/vostrel-core"};
    args.insert(args.end(), list);
    return args;
}

ParseOutcome parse(std::initializer_list<std::string> list) { return parse_arguments(words(list)); }

// Each mismatch is recorded with ADD_FAILURE, which does not stop the test, and a
// default-constructed V is returned. The caller's field checks then still run, on default values,
// so one bad line can produce several follow-on failures; the first one carries the cause. V has
// to be default constructible and an alternative of Command.
template <class V>
V parsed(std::initializer_list<std::string> list) {
    ParseOutcome outcome = parse(list);
    if (auto* f = std::get_if<ParseFailure>(&outcome)) {
        ADD_FAILURE() << f->rendered;
        return V{};
    }
    // ParseFailure has been ruled out above, so whatever is not a Command here is reported as help
    // output.
    if (!std::holds_alternative<Command>(outcome)) {
        ADD_FAILURE() << "help instead of a command";
        return V{};
    }
    const Command& c = std::get<Command>(outcome);
    // The line was accepted but as another command: asking for Check with the words of `status`
    // ends here, and the message carries the name of what was parsed.
    if (!std::holds_alternative<V>(c)) {
        ADD_FAILURE() << "parsed as " << command_name(c);
        return V{};
    }
    return std::get<V>(c);
}

// The failure kind, or "ok" when the line parses into a command.
std::string outcome_kind(std::initializer_list<std::string> list) {
    ParseOutcome outcome = parse(list);
    if (auto* f = std::get_if<ParseFailure>(&outcome)) return f->kind;
    // Help is not a failure. `help describe` and `--version` both end here, whereas an empty line
    // yields a ParseFailure whose kind is DisplayHelpOnMissingArgumentOrSubcommand.
    if (std::holds_alternative<HelpOutput>(outcome)) return "help";
    return "ok";
}

// Cuts the rendered message before its first newline, so tests can compare the error sentence
// without the text below it. Without a newline, find gives npos and substr keeps the whole text.
// Both a command and help output come back as "parsed".
std::string first_line(std::initializer_list<std::string> list) {
    ParseOutcome outcome = parse(list);
    auto* f = std::get_if<ParseFailure>(&outcome);
    if (!f) return "parsed";
    return f->rendered.substr(0, f->rendered.find('\n'));
}

// Runs the subcommand with --help and returns the text, or an empty string when the outcome holds
// no help.
std::string help_of(const std::string& name) {
    ParseOutcome outcome = parse({name, "--help"});
    auto* h = std::get_if<HelpOutput>(&outcome);
    return h ? h->text : std::string();
}

}  // namespace

// Feeds each subcommand a short accepted line and checks that its position is the same in
// kCommandNames, in the definition's subcommands and in the alternatives of Command.
TEST(Grammar, SmallestCommandLinesLandAtTheirPositions) {
    // Row order matters: row i is compared with index i of the three other sequences. A new
    // subcommand needs its row at the matching place, not simply at the end.
    const std::vector<std::vector<std::string>> lines = {
        {"agent-skill", "--output", "SKILL.md"},
        {"repository-install"},
        {"repository-check"},
        {"artifact-schema"},
        {"capabilities"},
        {"describe"},
        {"tutorial", "out"},
        {"run", "task"},
        {"init", "data"},
        {"export", "--output", "o", "--split", "a=1"},
        {"export-info", "m.json"},
        {"consume-plan", "m", "--split", "s", "--consumer", "c", "--run-id", "r", "--output", "o", "--plan", "p"},
        {"consume-info", "p", "--verify", "--accept-plan", "x"},
        {"view-check", "--recipe", "r"},
        {"check"},
        {"changeset-begin", "--intent", "i", "--task-id", "t"},
        {"changeset-stage", "--change", "c"},
        {"review-plan"},
        {"log"},
        {"materialize", "rev", "--output", "o"},
        {"locate", "r", "f", "--change", "c", "--changeset", "s"},
        {"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--remove", "--output", "o"},
        {"patch-preview", "q", "r", "--change", "c", "--changeset", "s"},
        {"patch-apply", "q", "r", "--change", "c", "--changeset", "s", "--accept-patch", "p"},
        {"patch-undo", "u"},
        {"hf-import-apply", "p", "--accept-plan", "x"},
        {"hf-import-plan", "o/n", "--output", "o", "--plan", "p"},
        {"prepare-apply", "p", "--accept-plan", "x"},
        {"prepare-plan", "s", "--recipe", "r", "--output", "o", "--plan", "p"},
        {"transform-plan", "--input", "a=b", "--sql", "q", "--id-field", "id", "--output", "o", "--plan", "p"},
        {"transform-apply", "p", "--accept-plan", "x"},
        {"transform-info", "a"},
        {"seal"},
        {"status"},
        {"inventory", "r", "--output", "o"},
        {"inspect", "s"},
        {"record-diff", "a", "b"},
        {"review", "a", "b", "--output", "o"},
        {"snapshot", "r", "--output", "o"},
        {"snapshot-info", "m"},
        {"snapshot-diff", "a", "b"},
        {"findings", "r"},
        {"finding", "r", "f"},
        {"explain", "r"},
    };
    // These two size checks are ASSERTs because the loop uses one index for all the containers;
    // going on with unequal sizes would read past the end of the shorter one.
    ASSERT_EQ(lines.size(), kCommandNames.size());
    cli::Command root = command_definition();
    ASSERT_EQ(root.subcommands().size(), kCommandNames.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(root.subcommands()[i].name(), kCommandNames[i]);
        // The row is a vector, which words() cannot take because it expects an initializer_list,
        // so the program name is put in front by hand.
        std::vector<std::string> args{"vostrel-core"};
        args.insert(args.end(), lines[i].begin(), lines[i].end());
        ParseOutcome outcome = parse_arguments(args);
        // The streamed operands are evaluated only if the assertion fails, so
        // std::get<ParseFailure> is not reached for an accepted line.
        ASSERT_TRUE(std::holds_alternative<Command>(outcome))
            << lines[i][0] << ": " << std::get<ParseFailure>(outcome).rendered;
        // index() is the place of the alternative inside the variant: `agent-skill` is row 0 and
        // must yield alternative 0, `explain` is row 43 and must yield alternative 43.
        EXPECT_EQ(std::get<Command>(outcome).index(), i) << lines[i][0];
        // Every subcommand with arguments carries its bookkeeping group.
        const cli::Command& sub = root.subcommands()[i];
        if (sub.args().empty()) {
            EXPECT_TRUE(sub.groups().empty());
        } else {
            // Stops the test before groups()[0] is read from an empty list.
            ASSERT_EQ(sub.groups().size(), 1u) << sub.name();
            // Compares counts only: an argument added to a subcommand without joining its group
            // makes the two sizes differ.
            EXPECT_EQ(sub.groups()[0].members.size(), sub.args().size());
        }
    }
    ASSERT_EQ(root.groups().size(), 1u);
    EXPECT_EQ(root.groups()[0].id, "Cli");
    EXPECT_EQ(root.subcommands()[0].groups()[0].id, "AgentSkill");
    // 36 is the zero-based row of `record-diff` in the table above. Inserting a subcommand before
    // it shifts this index.
    EXPECT_EQ(root.subcommands()[36].groups()[0].id, "RecordDiff");
}

// Parses lines with few or no options and checks what the remaining fields hold, along with how
// repeated options accumulate.
TEST(Grammar, DefaultsFillTheFields) {
    auto check = parsed<Check>({"check"});
    EXPECT_EQ(check.state, ".vostrel");
    EXPECT_EQ(check.threads, 1u);
    EXPECT_EQ(check.phash_threshold, 6u);
    // The selectors have no default. EXPECT_FALSE tests that no value is present, which differs
    // from a value that is an empty string.
    EXPECT_FALSE(check.change);
    EXPECT_FALSE(check.changeset);

    // Repeated --split options are collected in the order typed. The name `a` occurs twice and
    // both entries stay, so the parser neither merges nor rejects duplicate names.
    auto exp = parsed<Export>({"export", "--output", "o", "--split", "a=1", "--split", "b=2", "--split", "a=3"});
    EXPECT_EQ(exp.state, ".vostrel");
    EXPECT_EQ(exp.seed, "vostrel-v1");
    EXPECT_EQ(exp.max_shard_records, 10000u);
    // 268435456 is 256 * 1024 * 1024, that is 256 MiB.
    EXPECT_EQ(exp.max_shard_bytes, 268435456u);
    EXPECT_FALSE(exp.view);
    EXPECT_FALSE(exp.revision);
    EXPECT_FALSE(exp.allow_detached);
    EXPECT_EQ(exp.splits, (std::vector<std::string>{"a=1", "b=2", "a=3"}));

    // The same path given twice stays twice in the list; nothing is deduplicated at this stage.
    auto install = parsed<RepositoryInstall>({"repository-install", "--state", "a", "--state", "a"});
    EXPECT_EQ(install.root, ".");
    EXPECT_EQ(install.states, (std::vector<std::filesystem::path>{"a", "a"}));
    EXPECT_FALSE(install.no_hook);

    // The qualifier is needed: a test body is a member of a class derived from testing::Test,
    // which has a member function Run, and the unqualified name would find that instead of the
    // command struct. The task is one word containing spaces, so it arrives whole, while `run two
    // words` is refused as UnknownArgument in the relations table.
    auto run = parsed<main::Run>({"run", "from data/rows.csv source-id-field id export id-field id"});
    EXPECT_EQ(run.task, "from data/rows.csv source-id-field id export id-field id");
    EXPECT_EQ(run.output, "bundle");
    EXPECT_FALSE(run.strict || run.yes || run.consume);
    // Each operand converts to bool as "has a value", so the expression is false only if all six
    // optional fields are absent.
    EXPECT_FALSE(run.resume || run.accept_plan || run.consumer || run.run_id || run.run_dir || run.provider_identity);

    auto seal = parsed<Seal>({"seal"});
    EXPECT_EQ(seal.message, "Accept dataset revision");
    EXPECT_FALSE(seal.detached);
    EXPECT_EQ(parsed<Status>({"status"}).format, "json");
    EXPECT_EQ(parsed<Status>({"status", "--format", "text"}).format, "text");
    EXPECT_EQ(parsed<ChangesetBegin>({"changeset-begin", "--intent", "i", "--task-id", "t"}).actor_kind, "agent");

    auto inspect = parsed<Inspect>({"inspect", "s.jsonl"});
    EXPECT_EQ(inspect.id_field, "id");
    EXPECT_EQ(inspect.delimiter, ",");
    // --include and --ignore are interleaved on purpose: each list takes its own values in typed
    // order, and the repeated "*.csv" is kept.
    auto hf = parsed<HfImportPlan>({"hf-import-plan", "o/n", "--output", "o", "--plan", "p", "--include", "*.csv",
                                    "--ignore", "x", "--include", "*.csv"});
    EXPECT_EQ(hf.revision, "main");
    EXPECT_EQ(hf.includes, (std::vector<std::string>{"*.csv", "*.csv"}));
    EXPECT_EQ(hf.ignores, (std::vector<std::string>{"x"}));

    // "@active" and "@latest" arrive as typed; parsing does not resolve them to identifiers.
    auto locate = parsed<Locate>({"locate", "r", "f", "--change", "@active", "--changeset", "@latest"});
    EXPECT_EQ(locate.offset, 0);
    EXPECT_EQ(locate.limit, 50);
    EXPECT_EQ(locate.change, "@active");
    // The default limit depends on the command: 10 for `explain`, but 50 for `locate` and
    // `findings`.
    EXPECT_EQ(parsed<Explain>({"explain", "r"}).limit, 10);
    auto findings = parsed<Findings>({"findings", "r"});
    EXPECT_TRUE(findings.severity.empty());
    EXPECT_TRUE(findings.code.empty());
    EXPECT_EQ(findings.limit, 50);
    // The value of --workers lands in the field named threads. The "path:" and "inventory:"
    // prefixes stay part of the positional values.
    auto review = parsed<Review>({"review", "path:a", "inventory:b", "--output", "o", "--workers", "4"});
    EXPECT_EQ(review.before, "path:a");
    EXPECT_EQ(review.after, "inventory:b");
    EXPECT_EQ(review.threads, 4u);
    EXPECT_EQ(review.phash_threshold, 6u);
}

// Shows that parsing converts types but leaves content alone: shapes, ranges and names that look
// odd still reach the fields.
TEST(Grammar, ValuesReachTheFieldsUnchanged) {
    auto findings =
        parsed<Findings>({"findings", "--severity", "warning", "r", "--severity", "error", "--severity", "warning",
                          "--code", "A,B", "--code", "INVALID_LAYOUT", "--offset", "-1", "--limit=-5"});
    using core::Severity;
    EXPECT_EQ(findings.report, "r");
    EXPECT_EQ(findings.severity, (std::vector<Severity>{Severity::Warning, Severity::Error, Severity::Warning}));
    EXPECT_EQ(findings.code, (std::vector<std::string>{"A,B", "INVALID_LAYOUT"}));
    EXPECT_EQ(findings.offset, -1);
    EXPECT_EQ(findings.limit, -5);

    // The equals sign is needed here: with "-1" as a separate word the same command fails as
    // UnknownArgument in the relations table, unlike --offset, which accepts it.
    auto draft = parsed<PatchDraft>(
        {"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--after-json=-1", "--output", "o"});
    EXPECT_EQ(draft.after_json, "-1");
    EXPECT_FALSE(draft.remove);
    // An --input without "=" is accepted, so its form is not checked during parsing. --params
    // likewise stays as text.
    auto plan = parsed<TransformPlan>({"transform-plan", "--input", "noequals", "--sql-file", "q.sql", "--id-field",
                                       "id", "--output", "o", "--plan", "p", "--params", "[1]"});
    EXPECT_EQ(plan.inputs, (std::vector<std::string>{"noequals"}));
    EXPECT_FALSE(plan.sql);
    EXPECT_EQ(plan.sql_file, std::filesystem::path("q.sql"));
    EXPECT_EQ(plan.params, "[1]");
    // 18446744073709551615 is 2^64 - 1, the largest value the field can hold; one more is rejected
    // as ValueValidation in the relations table. Zero records is accepted by the parser.
    auto exp = parsed<Export>({"export", "--output", "o", "--split", "a=1", "--max-shard-bytes", "18446744073709551615",
                               "--max-shard-records", "0"});
    EXPECT_EQ(exp.max_shard_bytes, UINT64_MAX);
    EXPECT_EQ(exp.max_shard_records, 0u);
    // An empty task counts as given. That differs from the resume line below, where no task is
    // typed and the field holds no value.
    EXPECT_EQ(parsed<main::Run>({"run", ""}).task, "");
    EXPECT_EQ(parsed<main::Run>({"run", "t", "--provider-identity", "p"}).provider_identity, "p");
    auto resume =
        parsed<main::Run>({"run", "--resume", "att_1", "--accept-plan", "plan_1", "--strict", "--output", "b"});
    EXPECT_FALSE(resume.task);
    EXPECT_EQ(resume.resume, "att_1");
    EXPECT_EQ(resume.accept_plan, "plan_1");
    EXPECT_EQ(parsed<Describe>({"describe", "describe"}).command, "describe");
    // Names are not looked up while parsing, so an unknown artifact still gives a command.
    EXPECT_EQ(parsed<ArtifactSchema>({"artifact-schema", "no-such-artifact"}).artifact, "no-such-artifact");
    // A leading plus sign is accepted for an unsigned number.
    EXPECT_EQ(parsed<Init>({"init", "d", "--threads", "+4"}).threads, 4u);
    // The byte 0xFF cannot occur in valid UTF-8. A path keeps it unchanged, while the text option
    // --code refuses the same byte as InvalidUtf8.
    EXPECT_EQ(parsed<Tutorial>({"tutorial", "out\xFF"}).output.native(), "out\xFF");
}

// Table of lines and expected outcomes for arguments that require or exclude each other. For
// `seal`, --change alone misses its partner, and with --changeset it is accepted; adding
// --detached to a complete --commit-revision and --expected-head pair is a conflict. Several
// conflicts appear with the options in both orders, because the result must not depend on which is
// typed first.
TEST(Grammar, Relations) {
    // The array behind each initializer_list lives as long as `cases`, since it is created by the
    // braces that initialise the aggregate. A Case copied out of this function would refer to an
    // array that is gone. `kind` holds a ParseFailure kind, "ok" or "help".
    struct Case {
        std::initializer_list<std::string> line;
        const char* kind;
    } cases[] = {
        // seal
        {{"seal", "--change", "c"}, "MissingRequiredArgument"},
        {{"seal", "--changeset", "s"}, "MissingRequiredArgument"},
        {{"seal", "--change", "c", "--changeset", "s"}, "ok"},
        {{"seal", "--source-receipt", "r"}, "MissingRequiredArgument"},
        {{"seal", "--source-receipt", "r", "--detached"}, "ok"},
        {{"seal", "--commit-revision", "r"}, "MissingRequiredArgument"},
        {{"seal", "--expected-head", "h"}, "MissingRequiredArgument"},
        {{"seal", "--commit-revision", "r", "--expected-head", "h"}, "ok"},
        {{"seal", "--commit-revision", "r", "--expected-head", "h", "--detached"}, "ArgumentConflict"},
        // status, check and review-plan pair their selectors
        {{"status", "--changeset", "s"}, "MissingRequiredArgument"},
        {{"check", "--change", "@active"}, "MissingRequiredArgument"},
        {{"check", "--changeset", "@latest", "--change", "@active"}, "ok"},
        {{"review-plan", "--changeset", "s"}, "MissingRequiredArgument"},
        // export
        {{"export", "--output", "o"}, "MissingRequiredArgument"},
        {{"export", "--output", "o", "--split", "a=1", "--allow-detached"}, "MissingRequiredArgument"},
        {{"export", "--output", "o", "--split", "a=1", "--allow-detached", "--revision", "r"}, "ok"},
        {{"export", "--output", "o", "--split", "a=1", "--allow-detached", "--revision", "r", "--view", "v"},
         "ArgumentConflict"},
        {{"export", "--view", "v", "--output", "o", "--split", "a=1", "--revision", "r", "--allow-detached"},
         "ArgumentConflict"},
        {{"export", "--output", "o", "--split", "a=1", "--revision", "r", "--view", "v"}, "ok"},
        {{"export", "--output", "o", "--split", "a=1", "--max-shard-bytes", "18446744073709551616"}, "ValueValidation"},
        // export-info requires --verify
        {{"export-info", "m", "--consumer-plan"}, "MissingRequiredArgument"},
        {{"export-info", "m", "--verify", "--split", "s"}, "MissingRequiredArgument"},
        {{"export-info", "m", "--verify", "--consumer-plan", "--split", "s"}, "ok"},
        {{"export-info", "m", "--require-assurance", "x"}, "MissingRequiredArgument"},
        {{"export-info", "m", "--verify", "--require-assurance", "anything"}, "ok"},
        {{"export-info", "m", "--expect-bundle", "b"}, "MissingRequiredArgument"},
        // consume-plan hidden pair, consume-info
        {{"consume-plan", "m", "--split", "s", "--consumer", "x", "--run-id", "r", "--output", "o", "--plan", "p",
          "--published-run-dir", "d"},
         "MissingRequiredArgument"},
        {{"consume-plan", "m", "--split", "s", "--consumer", "x", "--run-id", "r", "--output", "o", "--plan", "p",
          "--published-manifest", "m2"},
         "ok"},
        {{"consume-info", "p", "--accept-plan", "x"}, "MissingRequiredArgument"},
        {{"consume-info", "p", "--verify"}, "MissingRequiredArgument"},
        // run
        {{"run"}, "MissingRequiredArgument"},
        {{"run", "t", "--resume", "a", "--accept-plan", "b"}, "ArgumentConflict"},
        {{"run", "--resume", "a"}, "MissingRequiredArgument"},
        {{"run", "t", "--accept-plan", "b"}, "MissingRequiredArgument"},
        {{"run", "two", "words"}, "UnknownArgument"},
        {{"run", "t", "--consumer", "c"}, "MissingRequiredArgument"},
        {{"run", "t", "--consume"}, "ok"},
        {{"run", "t", "--consume", "--consumer", "jax", "--run-id", "r", "--run-dir", "d"}, "ok"},
        {{"run", "--resume", "a", "--accept-plan", "b", "--provider-identity", "p"}, "ArgumentConflict"},
        {{"run", "--provider-identity", "p", "--resume", "a", "--accept-plan", "b"}, "ArgumentConflict"},
        {{"run", "t", "--yes=1"}, "TooManyValues"},
        {{"run", "t", "--output="}, "InvalidValue"},
        // patch-draft either-or
        {{"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o"}, "MissingRequiredArgument"},
        {{"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o", "--remove", "--after-json",
          "1"},
         "ArgumentConflict"},
        {{"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o", "--after-json", "-1"},
         "UnknownArgument"},
        {{"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o", "--remove", "--remove"},
         "ArgumentConflict"},
        {{"patch-preview", "q", "r", "--change", "c", "--changeset", "s", "--accept-patch", "p"}, "UnknownArgument"},
        // transform-plan pairs
        {{"transform-plan", "--input", "a=b", "--id-field", "id", "--output", "o", "--plan", "p"},
         "MissingRequiredArgument"},
        {{"transform-plan", "--input", "a=b", "--sql", "q", "--sql-file", "f", "--id-field", "id", "--output", "o",
          "--plan", "p"},
         "ArgumentConflict"},
        {{"transform-plan", "--input", "a=b", "--sql", "q", "--params", "[]", "--params-file", "f", "--id-field", "id",
          "--output", "o", "--plan", "p"},
         "ArgumentConflict"},
        {{"transform-plan", "--sql", "q", "--id-field", "id", "--output", "o", "--plan", "p"},
         "MissingRequiredArgument"},
        {{"prepare-plan", "s", "--recipe", "r", "--output", "o", "--plan", "p", "--delimiter", ","}, "UnknownArgument"},
        // kinds
        {{"status", "--format", "TEXT"}, "InvalidValue"},
        {{"findings", "r", "--severity", "Error"}, "InvalidValue"},
        {{"findings", "r", "--severity", "error,warning"}, "InvalidValue"},
        {{"findings", "r", "--severity", "error", "warning"}, "UnknownArgument"},
        {{"findings", "r", "--severity", "err\xFF"}, "InvalidValue"},
        {{"findings", "r", "--code", "\xFF"}, "InvalidUtf8"},
        {{"review", "", "b", "--output", "o"}, "ok"},
        {{"review", "a", "b", "--output="}, "InvalidValue"},
        {{"check", "--threads", "1.5"}, "ValueValidation"},
        {{"snapshot-diff", "a", "b", "--offset", "--limit", "5"}, "ValueValidation"},
        {{"record-diff", "a"}, "MissingRequiredArgument"},
        {{"record-diff", "a", "b", "c"}, "UnknownArgument"},
        {{"record-diff", "a", "b", "--delimiter", ","}, "UnknownArgument"},
        {{"capabilities", "x"}, "UnknownArgument"},
        {{"tutorial", "--output", "x"}, "UnknownArgument"},
        {{"check", "--version"}, "UnknownArgument"},
        {{"Describe"}, "InvalidSubcommand"},
        {{"desc"}, "InvalidSubcommand"},
        {{"help", "nope"}, "InvalidSubcommand"},
        {{}, "DisplayHelpOnMissingArgumentOrSubcommand"},
        {{"help", "describe"}, "help"},
        {{"--version"}, "help"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the joined words identify the row
    // in the output. The comparison is by content because outcome_kind returns a std::string.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.line) line += w + " ";
        EXPECT_EQ(outcome_kind(c.line), c.kind) << line;
    }
}

// Pins the wording and which argument is named first. In the three conflict lines the argument
// typed first also comes first in the sentence. Positionals are shown in brackets, and options
// with their value name, which can differ from the option's own name, as in '--resume
// <ATTEMPT_ID>'.
TEST(Grammar, RelationMessages) {
    EXPECT_EQ(
        first_line({"export", "--output", "o", "--split", "a=1", "--view", "v", "--allow-detached", "--revision", "r"}),
        "error: the argument '--view <VIEW>' cannot be used with '--allow-detached'");
    EXPECT_EQ(first_line({"patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o", "--remove",
                          "--after-json", "1"}),
              "error: the argument '--remove' cannot be used with '--after-json <AFTER_JSON>'");
    EXPECT_EQ(first_line({"run", "t", "--resume", "a", "--accept-plan", "b"}),
              "error: the argument '[TASK]' cannot be used with '--resume <ATTEMPT_ID>'");
    EXPECT_EQ(first_line({"findings", "r", "--severity", "fatal"}),
              "error: invalid value 'fatal' for '--severity <SEVERITY>'");
}

// Hidden options are still parsed, as the relations table shows, but must not be mentioned in the
// help.
TEST(Grammar, HiddenOptionsStayOutOfHelp) {
    std::string seal = help_of("seal");
    for (const char* hidden : {"--detached", "--source-receipt", "--commit-revision", "--expected-head"})
        EXPECT_EQ(seal.find(hidden), std::string::npos) << hidden;
    // From here on the search uses fragments without dashes, so "published" covers both
    // --published-run-dir and --published-manifest. Help descriptions containing these words would
    // fail as well.
    EXPECT_EQ(help_of("export").find("allow-detached"), std::string::npos);
    EXPECT_EQ(help_of("consume-plan").find("published"), std::string::npos);
    EXPECT_EQ(help_of("run").find("provider"), std::string::npos);
    std::string schema = help_of("artifact-schema");
    // The string ties the heading to its first entry and to the blank line before it; the check
    // below requires the last entry to end the whole text.
    EXPECT_NE(schema.find("\n\nAvailable artifacts:\n  jsonl-field-patch\n"), std::string::npos);
    EXPECT_TRUE(schema.ends_with("  transform-receipt\n"));
}

TEST(Grammar, NumericDefaultTextsAreKeptForTheProcess) {
    // Compares addresses rather than content: building another definition must leave the same
    // object in place.
    const grammar::NumericDefaults* first = &grammar::numeric_defaults();
    cli::Command again = command_definition();
    EXPECT_EQ(&grammar::numeric_defaults(), first);
    // These are the texts of numbers the defaults test reads back as 1, 268435456 and 10, so both
    // tests change together.
    EXPECT_EQ(first->threads, "1");
    EXPECT_EQ(first->max_shard_bytes, "268435456");
    EXPECT_EQ(first->explain_limit, "10");
    EXPECT_EQ(again.find_subcommand("check")->find_arg("threads")->default_text, "1");
}

TEST(Grammar, ConversionGuardsAgainstADisagreeingDefinition) {
    // The matches of `capabilities` hold none of the fields of `Check`.
    cli::Command root = command_definition();
    // Calls cli::parse directly because parse_arguments would already convert the matches into a
    // Command. parsed_root stays a named variable so that the matches outlive the pointer and the
    // reader using them.
    auto parsed_root = cli::parse(root, {"vostrel-core", "capabilities"});
    const cli::ArgMatches* sub = std::get<cli::ArgMatches>(parsed_root).subcommand();
    ASSERT_NE(sub, nullptr);
    grammar::FieldReader reader(*sub);
    (void)grammar::check().convert(reader);
    EXPECT_EQ(reader.missing(), "state");
    // With only the program name in the arguments, the usage line is that of the root command.
    EXPECT_EQ(conversion_failure({"vostrel-core"}, "MissingRequiredArgument",
                                 "the following required argument was not provided: state")
                  .rendered,
              "error: the following required argument was not provided: state\n\n"
              "Usage: vostrel-core <COMMAND>\n\n"
              "For more information, try '--help'.\n");
}

TEST(Grammar, UsageNamesTheProgramFile) {
    // The unknown option only serves to get a failure that prints usage. The directories are
    // dropped from the program path, so "/x/y/vc" appears as "vc".
    ParseOutcome outcome = parse_arguments({"/x/y/vc", "check", "--bogus"});
    // Must hold before std::get below, which throws if the outcome is something else.
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome));
    EXPECT_NE(std::get<ParseFailure>(outcome).rendered.find("\nUsage: vc check [OPTIONS]\n"), std::string::npos);
}

}  // namespace vostrel_core::main
