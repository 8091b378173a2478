// The documents read back from disk: patch requests, transform plans and
// receipts, Hub import plans and receipts, training bundle manifests, the
// repository integration lock and run plans. Each goes through the reader
// the file's loader calls on its bytes; what it accepts is written in its
// canonical form, which must read back to the same document.
//
// Their refusals share long prefixes ("persisted run plan is invalid JSON:
// ..."), so outcomes keep more of the text than fuzz::outcome's default;
// the transform readers name every refusal "... is invalid", so the record
// decoder's own error is added to theirs.
#include <cstddef>
#include <optional>

#include "fuzz/fuzz.hpp"
#include "hub/documents.hpp"
#include "patch/request.hpp"
#include "platform/json/record.hpp"
#include "run/state.hpp"
#include "schemas/repository_lock.hpp"
#include "training/bundle_info.hpp"
#include "training/bundle_manifest.hpp"
#include "transform/plan.hpp"
#include "transform/receipt.hpp"

using namespace vostrel_core;

namespace {

constexpr const char* kNoReadBack = "canonical form does not read back";
constexpr std::size_t kKeep = 120;

template <class T>
std::string outcome(const Result<T>& result) {
    return fuzz::outcome(result, kKeep);
}

// The refusal and, behind it, what the strict record decoder says.
template <class Record, class T>
std::string transform_outcome(const Result<T>& result, std::string_view input) {
    return outcome(result) + "; decoder " + outcome(json::decode<Record>(input));
}

// An accepted document, written in its canonical form (which the writer may
// refuse), reads back equal.
template <class T, class Read>
std::string reads_back(const T& document, const Result<std::string>& text, Read read, const char* what) {
    if (!text.ok()) return std::string("accepted ") + what + " cannot be written: " + outcome(text);
    auto back = read(*text);
    return back.ok() && *back == document ? "ok" : kNoReadBack;
}

}  // namespace

VOSTREL_FUZZ_TARGET(patch_request, Shape::json) {
    auto request = patch::JsonlPatchRequest::from_json(input);
    if (!request.ok()) return outcome(request);
    return reads_back(*request, request->to_json(), patch::JsonlPatchRequest::from_json, "request");
}

VOSTREL_FUZZ_TARGET(transform_plan, Shape::json) {
    auto plan = transform::TransformPlan::from_json(input);
    if (!plan.ok()) return transform_outcome<transform::TransformPlan>(plan, input);
    return reads_back(*plan, plan->to_json(), transform::TransformPlan::from_json, "plan");
}

VOSTREL_FUZZ_TARGET(transform_receipt, Shape::json) {
    auto receipt = transform::TransformReceipt::from_json(input);
    if (!receipt.ok()) return transform_outcome<transform::TransformReceipt>(receipt, input);
    (void)receipt->lineage_members();
    return reads_back(*receipt, receipt->to_json(), transform::TransformReceipt::from_json, "receipt");
}

VOSTREL_FUZZ_TARGET(hub_import_plan, Shape::json) {
    auto plan = hub::HfImportPlan::from_json(input);
    if (!plan.ok()) return outcome(plan);
    return reads_back(*plan, plan->to_json(), hub::HfImportPlan::from_json, "plan");
}

VOSTREL_FUZZ_TARGET(hub_import_receipt, Shape::json) {
    auto receipt = hub::HfImportReceipt::from_json(input);
    if (!receipt.ok()) return outcome(receipt);
    return reads_back(*receipt, receipt->to_json(), hub::HfImportReceipt::from_json, "receipt");
}

// The manifest, then the consumer plan export-info and consume-plan build.
VOSTREL_FUZZ_TARGET(bundle_manifest, Shape::json) {
    auto manifest = training::parse_training_bundle_manifest(input);
    if (!manifest.ok()) return outcome(manifest);
    auto text = manifest->to_json();
    if (!text.ok()) return "accepted manifest cannot be written: " + outcome(text);
    auto back = training::parse_training_bundle_manifest(*text);
    if (!back.ok()) return kNoReadBack;
    auto again = back->to_json();
    if (!again.ok() || *again != *text) return kNoReadBack;
    auto all = training::build_consumer_plan(*manifest, std::nullopt);
    if (!all.ok()) return "consumer plan: " + outcome(all);
    if (!manifest->splits.empty()) {
        auto one = training::build_consumer_plan(*manifest, manifest->splits.begin()->first);
        if (!one.ok()) return "split consumer plan: " + outcome(one);
    }
    return "ok";
}

VOSTREL_FUZZ_TARGET(repository_lock, Shape::json) {
    using Lock = schemas::RepositoryIntegrationLock;
    auto lock = Lock::from_json(input);
    if (!lock.ok()) return outcome(lock);
    return reads_back(*lock, Lock::to_json(*lock), Lock::from_json, "lock");
}

// What a resume reads from the attempt's plan.json, after its size and links.
VOSTREL_FUZZ_TARGET(run_plan, Shape::json) {
    auto plan = run::parse_plan(input);
    if (!plan.ok()) return outcome(plan);
    const std::string text = plan->to_pretty();
    auto back = run::parse_plan(text);
    if (!back.ok() || back->to_pretty() != text) return kNoReadBack;
    return "ok";
}
