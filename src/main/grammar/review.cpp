// Review and findings commands.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// Command-line names of the severities, in the type's order.
struct SeverityName {
    // Compared byte for byte by severities(), so the spelling is case-sensitive.
    const char* word;
    core::Severity value;
};
// Both directions share this table: severity_words() offers the words as the allowed choices and
// severities() turns them back into values, so a row added here reaches the two together.
constexpr SeverityName kSeverities[] = {
    {"error", core::Severity::Error},
    {"warning", core::Severity::Warning},
    {"info", core::Severity::Info},
};

// Copies the words in table order, which is the order in which the parser receives the choices.
std::vector<std::string> severity_words() {
    std::vector<std::string> words;
    for (const auto& s : kSeverities) words.emplace_back(s.word);
    return words;
}

// The names registered here are the keys convert_review() reads back, so a rename has to be made
// in both. The two references are declared as text rather than paths because they may carry a
// path: or inventory: prefix.
cli::Command define_review() {
    cli::Command c("review");
    c.about("Compare two dataset references and write a native semantic review report")
        .arg(Arg::positional("before").text().required().describe(
            "Baseline path:<directory>, inventory:<file>, or bare directory path"))
        .arg(Arg::positional("after").text().required().describe(
            "Candidate path:<directory>, inventory:<file>, or bare directory path"))
        .arg(Arg::option("output").path().required().describe("Destination for the schema-1 review report"))
        .arg(threads_option("Number of media inventory threads for path references"))
        .arg(Arg::option("phash_threshold")
                 .usize()
                 .default_value(numeric_defaults().phash_threshold)
                 .describe("Maximum perceptual-hash Hamming distance"))
        .implicit_group("Review");
    return c;
}

// Values are passed to Review by position. before and after are read the same way, as are threads
// and phash_threshold, so swapping either pair would still compile.
Command convert_review(FieldReader& r) {
    return Review{r.text("before"), r.text("after"), r.path("output"), r.usize("threads"), r.usize("phash_threshold")};
}

// Limiting --severity to the table's words is what lets severities() pass over an unmatched word
// without reporting it.
cli::Command define_findings() {
    cli::Command c("findings");
    c.about("List findings from a saved review report")
        .arg(Arg::positional("report").path().required().describe("Review report JSON file"))
        .arg(Arg::option("severity")
                 .one_of(severity_words())
                 .non_utf8_as_invalid_value()
                 .repeatable()
                 .describe("Include only these severities; may be repeated"))
        .arg(Arg::option("code").text().repeatable().describe("Include only these finding codes; may be repeated"))
        .arg(offset_option("Zero-based finding offset"))
        .arg(limit_option(numeric_defaults().limit, "Maximum findings to return"))
        .implicit_group("Findings");
    return c;
}

// Keeps the order and the repeats of its input: info, error, info gives Info, Error, Info. An
// empty list gives an empty result.
std::vector<core::Severity> severities(const std::vector<std::string>& words) {
    std::vector<core::Severity> out;
    for (const auto& w : words)
        for (const auto& s : kSeverities)
            if (w == s.word) out.push_back(s.value);
    return out;
}

// Without --severity or --code the matching list is expected to be empty, not an error, since
// neither option is required.
Command convert_findings(FieldReader& r) {
    return Findings{r.path("report"), severities(r.choices("severity")), r.texts("code"), r.i64("offset"),
                    r.i64("limit")};
}

cli::Command define_finding() {
    cli::Command c("finding");
    c.about("Get one finding by its stable identifier")
        .arg(Arg::positional("report").path().required().describe("Review report JSON file"))
        .arg(Arg::positional("finding_id")
                 .text()
                 .required()
                 .describe("Stable `fnd_...` identifier returned by `findings`"))
        .implicit_group("Finding");
    return c;
}

Command convert_finding(FieldReader& r) { return Finding{r.path("report"), r.text("finding_id")}; }

// Takes its default from explain_limit, not from the limit that findings uses, so the two can be
// tuned apart.
cli::Command define_explain() {
    cli::Command c("explain");
    c.about("Produce a bounded review summary for an agent context window")
        .arg(Arg::positional("report").path().required().describe("Review report JSON file"))
        .arg(limit_option(numeric_defaults().explain_limit, "Maximum findings to include in the summary"))
        .implicit_group("Explain");
    return c;
}

Command convert_explain(FieldReader& r) { return Explain{r.path("report"), r.i64("limit")}; }

}  // namespace

// Each accessor pairs a definition with the converter that reads the same argument names. A
// mismatched pair would still compile, because the converters share one signature.
Subcommand review() { return {define_review, convert_review}; }
Subcommand findings() { return {define_findings, convert_findings}; }
Subcommand finding() { return {define_finding, convert_finding}; }
Subcommand explain() { return {define_explain, convert_explain}; }

}  // namespace vostrel_core::main::grammar
