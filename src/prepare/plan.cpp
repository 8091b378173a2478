/*
 * Writes plans and receipts as JSON documents, reads them back under strict checks and computes
 * the identities that bind them. save_plan and save_receipt share one write that refuses to
 * replace a file; load_plan and load_receipt share load_document, which checks size, encoding,
 * duplicate members and shape, then kind and version. load_plan also recomputes plan_identity,
 * while a receipt carries no hash of itself and is matched to a plan through binds.
 */
#include "prepare/plan.hpp"

#include <memory>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "prepare/errors.hpp"
#include "prepare/prepare_source.hpp"

namespace vostrel_core::prepare {
namespace {

Status save_document(const fs::Path& path, const std::string& bytes, std::string_view label) {
    return fs::save_file_atomically(path, bytes, label, {.commit = fs::Commit::no_replace});
}

// The stored documents are objects, never the positional form.
bool is_object_text(std::string_view text) {
    // Blank or empty text has no such character and is not an object.
    std::size_t i = text.find_first_not_of(" \t\n\r");
    return i != std::string_view::npos && text[i] == '{';
}

// A stored plan or receipt read strictly; every reading failure has one
// fixed message, never the JSON reader's.
template <class T>
Result<T> load_document(const fs::Path& path, const std::string& label, std::string_view kind) {
    std::string bytes = TRY(read_bounded(path, kPlanByteLimit, label));
    if (!utf8::is_valid(bytes)) return invalid(label + " is not valid UTF-8");
    // Runs on the raw text, since a decoded record no longer shows that a member occurred twice.
    if (!json::reject_duplicate_json_members(bytes).ok()) return invalid(label + " is invalid");
    auto document = json::decode<T>(bytes);
    if (!document.ok() || !is_object_text(bytes)) return invalid(label + " is invalid");
    // The kind keeps a receipt from being read as a plan, and the reverse.
    if (document->namespace_ != "vostrel" || document->kind != kind || document->schema_version != 1)
        return invalid("unsupported " + label + " identity or schema");
    return document;
}

}  // namespace

bool PrepareReceipt::binds(const PreparePlan& plan) const {
    return plan_id == plan.plan_id && source_content_id == plan.source_content_id && recipe_id == plan.recipe_id &&
           id_field == plan.id_field && output_content_id == plan.output_content_id && output_rows == plan.output_rows;
}

// Hashes a JSON object of schema_version, seven texts and four counts, in the order written here.
// Names and order are part of the identity: changing one gives existing plans another id, and
// load_plan then refuses them. plan_id is left out because it is the result; namespace_ and kind
// are checked in load_document instead.
std::string plan_identity(const PreparePlan& plan) {
    core::ContentIdHasher hasher(core::kPreparePlan);
    json::UpdateSink<core::ContentIdHasher> sink(hasher);
    json::Writer w(sink);
    w.begin_object();
    w.key("schema_version");
    w.unsigned_integer(plan.schema_version);
    for (auto [key, text] : {std::pair<std::string_view, const std::string*>{"source_path", &plan.source_path},
                             {"source_content_id", &plan.source_content_id},
                             {"recipe_path", &plan.recipe_path},
                             {"recipe_id", &plan.recipe_id},
                             {"id_field", &plan.id_field},
                             {"output_path", &plan.output_path},
                             {"output_content_id", &plan.output_content_id}}) {
        w.key(key);
        w.string(*text);
    }
    for (auto [key, count] : {std::pair<std::string_view, std::uint64_t>{"source_rows", plan.source_rows},
                              {"output_rows", plan.output_rows},
                              {"filtered_rows", plan.filtered_rows},
                              {"duplicate_rows", plan.duplicate_rows}}) {
        w.key(key);
        w.unsigned_integer(count);
    }
    w.end_object();
    return hasher.content_id();
}

Result<std::string> hash_prepared_output(const fs::Path& path) {
    fs::Fd fd = TRY_CTX(fs::open_read(path), "cannot open prepared output");
    // The same identity kind as ExecutionCore uses, so a file with exactly the lines it hashed,
    // line feeds included, gets the id the dry run predicted.
    core::ContentIdHasher hasher(core::kPreparedOutput);
    TRY(hash_stream(fd, hasher));
    return hasher.content_id();
}

Result<std::string> read_bounded(const fs::Path& path, std::uint64_t limit, std::string_view label) {
    fs::LoadMessages messages;
    messages.open = "cannot open " + std::string(label);
    messages.too_large = std::string(label) + " exceeds " + std::to_string(limit) + " bytes";
    return fs::load_bounded(path, limit, {}, messages);
}

Status save_plan(const PreparePlan& plan, const fs::Path& path) {
    std::string bytes = json::encode_pretty(plan);
    // Refused before writing, so no plan is stored that load_document would reject for its size.
    if (bytes.size() > kPlanByteLimit)
        return make_error("preparation plan exceeds " + std::to_string(kPlanByteLimit) + " bytes");
    return save_document(path, bytes, "preparation plan");
}

Result<PreparePlan> load_plan(const fs::Path& path) {
    PreparePlan plan = TRY(load_document<PreparePlan>(path, "preparation plan", "prepare_plan"));
    if (plan_identity(plan) != plan.plan_id) return invalid("preparation plan identity is invalid");
    return plan;
}

Status save_receipt(const PreparePlan& plan, const fs::Path& path) {
    // Values go in by position, so they must follow the member order of PrepareReceipt; several
    // neighbours are strings and a swap would still compile.
    PrepareReceipt receipt{"vostrel",     "prepare_receipt",      1,
                           plan.plan_id,  plan.source_content_id, plan.recipe_id,
                           plan.id_field, plan.output_content_id, plan.output_rows};
    return save_document(path, json::encode_pretty(receipt), "preparation receipt");
}

Result<PrepareReceipt> load_receipt(const fs::Path& path) {
    return load_document<PrepareReceipt>(path, "preparation receipt", "prepare_receipt");
}

fs::Path receipt_path(const fs::Path& output) {
    return fs::Path(fs::path_text_lossy(output) + std::string(kReceiptSuffix));
}

}  // namespace vostrel_core::prepare
