// Arm of the view-check command.
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "platform/utf8.hpp"
#include "training/view_check.hpp"

namespace vostrel_core::main::arms {

// Checks a subset view recipe against the session's workspace and reports whether it can be
// exported. Only an exportable view gets a next action, an export command for which the caller
// still has to supply --output and --split; otherwise the decision is empty and nothing is
// suggested.
ArmResult run_view_check(const ViewCheck& c, workspace::Session& session) {
    training::ViewCheckArtifact artifact = TRY(training::check_subset_view(session, c.recipe));
    std::vector<NextAction> next;
    if (artifact.exportable)
        next.push_back({"export",
                        {"--state", artifact.state_dir, "--view", fs::path_text_lossy(c.recipe)},
                        {"--output", "--split"},
                        {}});
    std::string_view decision = artifact.exportable ? "export" : "empty";
    return envelope("subset_view_checked", decision, json::to_value(artifact), next);
}

}  // namespace vostrel_core::main::arms
