// Arms that set up or demonstrate the system: tutorial, repository-install
// and repository-check.
#include "agent/contract.hpp"
#include "agent/repository_integration.hpp"
#include "agent/tutorial.hpp"
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"

namespace vostrel_core::main::arms {

// Each arm calls one agent function, turns the returned artifact into JSON and wraps it in an
// envelope. Where there is a follow-up command, its arguments are filled from the artifact, so the
// caller can run it without looking anything up. A failed call leaves through TRY before any
// envelope is built. The tutorial arm has a fixed decision, while the two repository arms take
// theirs from the artifact and add the agent contract id.
ArmResult run_tutorial(const Tutorial& c) {
    agent::TutorialArtifact artifact = TRY(agent::run_tutorial(c.output));
    std::vector<NextAction> next = {{"export-info",
                                     {artifact.manifest_path, "--verify", "--expect-bundle", artifact.bundle_id,
                                      "--expect-revision", artifact.revision_id},
                                     {},
                                     {}}};
    return envelope("tutorial_completed", "ready", json::to_value(artifact), next);
}

ArmResult run_repository_install(const RepositoryInstall& c) {
    // The command's switches are opt-outs and the installer's are opt-ins, so with both left false
    // the hook and the workflow are requested.
    agent::RepositoryInstallArtifact artifact =
        TRY(agent::install_repository(c.root, c.states, {.hook = !c.no_hook, .workflow = !c.no_github_actions}));
    std::vector<NextAction> next = {{"repository-check", {"--root", artifact.root}, {}, {}}};
    std::string decision = artifact.decision;
    return contract_envelope("repository_integration_installed", decision, json::to_value(artifact), next,
                             agent::agent_contract_id());
}

ArmResult run_repository_check(const RepositoryCheck& c) {
    agent::RepositoryCheckArtifact artifact = TRY(agent::check_repository(c.root, {.ci = c.ci}));
    std::string decision = artifact.decision;
    // No next action is offered here, whatever the decision is.
    return contract_envelope("repository_integration_checked", decision, json::to_value(artifact), {},
                             agent::agent_contract_id());
}

}  // namespace vostrel_core::main::arms
