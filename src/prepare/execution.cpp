/*
 * Applies the recipe's steps to rows one at a time and keeps a running hash and counts of the
 * lines that survive. A caller passes the schema through headers, then rows through process, then
 * asks finish for the summary, which fails if no schema was accepted. Step states, seen ids and
 * counters carry over from row to row, so one ExecutionCore serves one pass over a source.
 */
#include "prepare/execution.hpp"

#include "platform/utf8.hpp"
#include "records/number.hpp"

namespace vostrel_core::prepare {

// Keeps a reference, so the recipe must outlive this object. states_[i] belongs to
// recipe_.steps[i].
ExecutionCore::ExecutionCore(const PrepareRecipe& recipe) : recipe_(recipe), states_(recipe.steps.size()) {}

Status ExecutionCore::headers(const HeaderList& headers) {
    if (schema_seen_) return invalid_data("preparation source reported its schema more than once");
    TRY(validate_headers(headers));
    TRY(validate_pipeline_headers(headers, recipe_));
    schema_seen_ = true;
    return {};
}

Result<bool> ExecutionCore::process(json::Value row, std::string& line) {
    const std::uint64_t n = ++source_rows_;
    if (n > kMaxPrepareRows)
        return invalid_data("preparation source exceeds " + std::to_string(kMaxPrepareRows) + " rows");
    for (std::size_t i = 0; i < recipe_.steps.size(); ++i) {
        const std::uint64_t duplicates_before = duplicate_rows_;
        StepOutcome outcome = TRY(apply_step(recipe_.steps[i], row, states_[i], n, duplicate_rows_));
        if (outcome == StepOutcome::drop) {
            // A drop that left duplicate_rows_ as it was counts as filtered, so a dropped row
            // lands in one count, not both.
            if (duplicate_rows_ == duplicates_before) ++filtered_rows_;
            return false;
        }
    }
    const json::Value* id = row.find(recipe_.id_field);
    if (!id)
        return invalid_data("prepared row " + std::to_string(n) + " is missing id field " +
                            utf8::quote(recipe_.id_field));
    auto digest = records::jsonl_record_id_digest(*id);
    if (!digest) return invalid_data("prepared row " + std::to_string(n) + " has an invalid id field");
    // Checked after the steps, so ids of dropped rows may recur.
    if (!seen_ids_.insert(*digest))
        return invalid_data("prepared output contains duplicate id at source row " + std::to_string(n));
    // Rows keep their members in name order, so insertion order is byte order.
    line.clear();
    json::StringSink sink(line);
    json::write(sink, row, json::Layout::compact, json::KeyOrder::insertion);
    // The limit excludes the line feed, which is added next and is hashed.
    if (line.size() > kMaxPreparedRowBytes)
        return invalid_data("prepared output row exceeds " + std::to_string(kMaxPreparedRowBytes) + " bytes");
    line.push_back('\n');
    hash_.update(line);
    ++output_rows_;
    return true;
}

Result<PrepareExecutionSummary> ExecutionCore::finish() const {
    if (!schema_seen_) return invalid_data("preparation source has no schema");
    return PrepareExecutionSummary{hash_.content_id(), source_rows_, output_rows_, filtered_rows_, duplicate_rows_};
}

Result<PrepareExecutionSummary> execute(const ResolvedPrepareSource& source, const PrepareRecipe& recipe) {
    DiscardWriter sink;
    return run_execution(source, recipe, sink);
}

}  // namespace vostrel_core::prepare
