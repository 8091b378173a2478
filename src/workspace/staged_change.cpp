/*
 * Answers the changeset forms of status, check, plan, seal and detached seal with one shared
 * failure. Each function returns the error made by not_built, and the parameters are unnamed
 * because none is read. A call therefore opens no store, scans no dataset and hands back no
 * artifact, whatever identifiers it is given.
 */
#include "workspace/staged_change.hpp"

namespace vostrel_core::workspace {
namespace {

// Unreachable while no selector resolves: change declarations are not recorded yet.
Error not_built() { return make_error("staged changesets are not built yet"); }

}  // namespace

Result<WorkspaceStatusArtifact> status_changeset(const Path&, std::uint64_t, const std::string&, const std::string&) {
    return not_built();
}
Result<WorkspaceCheckArtifact> check_changeset(const Path&, std::uint64_t, std::uint64_t, const std::string&,
                                               const std::string&) {
    return not_built();
}
Result<WorkspacePlanArtifact> plan_changeset(const Path&, std::uint64_t, const std::string&, const std::string&) {
    return not_built();
}
Result<WorkspaceSealArtifact> seal_changeset(const Path&, std::uint64_t, const std::string&,
                                             const std::optional<std::string>&, const std::string&,
                                             const std::string&) {
    return not_built();
}
// Takes no thread count, unlike the four functions above, and accepts an optional path last.
Result<WorkspaceSealArtifact> seal_changeset_detached(const Path&, const std::string&,
                                                      const std::optional<std::string>&, const std::string&,
                                                      const std::string&, const std::optional<Path>&) {
    return not_built();
}

}  // namespace vostrel_core::workspace
