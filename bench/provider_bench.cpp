// One transform run step by step with the real provider, timed per phase:
// staging, SQL gate, probe, provider execution, independent verification.
// Usage: provider_bench PYTHON INPUT WORKDIR SQL [PARAM_INTEGER...]
// (the input's alias is "src", its format taken from the extension).
// bench/provider_bench.py makes the input and times DuckDB beside it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "transform/provider_process.hpp"
#include "transform/provider_protocol.hpp"
#include "transform/sandbox.hpp"
#include "transform/sql_policy.hpp"

using namespace vostrel_core;
using namespace vostrel_core::transform;

namespace {

using Clock = std::chrono::steady_clock;

// Takes one SQL transform through its phases in order and prints their times as one JSON line.
// Each phase feeds the next: the staged copy of the input, the checked query and the probed
// provider go into a request, the provider writes a candidate from it, and the candidate is then
// verified. The clock restarts before each phase, so sandbox creation and request building stay
// out of the figures. The first phase that fails ends the run with its name on stderr.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail(const char* phase, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", phase, e.render().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: provider_bench PYTHON INPUT WORKDIR SQL [PARAM_INTEGER...]\n");
        return 2;
    }
    const std::filesystem::path python = argv[1], input = argv[2], work = argv[3];
    const std::string sql = argv[4];
    std::vector<json::Value> parameters;
    // Parameters are passed on as number text, straight from the command line.
    for (int i = 5; i < argc; ++i) parameters.push_back(json::Value::number_text(argv[i]));
    const auto ext = input.extension();
    // Any extension other than .csv and .parquet, including none, is treated as JSONL.
    const auto format = ext == ".csv"       ? TransformSourceFormat::csv
                        : ext == ".parquet" ? TransformSourceFormat::parquet
                                            : TransformSourceFormat::jsonl;
    const TransformLimits limits;

    auto sandbox = Sandbox::create(work);
    if (!sandbox.ok()) return fail("sandbox", sandbox.error());
    auto t = Clock::now();
    auto staged = stage_transform_sources({*TransformInputSpec::make("src", input, format)}, sandbox->path(), limits);
    if (!staged.ok()) return fail("staging", staged.error());
    const double staging = since(t);

    t = Clock::now();
    // The alias must be the one given to staging above, since it is the name the SQL uses for the
    // input. The key column "id" is likewise repeated in the request and in the verification.
    auto query = validate_transform_query(sql, parameters, {"src"}, "id",
                                          SqlPolicyLimits{limits.sql_bytes, limits.parameters, limits.parameter_bytes});
    if (!query.ok()) return fail("policy", query.error());
    const double policy = since(t);

    t = Clock::now();
    auto provider = probe_transform_provider(python, limits);
    if (!provider.ok()) return fail("probe", provider.error());
    const double probe = since(t);

    const auto temp = sandbox->path() / kProviderTempName;
    // The directory is created before the request that names it is built and run.
    std::filesystem::create_directory(temp);
    // The request ties together the staged sources, the probed provider and the content id from
    // the SQL gate, so it can be built only after those three phases have succeeded.
    auto request =
        ProviderRequest::execute(transform_correlation_id(sql, *staged), *provider, *staged, sql, parameters, "id",
                                 sandbox->path() / kCandidateName, temp, limits, query->sql_content_id);
    if (!request.ok()) return fail("request", request.error());
    t = Clock::now();
    auto summary = execute_transform_provider(python, *request, std::chrono::seconds(limits.wall_time_seconds));
    if (!summary.ok()) return fail("execute", summary.error());
    const double execute = since(t);

    t = Clock::now();
    auto output = verify_transform_candidate_mode(summary->candidate_path, sandbox->path() / kCanonicalName, "id",
                                                  summary->schema, limits, CandidateMode::write_canonical);
    if (!output.ok()) return fail("verification", output.error());
    const double verification = since(t);
    // The provider's own row and byte counts are compared with those found by verification. A
    // difference does not stop the output: the JSON line is still printed with false, and the exit
    // status becomes 1.
    const bool agrees = output->rows == summary->rows && output->bytes == summary->bytes;

    std::printf(
        "{\"input_bytes\":%llu,\"input_rows\":%llu,\"output_rows\":%llu,\"output_bytes\":%llu,"
        "\"provider_metadata_agrees\":%s,\"staging_s\":%.3f,\"policy_s\":%.6f,\"probe_s\":%.3f,"
        "\"execute_s\":%.3f,\"verification_s\":%.3f}\n",
        static_cast<unsigned long long>((*staged)[0].source.bytes),
        static_cast<unsigned long long>((*staged)[0].source.rows), static_cast<unsigned long long>(output->rows),
        static_cast<unsigned long long>(output->bytes), agrees ? "true" : "false", staging, policy, probe, execute,
        verification);
    return agrees ? 0 : 1;
}
