// The exact sealed JSONL state a view, bundle or consumption plan was cut
// from, with how far its content was checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::training {

// The two values assurance may hold in a binding that passes validate. They go into the JSON form
// as they stand, so changing one changes what is written and what is accepted.
inline constexpr std::string_view kAssuranceStructural = "structural";
inline constexpr std::string_view kAssuranceQualityPolicy = "quality_policy";

// A plain aggregate that create fills by position. Reordering the string members would still
// compile there but put the identities into the wrong fields, so keep both in step.
struct TrainingSourceBinding {
    std::string dataset_id;
    std::string revision_id;
    std::string state_id;
    // Compared by inspect_subset_view with the identity of the lines it read, which ties the
    // binding to content and not to a path.
    std::string dataset_content_id;
    // The member looked up in a record object to find its identity.
    std::string id_field;
    std::string assurance;
    std::optional<std::string> quality_policy_id;
    std::optional<std::string> accepted_report_id;

    // Assurance follows from the presence of a quality policy.
    static Result<TrainingSourceBinding> create(std::string dataset_id, std::string revision_id, std::string state_id,
                                                std::string dataset_content_id, std::string id_field,
                                                std::optional<std::string> quality_policy_id,
                                                std::optional<std::string> accepted_report_id);
    Status validate() const;

    // Compares memberwise, so the same content bound under two revisions is unequal.
    bool operator==(const TrainingSourceBinding&) const = default;

    static constexpr std::string_view kJsonName = "TrainingSourceBinding";
    static constexpr auto json_fields() {
        using T = TrainingSourceBinding;
        return json::fields(json::field<&T::dataset_id>("dataset_id"), json::field<&T::revision_id>("revision_id"),
                            json::field<&T::state_id>("state_id"),
                            json::field<&T::dataset_content_id>("dataset_content_id"),
                            json::field<&T::id_field>("id_field"), json::field<&T::assurance>("assurance"),
                            json::field<&T::quality_policy_id>("quality_policy_id"),
                            json::field<&T::accepted_report_id>("accepted_report_id"));
    }
};

}  // namespace vostrel_core::training
