/*
 * Carries one transform from raw SQL and input specs to a verified output file, all inside a
 * private directory. The query is judged first, but its verdict is held back until the inputs are
 * staged. Only an accepted query starts the identity probe and the provider process, which overlap
 * with staging. The provider's reported result is then checked against an independent verification
 * before the run is returned. Ownership of the directory travels with the result, so the output
 * lasts as long as the returned sandbox does.
 */
#include "transform/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

// Creation and sweeping share this string; if they differed, the sweep's pattern would no longer
// match the directories made here.
constexpr std::string_view kSandboxPurpose = "vostrel-transform";

// The provider probe on a thread of its own. Without a thread it runs when
// waited for; an exception it throws is rethrown there.
class BackgroundProbe {
public:
    // Path and limits are copied into members, so the thread does not depend on the caller's
    // arguments. It starts in the body, once all the members it touches are constructed.
    BackgroundProbe(const stdfs::path& python, const TransformLimits& limits) : python_(python), limits_(limits) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    // The thread holds this object's address, so the object must not move; deleting the copies
    // suppresses the implicit moves too.
    BackgroundProbe(const BackgroundProbe&) = delete;
    BackgroundProbe& operator=(const BackgroundProbe&) = delete;
    // Destroying a joinable std::thread terminates the process, so an early return from
    // run_transform waits here until the probe has finished.
    ~BackgroundProbe() { join(); }

