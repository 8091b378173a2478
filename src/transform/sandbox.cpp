#include "transform/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"
#include "platform/process/termination.hpp"
#include "platform/utf8.hpp"
#include "transform/errors.hpp"
#include "transform/provider_process.hpp"
#include "transform/provider_protocol.hpp"
#include "transform/sql_policy.hpp"

namespace vostrel_core::transform {

namespace stdfs = std::filesystem;

namespace {

Error invalid_argument(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

constexpr std::string_view kSandboxPurpose = "vostrel-transform";

}  // namespace

void sweep_stale_sandboxes(const stdfs::path& parent) {
    fs::sweep_leftovers(parent, fs::PrivateTempDir::pattern(kSandboxPurpose));
}

Result<Sandbox> Sandbox::create(const stdfs::path& parent) {
    stdfs::path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve transform sandbox parent");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(canonical), "cannot create transform sandbox");
    auto created = TRY_CTX(fs::PrivateTempDir::create(dir, kSandboxPurpose, canonical), "cannot create transform sandbox");
    if (!created) return make_error("cannot allocate transform sandbox");
    return Sandbox(std::move(*created));
}

Result<TransformRun> run_transform(const std::vector<TransformInputSpec>& inputs, const std::string& sql,
                                   const std::vector<json::Value>& parameters, const std::string& id_field,
                                   const stdfs::path& python, const TransformLimits& limits, Sandbox sandbox,
                                   const TransformProviderIdentity* planned) {
    std::vector<StagedTransformSource> staged = TRY(stage_transform_sources(inputs, sandbox.path(), limits));
    std::vector<std::string> aliases;
    for (const auto& source : staged) aliases.push_back(source.source.alias);
    ValidatedTransformQuery query = TRY(validate_transform_query(
        sql, parameters, aliases, id_field, SqlPolicyLimits{limits.sql_bytes, limits.parameters, limits.parameter_bytes}));
    // A stop request that came while staging needs no provider started.
    TRY(process::check_termination());
    TransformProviderIdentity provider = planned ? *planned : TRY(probe_transform_provider(python, limits));

    const stdfs::path temp = sandbox.path() / kProviderTempName;
    if (::mkdir(temp.c_str(), 0777) != 0) return Error::last_os();
    const stdfs::path candidate = sandbox.path() / kCandidateName;
    const stdfs::path canonical = sandbox.path() / kCanonicalName;
    std::string correlation = transform_correlation_id(sql, staged);
    ProviderRequest request = TRY(ProviderRequest::execute(std::move(correlation), provider, staged, sql, parameters,
                                                           id_field, candidate, temp, limits, query.sql_content_id));
    auto executed = execute_transform_provider(python, request, std::chrono::seconds(limits.wall_time_seconds));
    if (!executed.ok() && planned) {
        const auto* failure = executed.error().find<TransformProviderExecutionError>();
        if (failure && failure->code == "PROVIDER_DRIFT")
            return Error::marker(TransformDriftError("transform provider changed after planning"));
    }
    ProviderExecutionSummary summary = TRY(std::move(executed));
    TRY(query.validate_output_rows(summary.rows));
    VerifiedTransformOutput output = TRY(verify_transform_candidate_mode(
        summary.candidate_path, canonical, id_field, summary.schema, limits, CandidateMode::write_canonical));
    if (summary.rows != output.rows || summary.bytes != output.bytes)
        return Error::marker(TransformDriftError("provider metadata does not match the independently verified output"));
    cleanup_candidate(summary.candidate_path);
    return TransformRun{std::move(sandbox), std::move(staged), std::move(provider), std::move(output)};
}

TransformExpectedOutput expected_output(const VerifiedTransformOutput& output) {
    return TransformExpectedOutput{output.schema, output.rows, output.bytes, output.unique_ids,
                                   output.output_content_id};
}

Result<stdfs::path> resolve_new_path(const stdfs::path& path, std::string_view label) {
    if (fs::path_exists_no_follow(path)) return core::raise(core::OutputExistsError());
    stdfs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    stdfs::path canonical =
        TRY_CTX(fs::canonicalize(parent), "cannot resolve " + std::string(label) + " parent directory");
    stdfs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return invalid_argument(std::string(label) + " has no file name");
    return canonical / name;
}

stdfs::path transform_receipt_path(const stdfs::path& output) {
    return stdfs::path(fs::path_text_lossy(output) + ".vostrel.transform.json");
}

}  // namespace vostrel_core::transform
