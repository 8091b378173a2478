// Arms of the transform commands and the loaders of transform-plan's
// arguments, all checked before anything is staged or started.
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "main/arms/arms.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "platform/utf8.hpp"
#include "transform/workflow.hpp"

namespace vostrel_core::main::arms {
namespace {

using Path = std::filesystem::path;

// The error texts below spell out 65536 and 256, so the two parameter limits and those texts have
// to be changed together. Exactly 65536 bytes is still accepted.
constexpr std::uint64_t kParameterJsonBytes = 65536;
constexpr std::size_t kParameterCount = 256;
constexpr std::uint64_t kSqlBytes = 65536;
constexpr const char* kProviderEnv = "_VOSTREL_PROVIDER_PYTHON";

RunError argument(Error error) { return run_error("INVALID_ARGUMENT", std::move(error)); }

// Unset and empty are both unbound.
Result<Path> transform_provider_python() {
    const char* value = ::getenv(kProviderEnv);
    if (value == nullptr || *value == '\0')
        return make_error(
            "the DuckDB provider interpreter is not bound; install with pip install 'vostrel[duckdb]' and invoke "
            "the vostrel Python entrypoint");
    // Path copies the characters, so the result does not depend on the environment block
    // afterwards.
    return Path(value);
}

// Picks the format from the last extension alone, without opening the file, and ignores ASCII
// case. data/EVENTS.CSV gives csv, while a.csv.gz has the extension gz and gives no format.
std::optional<transform::TransformSourceFormat> format_of(const Path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A dot at index 0 marks a hidden file and not an extension, so .csv alone is refused, while
    // a.csv has its dot at index 1 and passes.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!utf8::is_valid(extension)) return std::nullopt;
    // Only A to Z are folded, byte by byte, so the outcome does not depend on the locale.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == "csv") return transform::TransformSourceFormat::csv;
    if (extension == "parquet" || extension == "pq") return transform::TransformSourceFormat::parquet;
    if (extension == "jsonl" || extension == "ndjson") return transform::TransformSourceFormat::jsonl;
    return std::nullopt;
}

Result<transform::TransformInputSpec> parse_transform_input(std::string_view text) {
    // The split is at the first equals sign, so a path may contain one but an alias cannot:
    // events=a=b.csv gives the alias events and the path a=b.csv.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return make_error("--input must use ALIAS=PATH, for example --input events=data/events.csv");
    const Path path(std::string(text.substr(eq + 1)));
    auto format = format_of(path);
    if (!format) return make_error("transform input paths must end in .csv, .parquet, .pq, .jsonl, or .ndjson");
    // Rules about the alias are left to make, which receives an empty one for a text such as
    // =a.csv.
    return transform::TransformInputSpec::make(std::string(text.substr(0, eq)), path, *format);
}

Result<std::vector<json::Value>> load_transform_parameters(const std::optional<std::string>& inline_text,
                                                           const std::optional<Path>& file) {
    if (inline_text && file) return make_error("--params and --params-file cannot be used together");
    // Giving no parameters at all is valid and yields an empty list, so a query without
    // placeholders needs neither option.
    if (!inline_text && !file) return std::vector<json::Value>{};
    std::string bytes;
    if (inline_text) {
        bytes = *inline_text;
    } else {
        // Opened without blocking or following a final link, and read only
        // once it is known to be a regular file.
        const std::string context = "cannot read transform parameter file";
        auto loaded = fs::load_bounded(*file, kParameterJsonBytes, {.final_link = fs::FinalLink::refuse},
                                       {context, context, context, "transform parameter JSON exceeds 65536 bytes", ""});
        if (!loaded.ok()) return std::move(loaded).error();
        bytes = std::move(loaded).value();
    }
    // Inline text has not been through load_bounded, so its size is tested here, before the
    // decoder sees it.
    if (bytes.size() > kParameterJsonBytes) return make_error("transform parameter JSON exceeds 65536 bytes");
    auto values = json::decode<std::vector<json::Value>>(bytes);
    if (!values.ok()) return make_error("transform parameters must be a JSON array: " + values.error().render());
    // The count and the element types share one message. 256 strings, numbers, booleans or nulls
    // pass, while 257 of them, or a single nested array as in [[1]], do not.
    bool scalars = values->size() <= kParameterCount;
    for (const json::Value& value : *values) scalars = scalars && !value.is_array() && !value.is_object();
    if (!scalars) return make_error("transform parameters must contain at most 256 JSON scalars");
    return std::move(values).value();
}

// Opened without blocking or following a final link; a regular file is
// required before anything is read, and one byte past the limit is read.
Result<std::string> read_sql_file(const Path& file) {
    const std::string name = fs::path_text_lossy(file);
    const fs::LoadMessages messages{"cannot open SQL file " + name, "", "cannot read SQL file " + name, "",
                                    "SQL file must be a regular file: " + name};
    // The read below works on the descriptor opened here, so replacing the path in between does
    // not change which file is read.
    fs::OpenedFile opened = TRY(fs::open_regular(file, {.final_link = fs::FinalLink::refuse}, messages));
    // keep_prefix returns an oversized file cut short instead of failing. With the limit at 65536,
    // such a file gives 65537 bytes, which is just enough for load_transform_sql to see that it is
    // too long and refuse it with its own message.
    std::string bytes = TRY(
        fs::read_regular(opened.fd, opened.st, kSqlBytes, fs::LinkCount::any, messages, fs::OverLimit::keep_prefix));
    if (!utf8::is_valid(bytes)) return make_error("SQL file must contain UTF-8 text: " + name);
    return bytes;
}

Result<std::string> load_transform_sql(const std::optional<std::string>& inline_text, const std::optional<Path>& file) {
    // Equal presence means both or neither, so one comparison covers the two bad cases and leaves
    // exactly one source set for the next line.
    if (inline_text.has_value() == file.has_value())
        return make_error("provide exactly one of --sql '<SELECT ...>' or --sql-file query.sql");
    std::string sql = inline_text ? *inline_text : TRY(read_sql_file(*file));
    // Validity is tested first, so trim_white_space is given only valid UTF-8. For a file the
    // encoding has already been tested in read_sql_file; for inline text this is the first test.
    if (!utf8::is_valid(sql) || utf8::trim_white_space(sql).empty())
        return make_error("SQL must not be empty; example: --sql 'SELECT * FROM source'");
    // Only the emptiness test looks at trimmed text. The size is that of the whole text, and the
    // SQL is returned with its surrounding white space intact.
    if (sql.size() > kSqlBytes) return make_error("SQL exceeds the " + std::to_string(kSqlBytes) + " byte limit");
    return sql;
}

}  // namespace

// Checks the provider, the inputs in their given order, the parameters and the SQL, and stops at
// the first failure. With no provider bound the answer is therefore PROVIDER_UNAVAILABLE even if
// an argument is wrong as well. plan_transform is reached only when all of them have passed.
ArmResult run_transform_plan(const TransformPlan& c) {
    auto python = transform_provider_python();
    if (!python.ok()) return run_error("PROVIDER_UNAVAILABLE", std::move(python).error());
    std::vector<transform::TransformInputSpec> inputs;
    for (const std::string& text : c.inputs) {
        auto input = parse_transform_input(text);
        if (!input.ok()) return argument(std::move(input).error());
        inputs.push_back(std::move(input).value());
    }
    auto parameters = load_transform_parameters(c.params, c.params_file);
    if (!parameters.ok()) return argument(std::move(parameters).error());
    auto sql = load_transform_sql(c.sql, c.sql_file);
    if (!sql.ok()) return argument(std::move(sql).error());

    // The request takes over inputs, sql, parameters and python by move, so none of them may be
    // read after this statement.
    transform::TransformPlanArtifact artifact = TRY(transform::plan_transform(
        transform::TransformPlanRequest{std::move(inputs), std::move(sql).value(), std::move(parameters).value(),
                                        c.id_field, c.output, c.plan, std::move(python).value()}));
    // The suggested command carries the id of the plan just made in --accept-plan, so running it
    // states which plan is being accepted.
    NextAction apply{"transform-apply", {artifact.plan, "--accept-plan", artifact.plan_id}};
    return envelope("transform_planned", "apply", json::to_value(artifact), {apply});
}

ArmResult run_transform_apply(const TransformApply& c) {
    std::optional<Path> python;
    // Applying can go ahead without a bound interpreter, unlike planning. An unset variable leaves
    // python without a value, and the workflow function decides what that means.
    if (const char* value = ::getenv(kProviderEnv)) python = Path(value);
    transform::TransformApplyArtifact artifact =
        TRY(transform::apply_transform_with_optional_provider(c.plan, c.accept_plan, python));
    // The id field travels with the receipt because run_init takes a source receipt only in JSONL
    // mode, which needs --id-field.
    NextAction init{"init", {artifact.output, "--id-field", artifact.id_field, "--source-receipt", artifact.receipt}};
    return envelope("transform_applied", "ready", json::to_value(artifact), {init});
}

// The decision is inspect with or without verify; the flag only changes what inspect_transform is
// asked to do.
ArmResult run_transform_info(const TransformInfo& c) {
    transform::TransformInfoArtifact artifact = TRY(transform::inspect_transform(c.artifact, c.verify));
    return envelope("transform_info", "inspect", json::to_value(artifact), {});
}

}  // namespace vostrel_core::main::arms
