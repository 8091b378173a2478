/*
 * Prepares a data file in two phases, so that the result is known before it is written.
 * plan_prepare runs the recipe once without a writer and saves the content ids, row counts and
 * paths it found as a plan. apply_prepare takes that plan with its accepted id, resolves the
 * recipe and source again, and publishes the output only when a second run gives the same figures.
 * A receipt follows the output, so an interrupted apply can be told from a finished one and
 * settled by a repeated call.
 */
#include "prepare/commands.hpp"

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/utf8.hpp"
#include "prepare/errors.hpp"
#include "prepare/execution.hpp"

namespace vostrel_core::prepare {
namespace {

Error stale() { return core::raise(StalePrepareInputError()); }

// Every failure of a re-check is the one stale-input error; its cause is dropped.
template <class T>
Result<T> or_stale(Result<T> r) {
    if (!r.ok()) return stale();
    return r;
}
Status or_stale(Status s) {
    if (!s.ok()) return stale();
    return {};
}

// Any failed stat reads as absent, not just a missing file. Publication does not rest on this
// answer, since write_output_new asks for no_replace.
bool exists_following(const fs::Path& path) { return fs::stat(path).ok(); }

bool is_regular_following(const fs::Path& path) {
    auto st = fs::stat(path);
    return st.ok() && fs::is_regular(*st);
}

// The figures come from the plan, not from a new count, so call it only once the output's content
// id is known to equal the plan's.
PrepareApplyArtifact apply_artifact(const PreparePlan& plan, std::string receipt, std::string outcome) {
    return PrepareApplyArtifact{1,
                                std::move(outcome),
                                plan.plan_id,
                                plan.source_content_id,
                                plan.recipe_id,
                                plan.id_field,
                                plan.output_content_id,
                                plan.output_rows,
                                plan.output_path,
                                std::move(receipt)};
}

// The output or receipt that is already there: a completed preparation, a
// published output whose receipt is missing, or a refusal.
Result<PrepareApplyArtifact> settle_existing(const PreparePlan& plan, const fs::Path& output, const fs::Path& receipt,
                                             const std::string& receipt_text) {
    const auto conflict = [] {
        return invalid("preparation output or receipt already exists and does not match the accepted plan");
    };
    // The caller comes here when either file exists, so a receipt without its output ends here as
    // a conflict.
    if (!is_regular_following(output)) return conflict();
    const bool has_receipt = exists_following(receipt);
    if (has_receipt && !is_regular_following(receipt)) return conflict();
    // A receipt bound to another plan is refused before the output is hashed. One that cannot be
    // loaded returns its own error instead of the conflict.
    if (has_receipt) {
        PrepareReceipt stored = TRY(load_receipt(receipt));
        if (!stored.binds(plan)) return conflict();
    }
    if (TRY(hash_prepared_output(output)) != plan.output_content_id) return conflict();
    if (has_receipt) return apply_artifact(plan, receipt_text, "already_applied");
    // Only the receipt was missing, as when a process ends between publishing the output and
    // saving the receipt. The hash has just matched, so the receipt is written without running the
    // recipe again.
    TRY(save_receipt(plan, receipt));
    return apply_artifact(plan, receipt_text, "recovered");
}

// Equal output bytes are not enough: a source with one more row that the recipe drops could yield
// the same output, but its source_rows would differ from the plan's.
bool summary_matches(const PrepareExecutionSummary& s, const PreparePlan& plan) {
    return s.output_content_id == plan.output_content_id && s.source_rows == plan.source_rows &&
           s.output_rows == plan.output_rows && s.filtered_rows == plan.filtered_rows &&
           s.duplicate_rows == plan.duplicate_rows;
}

// Steps 7 to 11 of an apply: the temporary goes on any failure before
// publication, the output on a failure after it.
Status produce_and_publish(const PreparePlan& plan, const LoadedRecipe& recipe, const ResolvedPrepareSource& source,
                           const fs::Path& output, const fs::Path& receipt) {
    // All checks sit inside the fill callback because its failure still prevents publication.
    TRY(write_output_new(output, [&](const fs::Fd& fd) -> Status {
        FileWriter writer(fd);
        PrepareExecutionSummary summary = TRY(run_execution(source, recipe.recipe, writer));
        // Verified after the run, since the source may change while it is being read.
        TRY(or_stale(ResolvedPrepareSource::verify_unchanged(source)));
        if (!summary_matches(summary, plan)) return stale();
        return {};
    }));
    // The receipt comes second so that it never vouches for an output that was not published.
    Status saved = save_receipt(plan, receipt);
    if (!saved.ok()) {
        (void)fs::unlink(output);
        // The caller gets the receipt's error even if the unlink failed. An output left behind
        // that way is settled by its hash on the next apply.
        return saved;
    }
    return {};
}

}  // namespace

Result<fs::Path> canonical_regular_file(const fs::Path& path, std::string_view label) {
    fs::Path canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve " + std::string(label));
    if (!is_regular_following(canonical)) return invalid(std::string(label) + " must be a regular file");
    return canonical;
}

// The file itself need not exist, so only its directory is resolved: with /work as the current
// directory, "out/rows.jsonl" creates "out" and gives "/work/out/rows.jsonl". A bare "rows.jsonl"
// has an empty parent, which becomes ".".
Result<fs::Path> resolve_new_path(const fs::Path& path, std::string_view label) {
    const std::string l(label);
    fs::Path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    TRY_CTX(fs::mkdir_p(parent, 0777), "cannot create " + l + " directory");
    fs::Path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve " + l + " directory");
    fs::Path name = path.filename();
    if (name.empty() || name == "." || name == "..") return invalid(l + " has no file name");
    return canonical / name;
}

Result<std::string> prepare_path_text(const fs::Path& path) {
    return fs::path_text(path, invalid("preparation paths must be valid UTF-8"));
}

// Planning and applying both come through here, so the same recipe reads the source with the same
// format, delimiter, include and ignore settings.
Result<ResolvedPrepareSource> resolve_source(const fs::Path& source, const PrepareRecipe& recipe) {
    SourceParts parts = TRY(source_parts(recipe.source));
    return ResolvedPrepareSource::resolve(source, parts.format, parts.delimiter, *parts.include, *parts.ignore);
}

Status write_output_new(const fs::Path& output, const fs::FillFile& fill) {
    fs::OutputSplit split = fs::split_output_path(output);
    if (!split.parent) return make_error("preparation output has no parent");
    if (!split.file_name) return make_error("preparation output has no file name");
    const fs::WriteMessages messages{"cannot create preparation output temporary",
                                     "cannot allocate preparation output temporary",
                                     "cannot atomically publish preparation output"};
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(*split.parent), messages.create_temporary);
    return fs::write_atomically_at(
        dir, *split.file_name, output, fill,
        fs::WriteOptions{.commit = fs::Commit::no_replace, .temporary_suffix = ".prepare.tmp"}, messages);
}

