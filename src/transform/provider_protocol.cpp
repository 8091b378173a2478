/*
 * Builds the requests sent to the transform provider and decides which of its answers count. An
 * execution request is made only after the sandbox layout has been checked on disk, and is
 * rendered separately; the probe request is built and rendered in one step. An answer passes
 * through UTF-8, strict JSON and shape checks before its contents are compared with the protocol
 * constants and, for an execution, with the request. When the provider exits unsuccessfully, its
 * output is read as an error answer instead, with a generic protocol error as the fallback.
 */
#include "transform/provider_protocol.hpp"

#include <algorithm>

#include "core/identity.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "transform/errors.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

namespace stdfs = std::filesystem;

Error protocol_error(std::string reason) { return Error::marker(TransformProviderProtocolError(std::move(reason))); }

namespace {

// A POSIX path may hold arbitrary bytes, but JSON carries Unicode text. Such a path is refused,
// since it could not reach the provider unchanged.
Result<std::string> utf8_text(const stdfs::path& path) {
    if (!utf8::is_valid(path.native())) return make_error("transform path is not valid UTF-8");
    return path.native();
}

// UTF-8, strict, then the answer's own shape; each with its own reason.
struct AnswerReasons {
    std::string_view not_utf8, not_strict, bad_schema;
};

// Each stage replaces the underlying error with its own fixed reason, so no provider output ends
// up in the message. Duplicate members get a pass of their own on the raw text:
// {"rows":1,"rows":2} stops there, whatever decode would make of it.
template <class T>
Result<T> read_answer(std::string_view bytes, const AnswerReasons& reasons) {
    if (!utf8::is_valid(bytes)) return protocol_error(std::string(reasons.not_utf8));
    if (!json::reject_duplicate_json_members(bytes).ok()) return protocol_error(std::string(reasons.not_strict));
    auto answer = json::decode<T>(bytes);
    if (!answer.ok()) return protocol_error(std::string(reasons.bad_schema));
    return std::move(answer).value();
}

}  // namespace

Result<ProviderRequest> ProviderRequest::execute(std::string correlation_id,
                                                 TransformProviderIdentity expected_provider,
                                                 const std::vector<StagedTransformSource>& sources, std::string sql,
                                                 std::vector<json::Value> parameters, std::string id_field,
                                                 const stdfs::path& candidate_path, const stdfs::path& temp_directory,
                                                 TransformLimits limits, std::string ast_policy_digest) {
    // The parameters are not in this list: a query without any is complete.
    if (sources.empty() || correlation_id.empty() || sql.empty() || id_field.empty() || ast_policy_digest.empty())
        return invalid("transform provider request is incomplete");

    const stdfs::path first_parent = sources.front().staged_path.parent_path();
    if (first_parent.empty()) return make_error("staged transform source has no sandbox");
    // The first source's directory defines the sandbox, and the others are held to it. Comparing
    // canonical paths makes two spellings of one directory equal: with /l a link to /s, /l/a and
    // /s/b share a sandbox.
    stdfs::path sandbox = TRY_CTX(fs::canonicalize(first_parent), "cannot resolve transform sandbox");
    for (const auto& source : sources) {
        stdfs::path parent = source.staged_path.parent_path();
        // A bare file name has an empty parent; it becomes an error here and gets the same refusal
        // as a source in another directory.
        auto canonical = parent.empty() ? Result<stdfs::path>(make_error("")) : fs::canonicalize(parent);
        if (!canonical.ok() || *canonical != sandbox)
            return invalid("all transform sources must be inside one sandbox");
    }

    const stdfs::path candidate_parent = candidate_path.parent_path();
    if (candidate_parent.empty()) return make_error("transform candidate has no parent");
    // The parent is resolved instead of the candidate, which must not exist yet.
    stdfs::path candidate_dir =
        TRY_CTX(fs::canonicalize(candidate_parent), "cannot resolve transform candidate parent");
    // lstat looks at the name itself, so a temp directory that is a symlink fails the directory
    // test below even if its target is a directory.
    struct stat temp_st = TRY_CTX(fs::lstat(temp_directory), "cannot inspect transform temp directory");
    stdfs::path temp = TRY_CTX(fs::canonicalize(temp_directory), "cannot resolve transform temp directory");
    // The candidate must lie directly in the sandbox, while the temp directory may be deeper: for
    // sandbox /s, /s/out and /s/t/tmp pass, but a candidate /s/d/out fails. An lstat that succeeds
    // means the name is taken, if only by a dangling link.
    if (candidate_dir != sandbox || fs::lstat(candidate_path).ok() || !fs::is_directory(temp_st) ||
        !fs::within(temp, sandbox))
        return invalid("provider output and temp paths must be new paths inside the transform sandbox");

    ProviderRequest out;
    // The request carries the paths as the caller gave them; the canonical forms served only for
    // the comparisons above.
    out.candidate_path = TRY(utf8_text(candidate_path));
    out.temp_directory = TRY(utf8_text(temp_directory));
    for (const auto& source : sources) {
        out.sources.push_back(ProviderSource{source.source.alias, TRY(utf8_text(source.staged_path)),
                                             source.source.format, source.source.content_id, source.source.bytes,
                                             source.source.rows});
    }
    out.correlation_id = std::move(correlation_id);
    out.expected_provider = std::move(expected_provider);
    out.sql = std::move(sql);
    out.parameters = std::move(parameters);
    out.id_field = std::move(id_field);
    out.limits = limits;
    out.ast_policy_digest = std::move(ast_policy_digest);
    return out;
}

