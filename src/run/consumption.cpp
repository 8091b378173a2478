/*
 * Builds the optional link between a run plan and its training run, and derives an identity from
 * it. The option check settles only whether the values are present together; their content is
 * checked when the identity is derived, so a binding can exist that has no valid identity.
 */
#include "run/consumption.hpp"

#include "core/identity.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"
#include "run/payload.hpp"

namespace vostrel_core::run {

namespace {

// What the identity is computed from: the binding's three values plus a schema version the binding
// itself does not carry.
struct ConsumptionPayload {
    std::uint8_t schema_version;
    std::string consumer;
    std::string run_id;
    std::string run_dir;
    static constexpr std::string_view kJsonName = "ConsumptionPayload";
    static constexpr auto json_fields() {
        using T = ConsumptionPayload;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::consumer>("consumer"),
                            json::field<&T::run_id>("run_id"), json::field<&T::run_dir>("run_dir"));
    }
};

Error argument_error(std::string_view message) {
    return command_error(RunCommandCode::InvalidArgument, std::string(message));
}

bool is_run_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

}  // namespace

Result<std::string> derive_consumption_id(const RunConsumptionBinding& binding) {
    TRY(validate_bounded_text("consumer", binding.consumer));
    if (binding.consumer != "python" && binding.consumer != "pytorch" && binding.consumer != "huggingface")
        return invalid("consumer", "must be python, pytorch, or huggingface");
    TRY(validate_bounded_text("run_id", binding.run_id));
    // Tighter than the 4096 bytes the bounded check admits. An ID of 129 characters or one holding
    // a slash or space fails here; "training-001" passes.
    bool allowed = binding.run_id.size() <= 128;
    for (char c : binding.run_id) allowed = allowed && is_run_id_byte(c);
    if (!allowed) return invalid("run_id", "must contain 1..=128 characters from [A-Za-z0-9._:-]");
    TRY(validate_bounded_text("run_dir", binding.run_dir));

    return payload_identity(core::kRunConsumption,
                            ConsumptionPayload{1, binding.consumer, binding.run_id, binding.run_dir});
}

Result<std::optional<RunConsumptionBinding>> run_consumption_binding(
    bool consume, const std::optional<std::string>& consumer, const std::optional<std::string>& run_id,
    const std::optional<std::filesystem::path>& run_dir) {
    if (!consume) {
        // A single stray value is enough to fail, so a forgotten --consume is noticed.
        if (consumer || run_id || run_dir) return argument_error(kConsumeOptionsMessage);
        return std::optional<RunConsumptionBinding>{};
    }
    if (!consumer || !run_id || !run_dir) return argument_error(kConsumeOptionsMessage);
    // The path ends up in a JSON string, so bytes that are not UTF-8 are refused while the error
    // can still name the option.
    if (!utf8::is_valid(run_dir->native())) return argument_error("--run-dir must be valid UTF-8");
    return std::optional<RunConsumptionBinding>{RunConsumptionBinding{*consumer, *run_id, run_dir->native()}};
}

}  // namespace vostrel_core::run
