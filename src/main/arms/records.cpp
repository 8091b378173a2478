// Arms of the inspect and record-diff commands.
#include <optional>
#include <string>

#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "platform/json/record.hpp"
#include "platform/utf8.hpp"
#include "prepare/tabular_inspect.hpp"
#include "records/diff.hpp"
#include "records/inspect.hpp"

namespace vostrel_core::main::arms {
namespace {

// "init" on the inspected file with a state directory beside it.
std::optional<NextAction> init_suggestion(const fs::Path& source, std::string_view id_field, const fs::Path& parent) {
    // For data/train.jsonl the stem is train and the state directory becomes data/.vostrel-train.
    std::string stem = source.stem().native();
    // The stem becomes part of an argument string, so a name that is empty or not valid UTF-8
    // gives no suggestion at all.
    if (stem.empty() || !utf8::is_valid(stem)) return std::nullopt;
    fs::Path state = parent / (".vostrel-" + stem);
    return NextAction{
        "init",
        {fs::path_text_lossy(source), "--id-field", std::string(id_field), "--state", fs::path_text_lossy(state)}};
}

ArmResult inspect_tabular_source(const Inspect& c) {
    prepare::TabularInspection inspection = TRY(prepare::inspect_tabular(c.source, c.id_field, c.delimiter));
    std::vector<NextAction> next;
    if (inspection.findings == 0) {
        // The caller still has to supply the three listed options; the last member links the
        // recipe to the template inside this artifact.
        next.push_back(NextAction{"prepare-plan",
                                  {inspection.source},
                                  {"--recipe", "--output", "--plan"},
                                  {{"recipe", "artifact.recipe_template"}}});
        return envelope("dataset_inspection", "prepare", json::to_value(inspection), next);
    }
    // With findings left, the suggestion is to repeat the same inspection once the source is
    // corrected.
    NextAction fix{"inspect", {inspection.source, "--id-field", c.id_field}};
    // The delimiter is repeated only for CSV and only when it differs from the default comma. A
    // file read with ";" would otherwise be parsed differently on the second run.
    if (inspection.format == "csv" && c.delimiter != ",") {
        fix.args.push_back("--delimiter");
        fix.args.push_back(c.delimiter);
    }
    next.push_back(std::move(fix));
    return envelope("dataset_inspection", "fix", json::to_value(inspection), next);
}

}  // namespace

ArmResult run_inspect(const Inspect& c) {
    // The extension is compared in lower case, so DATA.CSV is accepted as csv; a missing extension
    // is refused like an unknown one.
    auto ext = prepare::lowered_extension(c.source);
    if (!ext || (*ext != "jsonl" && *ext != "csv" && *ext != "parquet"))
        return run_error("INVALID_ARGUMENT", make_error("inspect requires a .jsonl, .csv, or .parquet file"));
    if (*ext != "jsonl") return inspect_tabular_source(c);
    // Reached for jsonl alone, as the tabular formats have already returned above.
    if (c.delimiter != ",") return run_error("INVALID_ARGUMENT", make_error("--delimiter is only valid for CSV"));

    records::JsonlInspection inspection = TRY(records::inspect_jsonl(c.source, c.id_field));
    std::vector<NextAction> next;
    std::string decision = inspection.findings == 0 ? "ready" : "fix";
    if (inspection.findings == 0) {
        fs::Path source(inspection.source);
        // A bare name such as train.jsonl has no parent path, so no state directory can be placed
        // beside it; the decision is still "ready", just with no next action.
        if (source.has_parent_path())
            if (auto action = init_suggestion(source, c.id_field, source.parent_path()))
                next.push_back(std::move(*action));
    } else {
        next.push_back(NextAction{"inspect", {inspection.source, "--id-field", c.id_field}});
    }
    return envelope("dataset_inspection", decision, json::to_value(inspection), next);
}

ArmResult run_record_diff(const RecordDiff& c) {
    records::JsonlRecordDiff diff = TRY(records::diff_jsonl_records(c.before, c.after, c.id_field));
    // Files whose records match but whose bytes differ have zero total changes and still need a
    // review; "unchanged" requires both tests to be false.
    std::string decision = diff.total_changes > 0 || diff.byte_only_changed ? "review" : "unchanged";
    return envelope("record_diff", decision, json::to_value(diff), {});
}

}  // namespace vostrel_core::main::arms
