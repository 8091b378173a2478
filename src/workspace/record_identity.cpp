// The keyed JSONL share of workspace identity: the root's dataset identity
// and the accepted reviews a JSONL history names.
#include "records/policy.hpp"
#include "records/state_store.hpp"
#include "review/review_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {

// The identity itself needs just the id field and the ids of state and policy, but the objects
// behind those ids are loaded too, so a root whose state or policy cannot be loaded fails here.
// The formula must stay the one initialisation used for the descriptor. Each object loaded is
// added to read, state files first and then the policy.
Result<std::string> JsonlRecordAdapter::root_dataset_id(const store::WorkspaceStore& store,
                                                        const WorkspaceConfig& config,
                                                        const store::DatasetRevision& root,
                                                        std::vector<ProvenFile>& read) const {
    const std::string& state_id = store::state_id(root);
    records::JsonlRecordStateBundle bundle = TRY(records::load_record_state(store, state_id));
    add_record_state_files(read, bundle.state());
    const std::optional<std::string>& policy = config.quality_policy_id();
    if (!policy) return record_dataset_id(config.id_field(), state_id);
    TRY(records::load_jsonl_quality_policy(store, *policy));
    read.push_back(object_read(store::kJsonlPolicies, *policy));
    return record_dataset_id_with_policy(config.id_field(), state_id, *policy);
}

// It must review the revision's record state, pass, and carry the
// workspace's policy (or none).
Status JsonlRecordAdapter::check_accepted_review(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                                 const store::DatasetRevision& revision,
                                                 std::vector<ProvenFile>& read) const {
    // accepted_report_id is dereferenced without a test, so the caller must pass a revision that
    // has one.
    review::ReviewReport report = TRY(review::load_review(store, *revision.accepted_report_id));
    read.push_back(object_read(store::kReviews, *revision.accepted_report_id));
    // For a state id X the report's candidate must be exactly "recordstate:X"; a passing review of
    // another state does not count.
    if (report.candidate != "recordstate:" + store::state_id(revision) ||
        report.policy.status != review::ReviewStatus::Pass)
        return make_error("accepted JSONL review does not match its revision");
    const std::optional<std::string> named = report.metadata_string("quality_policy_id");
    const std::optional<std::string>& pinned = config.quality_policy_id();
    if (!pinned) {
        if (named) return make_error("policy-free JSONL revision names a quality policy");
        return {};
    }
    // Both sides are optionals and pinned is set here, so a report that names no policy differs
    // from it and is refused as well.
    if (named != pinned) return make_error("accepted JSONL review does not match the workspace policy");
    return {};
}

}  // namespace vostrel_core::workspace