// Writes the members one by one in a fixed order, with the operation as a literal. A member added
// to the request has to be added here too, or the provider does not receive it.
Result<std::string> ProviderRequest::to_json() const {
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink, json::Layout::compact);
    w.begin_object();
    w.key("protocol");
    w.string(protocol);
    w.key("protocol_version");
    w.unsigned_integer(protocol_version);
    w.key("correlation_id");
    w.string(correlation_id);
    w.key("operation");
    w.string("execute");
    w.key("expected_provider");
    json::Codec<TransformProviderIdentity>::write(w, expected_provider);
    w.key("sources");
    json::Codec<std::vector<ProviderSource>>::write(w, sources);
    w.key("sql");
    w.string(sql);
    w.key("parameters");
    json::Codec<std::vector<json::Value>>::write(w, parameters);
    w.key("id_field");
    w.string(id_field);
    w.key("candidate_path");
    w.string(candidate_path);
    w.key("temp_directory");
    w.string(temp_directory);
    w.key("limits");
    json::Codec<TransformLimits>::write(w, limits);
    w.key("ast_policy_digest");
    w.string(ast_policy_digest);
    w.end_object();
    return out;
}

// The keys are sorted on writing, so the order of the push_back calls does not affect the bytes.
std::string probe_request(const TransformLimits& limits) {
    json::Object request;
    request.push_back("correlation_id", json::Value(kProbeCorrelation));
    request.push_back("limits", json::to_value(limits));
    request.push_back("operation", json::Value("probe"));
    request.push_back("protocol", json::Value(kProviderProtocol));
    request.push_back("protocol_version", json::Value(kProviderProtocolVersion));
    std::string out;
    json::StringSink sink(out);
    json::Writer(sink, json::Layout::compact).value(json::Value(std::move(request)), json::KeyOrder::sorted);
    return out;
}

// Derived from content, not random: the same SQL over the same sources in the same order gives the
// same ID on every run. Parameters and limits do not enter, so requests that differ only in those
// share one.
std::string transform_correlation_id(std::string_view sql, const std::vector<StagedTransformSource>& sources) {
    core::ContentIdHasher hasher(core::kTransformCorrelationV1);
    hasher.update(sql);
    for (const auto& source : sources) hasher.update(source.source.content_id);
    return hasher.content_id();
}