    Result<TransformProviderIdentity> wait() {
        join();
        // After the join, both members being empty means that no thread ever ran, so the probe
        // runs now on the caller's thread.
        if (!result_ && !failure_) run();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        // The result is moved out, so wait() is meant to be called once per probe.
        return std::move(*result_);
    }

private:
    void run() {
        try {
            result_.emplace(probe_transform_provider(python_, limits_));
        } catch (...) {
            // An exception leaving a thread's function would terminate the process, so it is
            // parked here for wait().
            failure_ = std::current_exception();
        }
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    stdfs::path python_;
    TransformLimits limits_;
    std::optional<Result<TransformProviderIdentity>> result_;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

void sweep_stale_sandboxes(const stdfs::path& parent) {
    fs::sweep_leftovers(parent, fs::PrivateTempDir::pattern(kSandboxPurpose));
}

Result<Sandbox> Sandbox::create(const stdfs::path& parent) {
    stdfs::path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve transform sandbox parent");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(canonical), "cannot create transform sandbox");
    auto created =
        TRY_CTX(fs::PrivateTempDir::create(dir, kSandboxPurpose, canonical), "cannot create transform sandbox");
    // An empty value is not a failed call: creation reported no error but yielded no directory, so
    // an error is made here.
    if (!created) return make_error("cannot allocate transform sandbox");
    return Sandbox(std::move(*created));
}

// The sandbox is taken by value: on every early return it is destroyed with the run, and only
// success hands it back to the caller.
Result<TransformRun> run_transform(const std::vector<TransformInputSpec>& inputs, const std::string& sql,
                                   const std::vector<json::Value>& parameters, const std::string& id_field,
                                   const stdfs::path& python, const TransformLimits& limits, Sandbox sandbox,
                                   const TransformExpectedOutput* expected) {
    // The gate needs only the aliases, which the inputs name before staging;
    // its verdict still waits for staging's.
    std::vector<std::string> aliases;
    for (const auto& input : inputs) aliases.push_back(input.alias);
    // The result is kept unexamined, so when both the query and staging fail, the staging error is
    // the one returned.
    auto query = validate_transform_query(sql, parameters, aliases, id_field,
                                          SqlPolicyLimits{limits.sql_bytes, limits.parameters, limits.parameter_bytes});
    // The probe and the execution's interpreter start while the inputs are
    // copied; a query the gate refuses starts no provider at all.
    std::optional<BackgroundProbe> probe;
    std::optional<StartedProvider> executor;
    if (query.ok()) {
        probe.emplace(python, limits);
        executor.emplace(start_transform_provider(python));
    }
    auto staged_sources = stage_transform_sources(inputs, sandbox.path(), limits);
    if (!staged_sources.ok()) {
        if (probe) {
            // A stop request the probe took is still the command's to report.
            auto probed = probe->wait();
            // Other probe errors are dropped here in favour of the staging error.
            if (!probed.ok() && probed.error().find<process::TerminatedError>()) return std::move(probed).error();
        }
        return std::move(staged_sources).error();
    }
    std::vector<StagedTransformSource> staged = std::move(staged_sources).value();
    // Must precede the use of probe and executor: both are filled only when the query passed.
    ValidatedTransformQuery validated = TRY(std::move(query));
    TransformProviderIdentity provider = TRY(probe->wait());
    // A stop request that came while staging needs no provider executed.
    TRY(process::check_termination());

    const stdfs::path temp = sandbox.path() / kProviderTempName;
    // The directory must be new; an existing entry makes mkdir fail with EEXIST and ends the run.
    if (::mkdir(temp.c_str(), 0777) != 0) return Error::last_os();
    const stdfs::path candidate = sandbox.path() / kCandidateName;
    const stdfs::path canonical = sandbox.path() / kCanonicalName;
    std::string correlation = transform_correlation_id(sql, staged);
    ProviderRequest request =
        TRY(ProviderRequest::execute(std::move(correlation), provider, staged, sql, parameters, id_field, candidate,
                                     temp, limits, validated.sql_content_id));
    std::optional<FollowedVerification> followed;
    // Set up before execution starts, so that it can read the candidate while the provider is
    // still writing it.
    if (expected) followed.emplace(candidate, sandbox.path(), id_field, expected->schema, limits, expected->rows);
    ProviderExecutionSummary summary =
        TRY(execute_transform_provider(std::move(*executor), request, std::chrono::seconds(limits.wall_time_seconds)));
    // The row count is known only now: a query without ORDER BY passes with 1 row and fails with
    // 2.
    TRY(validated.validate_output_rows(summary.rows));
    std::optional<VerifiedTransformOutput> verified;
    if (followed) verified = followed->take(summary.schema, canonical);
    // The full pass over the finished candidate runs when nothing was followed or following gave
    // no output.
    if (!verified)
        verified = TRY(verify_transform_candidate_mode(summary.candidate_path, canonical, id_field, summary.schema,
                                                       limits, CandidateMode::write_canonical));
    VerifiedTransformOutput output = std::move(*verified);
    // The provider's own counts are only a claim: if it reports 10 rows and verification counted
    // 9, the run fails.
    if (summary.rows != output.rows || summary.bytes != output.bytes)
        return Error::marker(TransformDriftError("provider metadata does not match the independently verified output"));
    cleanup_candidate(summary.candidate_path);
    return TransformRun{std::move(sandbox), std::move(staged), std::move(provider), std::move(output)};
}

// Condenses a verified output into the form a later run takes as its expectation; run_transform
// reads only the schema and rows from it.
TransformExpectedOutput expected_output(const VerifiedTransformOutput& output) {
    return TransformExpectedOutput{output.schema, output.rows, output.bytes, output.unique_ids,
                                   output.output_content_id};
}

Result<stdfs::path> resolve_new_path(const stdfs::path& path, std::string_view label) {
    if (fs::path_exists_no_follow(path)) return core::raise(core::OutputExistsError());
    stdfs::path parent = path.parent_path();
    // A bare name such as out.jsonl has an empty parent, which stands for the current directory.
    if (parent.empty()) parent = ".";
    stdfs::path canonical =
        TRY_CTX(fs::canonicalize(parent), "cannot resolve " + std::string(label) + " parent directory");
    stdfs::path name = path.filename();
    // An empty path reaches this point with "." as its parent and is refused here.
    if (name.empty() || name == "." || name == "..") return invalid(std::string(label) + " has no file name");
    return canonical / name;
}

stdfs::path transform_receipt_path(const stdfs::path& output) {
    // The suffix is appended, not swapped for the extension, so out.csv and out.jsonl get
    // different receipts.
    return stdfs::path(fs::path_text_lossy(output) + ".vostrel.transform.json");
}

}  // namespace vostrel_core::transform