Result<PreparePlanArtifact> plan_prepare(const fs::Path& source, const fs::Path& recipe_path, const fs::Path& output,
                                         const fs::Path& plan_path) {
    // Tested on the paths as given, before resolve_new_path creates directories, so a refusal here
    // leaves the disk untouched.
    if (exists_following(output) || exists_following(receipt_path(output)))
        return invalid("preparation output and receipt must name new files");
    if (exists_following(plan_path)) return invalid("preparation plan output must name a new file");
    fs::Path recipe_file = TRY(canonical_regular_file(recipe_path, "preparation recipe"));
    fs::Path output_file = TRY(resolve_new_path(output, "preparation output"));
    fs::Path plan_file = TRY(resolve_new_path(plan_path, "preparation plan"));
    const std::string name = output_file.filename().native();
    std::size_t dot = name.rfind('.');
    // Only the text after the last dot counts, and case matters: "rows.jsonl" passes, while
    // "rows.jsonl.gz" and "rows.JSONL" are refused.
    if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, "jsonl") != 0)
        return invalid("preparation output must use the .jsonl extension");
    // Compared after resolution, so "out/p.jsonl" and "./out/p.jsonl" count as the same file.
    if (output_file == plan_file || receipt_path(output_file) == plan_file)
        return invalid("preparation output, receipt, and plan paths must be distinct");
    LoadedRecipe recipe = TRY(load_recipe(recipe_file));
    ResolvedPrepareSource resolved = TRY(resolve_source(source, recipe.recipe));
    PrepareExecutionSummary summary = TRY(execute(resolved, recipe.recipe));
    // The summary describes the source only if it stayed the same throughout the run.
    TRY(or_stale(ResolvedPrepareSource::verify_unchanged(resolved)));

    PreparePlan plan;
    plan.namespace_ = "vostrel";
    plan.kind = "prepare_plan";
    plan.schema_version = 1;
    plan.source_path = TRY(prepare_path_text(resolved.root));
    plan.source_content_id = resolved.content_id;
    plan.recipe_path = TRY(prepare_path_text(recipe_file));
    plan.recipe_id = recipe.recipe_id;
    plan.id_field = recipe.recipe.id_field;
    plan.output_path = TRY(prepare_path_text(output_file));
    plan.output_content_id = summary.output_content_id;
    plan.source_rows = summary.source_rows;
    plan.output_rows = summary.output_rows;
    plan.filtered_rows = summary.filtered_rows;
    plan.duplicate_rows = summary.duplicate_rows;
    // Computed last because it is derived from the plan itself: a field set after this line would
    // not be reflected in the id.
    plan.plan_id = plan_identity(plan);
    // The plan's own path text is checked before anything is published.
    std::string plan_text = TRY(prepare_path_text(plan_file));
    TRY(save_plan(plan, plan_file));

    return PreparePlanArtifact{1,
                               plan.plan_id,
                               plan.source_content_id,
                               plan.recipe_id,
                               plan.id_field,
                               plan.output_content_id,
                               plan.source_rows,
                               plan.output_rows,
                               plan.filtered_rows,
                               plan.duplicate_rows,
                               std::move(plan_text),
                               plan.output_path};
}

