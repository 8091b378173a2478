// The transform provider as a child process: a fixed command line, an empty
// environment, its own process group, one request through standard input,
// bounded reads of its output, and a deadline after which the whole group
// is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/error.hpp"
#include "platform/process/child.hpp"
#include "transform/provider_protocol.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

inline constexpr std::chrono::seconds kProbeDeadline{5};
inline constexpr std::chrono::milliseconds kProviderPollInterval{5};
// How long the stream transfers may go on after the provider's group was
// killed, for output a process outside the group still holds open.
inline constexpr std::chrono::milliseconds kProviderStreamGrace{500};
inline constexpr std::string_view kProviderModule = "vostrel.providers.duckdb";

// The interpreter path must resolve to a regular file; returns it as given.
Result<std::filesystem::path> validate_provider_executable(const std::filesystem::path& python);

// "<python> -I -m vostrel.providers.duckdb" with no environment at all.
process::Command provider_command(const std::filesystem::path& python);

Result<TransformProviderIdentity> probe_transform_provider(const std::filesystem::path& python,
                                                           const TransformLimits& limits);

Result<ProviderExecutionSummary> execute_transform_provider(const std::filesystem::path& python,
                                                            const ProviderRequest& request,
                                                            std::chrono::nanoseconds deadline);

// An execution's provider started before its request is ready, so that its
// interpreter starts up meanwhile. A failure to check or start it is
// reported by the execution; dropped unused, the process group is killed.
class StartedProvider {
public:
    StartedProvider(StartedProvider&&) = default;

private:
    StartedProvider() = default;
    friend StartedProvider start_transform_provider(const std::filesystem::path& python);
    friend Result<ProviderExecutionSummary> execute_transform_provider(StartedProvider provider,
                                                                       const ProviderRequest& request,
                                                                       std::chrono::nanoseconds deadline);
    Result<std::filesystem::path> checked_ = std::filesystem::path();
    std::optional<Result<process::Child>> child_;
};

StartedProvider start_transform_provider(const std::filesystem::path& python);

// The same as above with a provider started before.
Result<ProviderExecutionSummary> execute_transform_provider(StartedProvider provider, const ProviderRequest& request,
                                                            std::chrono::nanoseconds deadline);

// Removes the candidate, ignoring every failure.
void cleanup_candidate(const std::filesystem::path& candidate);

Result<std::set<std::string>> directory_entries(const std::filesystem::path& directory);

}  // namespace vostrel_core::transform