Result<TransformProviderIdentity> read_probe_answer(std::string_view stdout_bytes) {
    auto answer = TRY(read_answer<ProviderProbeResponse>(
        stdout_bytes,
        {"probe stdout is not UTF-8", "probe stdout is not strict JSON", "probe response has an invalid schema"}));
    // An "ok" status is not enough: the provider must also report lockdown support, or its
    // identity is not returned.
    if (answer.protocol != kProviderProtocol || answer.protocol_version != kProviderProtocolVersion ||
        answer.correlation_id != kProbeCorrelation || answer.status != "ok" || !answer.lockdown_supported)
        return protocol_error("provider probe did not prove the required lockdown");
    return std::move(answer.provider);
}

// Checks only the form of the answer; accept_execute_answer must still compare it with the
// request.
Result<ProviderResponse> read_execute_answer(std::string_view stdout_bytes) {
    return read_answer<ProviderResponse>(
        stdout_bytes, {"stdout is not UTF-8", "stdout is not strict JSON", "stdout has an invalid schema"});
}

// The provider identity is compared as a whole, and the limits are inclusive: with output_rows at
// 100, an answer of 100 rows passes and 101 fails. The counts are what the provider states; the
// candidate itself is not read here.
Status accept_execute_answer(const ProviderResponse& answer, const ProviderRequest& request) {
    const TransformLimits& limits = request.limits;
    if (answer.protocol != kProviderProtocol || answer.protocol_version != kProviderProtocolVersion ||
        answer.correlation_id != request.correlation_id || answer.status != "ok" ||
        !(answer.provider == request.expected_provider) || !answer.candidate_complete ||
        answer.schema.size() > limits.output_fields || answer.rows > limits.output_rows ||
        answer.bytes > limits.output_bytes)
        return protocol_error("provider response does not match the request contract");
    return {};
}

// Returns nothing for details it cannot vouch for; provider_failure then still reports the error,
// just without them.
std::optional<core::TransformLimitDetails> convert_limit_details(const std::optional<ProviderLimitDetails>& details) {
    if (!details) return std::nullopt;
    // Metric and unit must match as a pair: output_rows with rows is kept, output_rows with bytes
    // is dropped.
    static constexpr std::pair<std::string_view, std::string_view> kKept[] = {
        {"output_rows", "rows"}, {"output_bytes", "bytes"}, {"output_fields", "fields"}};
    bool known = std::any_of(std::begin(kKept), std::end(kKept), [&](const auto& pair) {
        return pair.first == details->metric && pair.second == details->unit;
    });
    // Details have to show a limit actually passed: limit 100 with 101 observed is kept, 100 with
    // 100 is dropped.
    if (!known || !(details->limit < details->observed)) return std::nullopt;
    return core::TransformLimitDetails{details->metric, details->observed, details->observed_is_lower_bound,
                                       details->limit, details->unit};
}

Error provider_failure(std::string_view stdout_bytes, std::string_view expected_correlation, std::string_view label,
                       std::uint64_t stderr_bytes) {
    // Output that fails a check here is no error of its own, as it would be in read_answer; it
    // leads to the fallback at the end.
    if (utf8::is_valid(stdout_bytes) && json::reject_duplicate_json_members(stdout_bytes).ok()) {
        auto answer = json::decode<ProviderErrorResponse>(stdout_bytes);
        // The correlation ID must match as well, and all three texts must be present, before the
        // provider's own words are passed on.
        if (answer.ok() && answer->protocol == kProviderProtocol &&
            answer->protocol_version == kProviderProtocolVersion && answer->correlation_id == expected_correlation &&
            answer->status == "error" && !answer->error.code.empty() && !answer->error.message.empty() &&
            !answer->error.remediation.empty()) {
            ProviderErrorDetails& e = answer->error;
            return Error::marker(TransformProviderExecutionError(
                std::move(e.code), std::move(e.message), std::move(e.remediation), convert_limit_details(e.details)));
        }
    }
    // Names only the label and the size of standard error, as in "provider probe exited
    // unsuccessfully (diagnostic bytes: 120)".
    return protocol_error(std::string(label) +
                          " exited unsuccessfully (diagnostic bytes: " + std::to_string(stderr_bytes) + ")");
}

}  // namespace vostrel_core::transform
