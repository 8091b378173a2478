// The Hub client: endpoint and token from the environment, request URLs,
// GET with the bearer token, and failures turned into token-free messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/documents.hpp"
#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/http/client.hpp"
#include "platform/http/url.hpp"

namespace vostrel_core::hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
// A JSON answer is bounded by the bytes received, before content decoding.
inline constexpr std::uint64_t kMaxHubJsonBytes = 10'485'760;
// Our own bound on what a JSON answer decodes to, far above any real one:
// a small gzip answer may legitimately decode past the received bound, but
// not without limit (a decompression bomb would exhaust memory).
inline constexpr std::uint64_t kMaxDecodedHubJsonBytes = 268'435'456;
inline constexpr std::uint64_t kTreePageEntries = 1000;
inline constexpr std::uint64_t kMaxTreeEntries = 100'000;
inline constexpr std::uint64_t kMaxTreePages = 1000;

// The calls planning makes.
class HfHubMetadataClient {
public:
    virtual ~HfHubMetadataClient() = default;
    // The commit the Hub gives for the revision, unchecked.
    virtual Result<std::string> resolve_dataset_revision(std::string_view repo_id, std::string_view revision) = 0;
    // Every file of the repository at the commit, in the Hub's order.
    virtual Result<std::vector<HfImportFile>> list_dataset_files(std::string_view repo_id, std::string_view commit) = 0;
    // "<context>: " and the failure's outermost message, tokens removed.
    virtual Error sanitized(std::string_view context, const Error& failure) const;
};

// The call apply makes. The destination is created as a new file `name` in
// `dir` (never through a link) and holds exactly `size` bytes whose Hub
// object id is `oid`, flushed, on success; after a failure it may remain for
// the caller to remove.
class HfHubDownloadClient {
public:
    virtual ~HfHubDownloadClient() = default;
    virtual Status download_dataset_file(std::string_view repo_id, std::string_view commit, std::string_view path,
                                         std::uint64_t size, std::string_view oid, const fs::DirHandle& dir,
                                         std::string_view name) = 0;
    virtual Error sanitized(std::string_view context, const Error& failure) const;
};

// The speed floor of every Hub request: a silent or dripping server is cut
// after one window, a JSON answer ends within the window plus its received
// bound at the floor's rate, a download within the window plus its planned
// size at that rate. A weak definition, so that a test executable can link a
// shorter one.
http::SpeedFloor hub_speed_floor();
// The HTTP options of the Hub client: the floor, which also covers a stall.
http::ClientOptions hub_client_options();

// Looks up one environment variable; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

class HfHubHttpClient final : public HfHubMetadataClient, public HfHubDownloadClient {
public:
    // Reads HF_ENDPOINT, HF_TOKEN, HF_TOKEN_PATH, HF_HOME, XDG_CACHE_HOME and
    // HOME; sends nothing.
    static Result<HfHubHttpClient> from_environment(const Environment& env = process_environment(),
                                                    http::ClientOptions options = hub_client_options());

    Result<std::string> resolve_dataset_revision(std::string_view repo_id, std::string_view revision) override;
    Result<std::vector<HfImportFile>> list_dataset_files(std::string_view repo_id, std::string_view commit) override;
    Status download_dataset_file(std::string_view repo_id, std::string_view commit, std::string_view path,
                                 std::uint64_t size, std::string_view oid, const fs::DirHandle& dir,
                                 std::string_view name) override;

    // The endpoint, parsed again, with the segments and query appended.
    Result<http::Url> request_url(std::span<const std::string_view> segments,
                                  std::span<const std::pair<std::string_view, std::string_view>> query = {}) const;
    // A GET with the bearer token when there is one; any failure before the
    // response head is "Hugging Face Hub request failed: <redacted reason>".
    // The body may take max_received_bytes as received; expected_bytes sets
    // the speed floor's deadline.
    Result<http::Response> get(const std::string& url, http::BodySink& sink, std::uint64_t max_received_bytes,
                               std::uint64_t expected_bytes) const;

    // "<context>: <text>" with every token removed; no cause, no marker.
    Error sanitized(std::string_view context, std::string_view failure_text) const;
    // The same over the error's outermost message.
    Error sanitized(std::string_view context, const Error& failure) const override;

    bool has_token() const { return token_.has_value(); }

private:
    // A JSON answer's body that failed: a transfer cut at the speed floor
    // failed as the request, anything else as the decode of `decode`.
    Error body_failure(std::string_view decode, const Error& failure) const;

    HfHubHttpClient(std::string endpoint, std::optional<std::string> token, http::Client agent)
        : endpoint_(std::move(endpoint)), token_(std::move(token)), agent_(std::move(agent)) {}

    std::string endpoint_;
    std::optional<std::string> token_;
    http::Client agent_;
};

// The target of the first `rel="next"` part of a Link header; nullopt when
// there is none.
Result<std::optional<std::string>> next_page_link(std::string_view header);

}  // namespace vostrel_core::hub
