/*
 * Builds the description of the sealed state that training data is cut from and checks it field by
 * field. create derives the assurance, then passes the finished binding through validate before
 * handing it out. inspect_subset_view runs validate again on the binding it is given, so the rules
 * hold there however the binding was made.
 */
#include "training/source_binding.hpp"

#include "store/revision.hpp"

namespace vostrel_core::training {

namespace {
constexpr std::size_t kMaxIdFieldBytes = 1024;
}

Result<TrainingSourceBinding> TrainingSourceBinding::create(std::string dataset_id, std::string revision_id,
                                                            std::string state_id, std::string dataset_content_id,
                                                            std::string id_field,
                                                            std::optional<std::string> quality_policy_id,
                                                            std::optional<std::string> accepted_report_id) {
    // Presence alone decides here; whether the policy id is well formed is left to validate below.
    std::string assurance(quality_policy_id ? kAssuranceQualityPolicy : kAssuranceStructural);
    TrainingSourceBinding binding{std::move(dataset_id),         std::move(revision_id),       std::move(state_id),
                                  std::move(dataset_content_id), std::move(id_field),          std::move(assurance),
                                  std::move(quality_policy_id),  std::move(accepted_report_id)};
    TRY(binding.validate());
    return binding;
}

Status TrainingSourceBinding::validate() const {
    TRY(store::validate_content_id(dataset_id, "ds", "training source dataset_id"));
    TRY(store::validate_content_id(revision_id, "rev", "training source revision_id"));
    TRY(store::validate_content_id(state_id, "recordstate", "training source state_id"));
    TRY(store::validate_content_id(dataset_content_id, "records", "training source dataset_content_id"));
    // The limit counts bytes, not characters: 1024 bytes pass and 1025 fail, so a name in
    // multi-byte UTF-8 reaches it with fewer characters.
    if (id_field.empty() || id_field.size() > kMaxIdFieldBytes)
        return make_error("training source id_field is invalid");
    // Derived again instead of believed, because the members are public and assurance can be set
    // apart from the policy.
    const std::string_view expected = quality_policy_id ? kAssuranceQualityPolicy : kAssuranceStructural;
    if (assurance != expected) return make_error("training source assurance does not match its quality policy");
    if (quality_policy_id)
        TRY(store::validate_content_id(*quality_policy_id, "policy", "training source quality_policy_id"));
    // Checked independently of the policy, so a binding with structural assurance may still carry
    // a report id.
    if (accepted_report_id)
        TRY(store::validate_content_id(*accepted_report_id, "review", "training source accepted_report_id"));
    return {};
}

}  // namespace vostrel_core::training
