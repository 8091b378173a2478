// The training run a run plan is bound to, and its identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::run {

struct RunConsumptionBinding {
    std::string consumer;  // python, pytorch or huggingface
    std::string run_id;
    std::string run_dir;  // a public run path, as the caller wrote it

    static constexpr std::string_view kJsonName = "RunConsumptionBinding";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(json::field<&RunConsumptionBinding::consumer>("consumer"),
                            json::field<&RunConsumptionBinding::run_id>("run_id"),
                            json::field<&RunConsumptionBinding::run_dir>("run_dir"));
    }
    bool operator==(const RunConsumptionBinding&) const = default;
};

inline constexpr std::string_view kConsumeOptionsMessage =
    "--consume requires --consumer, --run-id, and --run-dir; example: --consume --consumer pytorch --run-id "
    "training-001 --run-dir runs/training-001";

// The binding the consumption options ask for, none without the flag; an
// argument error of the command on failure. Values given without the flag
// are refused rather than ignored.
Result<std::optional<RunConsumptionBinding>> run_consumption_binding(
    bool consume, const std::optional<std::string>& consumer, const std::optional<std::string>& run_id,
    const std::optional<std::filesystem::path>& run_dir);

// "consume_" and 64 hex digits; the checks fail with "INVALID_RUN_PLAN".
Result<std::string> derive_consumption_id(const RunConsumptionBinding& binding);

}  // namespace vostrel_core::run
