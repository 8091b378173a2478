// The private working directory of one transform, the end-to-end run inside
// it (staging, SQL gate, provider probe and execution, verification), and
// the path rules of the files the transform commands create.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/temp_dir.hpp"
#include "platform/json/value.hpp"
#include "transform/output_verification.hpp"
#include "transform/records.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

inline constexpr int kSandboxAttempts = fs::PrivateTempDir::kAttempts;
inline constexpr std::string_view kCandidateName = "provider-candidate.jsonl";
inline constexpr std::string_view kCanonicalName = "canonical.jsonl";
inline constexpr std::string_view kProviderTempName = "temp";

// Owns ".vostrel-transform-<pid>-<attempt>" (mode 0700); removes it with
// everything in it when dropped.
class Sandbox {
public:
    static Result<Sandbox> create(const std::filesystem::path& parent);

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    explicit Sandbox(fs::PrivateTempDir dir) : dir_(std::move(dir)) {}
    fs::PrivateTempDir dir_;
};

// Removes the sandboxes in parent whose owner process is gone.
void sweep_stale_sandboxes(const std::filesystem::path& parent);

struct TransformRun {
    Sandbox sandbox;
    std::vector<StagedTransformSource> sources;
    TransformProviderIdentity provider;
    VerifiedTransformOutput output;  // canonical.jsonl, still inside the sandbox
};

// Stages, checks the query, probes the provider (while the inputs are being
// staged), executes and verifies; `provider` is the identity the probe gave.
// Given the output an accepted plan expects, the verification follows the
// provider's writing; the result is the same without it.
Result<TransformRun> run_transform(const std::vector<TransformInputSpec>& inputs, const std::string& sql,
                                   const std::vector<json::Value>& parameters, const std::string& id_field,
                                   const std::filesystem::path& python, const TransformLimits& limits, Sandbox sandbox,
                                   const TransformExpectedOutput* expected = nullptr);

TransformExpectedOutput expected_output(const VerifiedTransformOutput& output);

// The absolute path at which a new file is to be created: nothing may be
// there yet, and the parent is resolved.
Result<std::filesystem::path> resolve_new_path(const std::filesystem::path& path, std::string_view label);

// "<output>.vostrel.transform.json", invalid UTF-8 replaced by U+FFFD.
std::filesystem::path transform_receipt_path(const std::filesystem::path& output);

}  // namespace vostrel_core::transform