Result<PrepareApplyArtifact> apply_prepare(const fs::Path& plan_path, std::string_view accepted_plan_id) {
    fs::Path plan_file = TRY(canonical_regular_file(plan_path, "preparation plan"));
    PreparePlan plan = TRY(load_plan(plan_file));
    // Checked before any path in the plan is used.
    if (accepted_plan_id != plan.plan_id) return core::raise(PrepareNotAuthorizedError());

    const fs::Path output(plan.output_path);
    const fs::Path receipt = receipt_path(output);
    // Converted ahead of all writing, so a receipt path that is not valid UTF-8 fails with nothing
    // published.
    const std::string receipt_text = TRY(prepare_path_text(receipt));
    // This branch needs neither recipe nor source, so a finished plan can be applied again after
    // either has changed or gone.
    if (exists_following(output) || exists_following(receipt))
        return settle_existing(plan, output, receipt, receipt_text);

    LoadedRecipe recipe = TRY(or_stale(load_recipe(fs::Path(plan.recipe_path))));
    // The recipe is matched before the source is resolved, because its settings decide how the
    // source is read.
    if (recipe.recipe_id != plan.recipe_id || recipe.recipe.id_field != plan.id_field) return stale();
    ResolvedPrepareSource source = TRY(or_stale(resolve_source(fs::Path(plan.source_path), recipe.recipe)));
    if (source.content_id != plan.source_content_id) return stale();

    TRY(produce_and_publish(plan, recipe, source, output, receipt));
    return apply_artifact(plan, receipt_text, "applied");
}

}  // namespace vostrel_core::prepare
