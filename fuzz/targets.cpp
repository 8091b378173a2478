// The readers and parsers under fuzzing.
#include "fuzz/fuzz.hpp"
#include "main/command_line.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "records/inspect.hpp"
#include "records/policy.hpp"
#include "records/state.hpp"
#include "review/report.hpp"
#include "review/report_query.hpp"
#include "snapshot/inventory.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/media.hpp"
#include "store/changeset.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "training/consumption_plan.hpp"
#include "training/jsonl_view.hpp"

using namespace vostrel_core;

VOSTREL_FUZZ_TARGET(json_value, Shape::json) { return fuzz::outcome(json::parse(input)); }

VOSTREL_FUZZ_TARGET(json_strict, Shape::json) {
    // A Status carries no value, so success is spelled out as "ok" and only a failure goes through
    // fuzz::outcome.
    Status st = json::reject_duplicate_json_members(input);
    return st.ok() ? "ok" : fuzz::outcome(st.error());
}

VOSTREL_FUZZ_TARGET(manifest, Shape::json) { return fuzz::outcome(snapshot::SnapshotManifest::from_json(input)); }

VOSTREL_FUZZ_TARGET(inventory, Shape::json) {
    auto inventory = snapshot::DatasetInventory::from_json(input);
    // The id is derived only from an accepted inventory, and its result is dropped: the outcome
    // below depends on the reading alone.
    if (inventory.ok()) (void)inventory->content_id();
    return fuzz::outcome(inventory);
}

// The report reader and everything the queries derive from a report.
VOSTREL_FUZZ_TARGET(report, Shape::json) {
    auto report = review::ReviewReport::from_json(input);
    if (!report.ok()) return fuzz::outcome(report);
    // Each stage needs the one before it, so the first failure among reading, listing and summary
    // becomes the outcome, and a report whose listing fails never reaches the summary.
    auto page = review::list_findings(*report, {}, {}, 0, review::kMaxPageLimit);
    if (!page.ok()) return fuzz::outcome(page);
    (void)json::to_compact(*page);
    auto summary = review::compact_summary(*report, review::kMaxSummaryLimit);
    if (summary.ok()) (void)json::to_compact(*summary);
    return fuzz::outcome(summary);
}

VOSTREL_FUZZ_TARGET(revision, Shape::json) { return fuzz::outcome(store::DatasetRevision::from_json(input)); }

VOSTREL_FUZZ_TARGET(refs, Shape::json) { return fuzz::outcome(store::WorkspaceRefs::from_json(input)); }

VOSTREL_FUZZ_TARGET(command_line, Shape::argv) {
    std::vector<std::string> args{"vostrel-core"};
    std::size_t start = 0;
    // One argument per line, after the fixed program name. With <= the piece behind the last
    // newline counts even when empty: "a\n" gives "a" and "", and an empty input gives one empty
    // argument.
    while (start <= input.size()) {
        // The clamp turns npos into the input's end. Without it, end + 1 would wrap to 0 for the
        // last piece and the loop would start over without end.
        std::size_t end = std::min(input.find('\n', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    auto parsed = main::parse_arguments(args);
    // The failure's kind, not its full text, makes the outcome, so different arguments that fail
    // in the same way count as one.
    if (auto* failure = std::get_if<main::ParseFailure>(&parsed)) return "failure " + failure->kind;
    if (std::holds_alternative<main::HelpOutput>(parsed)) return "help";
    // std::get throws if the variant holds something else, so a further kind of parse result would
    // need its own branch above.
    return "command " + std::string(main::command_name(std::get<main::Command>(parsed)));
}

// Format detection, header, pixels, grey conversion and perceptual hash.
VOSTREL_FUZZ_TARGET(image, Shape::bytes) { return fuzz::outcome(snapshot::decode_media(input)); }

VOSTREL_FUZZ_TARGET(change_declaration, Shape::json) {
    return fuzz::outcome(store::ChangeDeclaration::from_json(input));
}

VOSTREL_FUZZ_TARGET(changeset, Shape::json) { return fuzz::outcome(store::DatasetChangeset::from_json(input)); }

VOSTREL_FUZZ_TARGET(quality_policy, Shape::json) {
    return fuzz::outcome(records::JsonlQualityPolicy::from_json(input));
}

VOSTREL_FUZZ_TARGET(record_state, Shape::json) { return fuzz::outcome(records::JsonlRecordState::from_json(input)); }

VOSTREL_FUZZ_TARGET(record_page, Shape::json) { return fuzz::outcome(records::JsonlRecordPage::from_json(input)); }

VOSTREL_FUZZ_TARGET(jsonl_record, Shape::json) { return fuzz::outcome(records::parse_jsonl_record(input)); }

// Subset recipes: reading, canonical form and evaluation of a read recipe.
VOSTREL_FUZZ_TARGET(subset_recipe, Shape::json) {
    // An accepted recipe also runs against one fixed record with integer, null, string and
    // fractional members. The match result is dropped, so whether the record matched does not show
    // in the outcome.
    auto recipe = training::JsonlSubsetRecipe::from_json(input);
    if (recipe.ok()) {
        (void)recipe->recipe_id();
        (void)recipe->matches(json::parse_data(R"({"id":1,"a":null,"b":"x","n":2.5})").value());
    }
    return fuzz::outcome(recipe);
}

VOSTREL_FUZZ_TARGET(subset_view_binding, Shape::json) {
    auto binding = json::decode<training::JsonlSubsetViewBinding>(input);
    if (!binding.ok()) return fuzz::outcome(binding);
    // Decoding and validate() are separate steps here: a binding can decode well and still be
    // refused, and each step reports its own error.
    Status st = binding->validate();
    return st.ok() ? "ok" : fuzz::outcome(st.error());
}

VOSTREL_FUZZ_TARGET(consumption_plan, Shape::json) {
    return fuzz::outcome(training::TrainingConsumptionPlan::from_json(input));
}
