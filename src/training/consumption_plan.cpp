/*
 * Builds, checks, hashes and reads back training consumption plans. A plan made by create and one
 * parsed by from_json both pass validate_fields and compute_id, so either way the result carries
 * an identity that matches its content. The identity is taken over compact JSON, while the file
 * holds pretty JSON that includes the identity. One size limit bounds both the text to be written
 * and the file to be read.
 */
#include "training/consumption_plan.hpp"

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "training/errors.hpp"

namespace vostrel_core::training {

namespace {

constexpr std::string_view kPlanKind = "training_consumption_plan";
constexpr std::string_view kPlanIdentityName = "TrainingConsumptionPlan";
const std::string kTooLarge =
    "training consumption plan exceeds " + std::to_string(kMaxConsumptionPlanBytes) + " bytes";

using PlanIdentityCodec =
    json::TableOf<TrainingConsumptionPlan, TrainingConsumptionPlan::identity_fields, kPlanIdentityName>;

// Takes code points, not bytes: 0x80 to 0x9f need two bytes each in UTF-8, so a test on single
// bytes could not tell them from parts of ordinary characters.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

Status validate_run_id(std::string_view run_id) {
    const std::string message = "training consumption run ID must contain 1 to 256 non-control UTF-8 bytes";
    // The limit counts bytes, so 128 two-byte characters fit and 129 do not. Validity is settled
    // here because the loop below decodes without checking.
    if (run_id.empty() || run_id.size() > 256 || !utf8::is_valid(run_id)) return argument(message);
    // The loop has no step of its own; decode_at moves pos past the code point it returns.
    for (std::size_t pos = 0; pos < run_id.size();)
        if (is_control(utf8::decode_at(run_id, pos))) return argument(message);
    return {};
}

Status validate_consumer(std::string_view consumer) {
    if (consumer != "python" && consumer != "pytorch" && consumer != "huggingface")
        return argument("training consumption consumer must be python, pytorch, or huggingface");
    return {};
}

Result<TrainingConsumptionPlan> TrainingConsumptionPlan::create(std::string run_id, std::string consumer,
                                                                std::string manifest_path, std::string run_dir,
                                                                TrainingConsumerPlan consumer_plan, std::string split) {
    // Must come before front(), which is undefined on an empty vector.
    if (consumer_plan.splits.empty()) return make_error("training consumption requires one selected split");
    TrainingConsumerSplit& taken = consumer_plan.splits.front();
    // Equal totals show that the consumer plan covers this split alone: a split of 80 records in a
    // consumer plan of 100 is refused.
    if (taken.name != split || taken.records == 0 || taken.shards.empty() || taken.records != consumer_plan.records ||
        taken.bytes != consumer_plan.bytes)
        return argument("training consumption split must contain verified records");

    TrainingConsumptionPlan plan;
    plan.namespace_ = "vostrel";
    plan.kind = kPlanKind;
    plan.schema_version = 1;
    plan.run_id = std::move(run_id);
    plan.consumer = std::move(consumer);
    plan.manifest_path = std::move(manifest_path);
    plan.run_dir = std::move(run_dir);
    plan.bundle_id = std::move(consumer_plan.bundle_id);
    plan.source = std::move(consumer_plan.source);
    plan.split = std::move(split);
    plan.records = taken.records;
    plan.bytes = consumer_plan.bytes;
    plan.shards = std::move(taken.shards);
    // Also catches what the test above leaves out, such as zero bytes or a shard that names
    // another split.
    TRY(plan.validate_fields());
    // Computed last because it covers all the other fields; changing one afterwards would leave
    // the identity out of date.
    plan.consumption_plan_id = TRY(plan.compute_id());
    return plan;
}

// Does not look at consumption_plan_id, so create can call it before the identity exists.
Status TrainingConsumptionPlan::validate_fields() const {
    if (namespace_ != "vostrel" || kind != kPlanKind || schema_version != 1)
        return make_error("unsupported training consumption plan identity or schema");
    TRY(validate_run_id(run_id));
    TRY(validate_consumer(consumer));
    if (records == 0 || bytes == 0 || shards.empty())
        return make_error("training consumption plan must contain records and shards");
    for (const auto& shard : shards)
        if (shard.split != split) return make_error("training consumption plan contains a shard from another split");
    return {};
}

Result<std::string> TrainingConsumptionPlan::compute_id() const {
    core::ContentIdHasher hasher(core::kTrainingConsumptionPlan);
    json::UpdateSink sink(hasher);
    // The encoder feeds the hasher directly, without building the text first. Field order and the
    // compact layout are part of the identity: changing either gives existing plans a different
    // one, and from_json would then refuse them.
    json::encode<TrainingConsumptionPlan, PlanIdentityCodec>(sink, *this, json::Layout::compact);
    return hasher.content_id();
}

Result<std::string> TrainingConsumptionPlan::to_file_text() const {
    std::string text = json::encode_pretty(*this);
    if (text.size() > kMaxConsumptionPlanBytes) return make_error(kTooLarge);
    return text;
}

Result<TrainingConsumptionPlan> TrainingConsumptionPlan::read_file(const fs::Fd& file) {
    // Taken from the open descriptor, so it describes the file that is read even if the path now
    // names another.
    struct stat st = TRY(fs::fstat(file));
    fs::LoadMessages messages;
    messages.too_large = kTooLarge;
    return from_json(TRY(fs::read_regular(file, st, kMaxConsumptionPlanBytes, fs::LinkCount::any, messages)));
}

Result<TrainingConsumptionPlan> TrainingConsumptionPlan::from_json(std::string_view bytes) {
    if (!utf8::is_valid(bytes))
        return make_error(utf8::invalid_sequence_message(bytes))
            .context("training consumption plan is not valid UTF-8");
    // Works on the raw bytes and before decoding, because a decoded plan no longer shows that a
    // member such as "split" was given twice.
    TRY_CTX(json::reject_duplicate_json_members(bytes), "invalid training consumption plan");
    TrainingConsumptionPlan plan =
        TRY_CTX(json::decode<TrainingConsumptionPlan>(bytes), "invalid training consumption plan");
    TRY(plan.validate_fields());
    // Recomputed from the decoded fields, so whitespace in the file does not matter, but changing
    // records from 10 to 11 does. Whether this is the accepted plan is a separate question,
    // answered in inspect_training_consumption.
    std::string id = TRY(plan.compute_id());
    if (id != plan.consumption_plan_id)
        return make_error("training consumption plan identity does not match its content");
    return plan;
}

TrainingConsumptionRuntime TrainingConsumptionPlan::runtime(const std::filesystem::path& plan_path) const {
    TrainingConsumptionRuntime out;
    out.schema_version = schema_version;
    // Set without any check here, so the caller must have re-verified the bundle first, as
    // inspect_training_consumption does.
    out.verified = true;
    out.consumption_plan_id = consumption_plan_id;
    out.run_id = run_id;
    out.consumer = consumer;
    out.manifest_path = manifest_path;
    out.run_dir = run_dir;
    out.plan_path = fs::path_text_lossy(plan_path);
    out.bundle_id = bundle_id;
    out.source = source;
    out.split = split;
    out.records = records;
    out.bytes = bytes;
    out.shards = shards;
    return out;
}

}  // namespace vostrel_core::training
