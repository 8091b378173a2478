// Blocking HTTP/1.1 GET over libcurl: certificate checks against the system
// trust store, redirects followed here (credential headers dropped on every
// hop, https to http refused), gzip bodies decoded, a connect time-out, a
// stall check and an optional speed floor on every request, and the received
// bytes capped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::http {

struct Header {
    std::string name;
    std::string value;
};

// The slowest a request may be. From the moment it is sent, redirects
// included, every window of window_seconds must bring at least
// bytes_per_second * window_seconds bytes of the final body (as decoded)
// until the body is complete, so a silent or dripping server is cut after one
// window; and the whole request must end within window_seconds plus the time
// its expected bytes take at bytes_per_second.
struct SpeedFloor {
    std::uint64_t bytes_per_second = 0;  // 0: no floor
    long window_seconds = 60;
};

struct ClientOptions {
    long connect_timeout_seconds = 30;
    // A transfer slower than this many bytes per second for low_speed_seconds
    // is aborted; 0 seconds: no such check.
    long low_speed_bytes = 1;
    long low_speed_seconds = 60;
    SpeedFloor floor;
    int max_redirects = 10;
    std::string user_agent = "vostrel-core";
};

struct Request {
    std::string url;
    std::vector<Header> headers;
    // Sent to the requested URL only, never to a redirect target.
    std::vector<Header> credentials;
    // Body bytes as received, before content decoding, per response.
    std::uint64_t max_received_bytes = UINT64_MAX;
    // The most body bytes the answer should take, for the speed floor's
    // deadline; UINT64_MAX: no deadline beyond the floor's windows.
    std::uint64_t expected_bytes = UINT64_MAX;
};

// The final response's status line and headers, as the body begins.
struct ResponseHead {
    long status = 0;
    std::string url;  // after redirects
    std::vector<Header> headers;
    // The first header of that name, compared without regard to ASCII case.
    const std::string* find(std::string_view name) const;
};

// Receives the decoded body of the final response.
class BodySink {
public:
    // The head is known; nothing of the body has arrived yet.
    virtual Status begin(const ResponseHead& head) = 0;
    // Returns false to stop the transfer quietly (the sink has what it needs).
    virtual Result<bool> write(std::string_view bytes) = 0;

protected:
    ~BodySink() = default;
};

// What a GET produced once the final response head arrived: the head and the
// body's outcome (a sink refusal, a transport failure or the received-byte
// cap while reading it).
struct Response {
    ResponseHead head;
    Status body;
};

// Classifies the failure of a transfer cut at the speed floor, which keeps
// its own text ("response from <host> was too slow: ...").
class TransferTooSlowError final : public Marker {
public:
    std::string text() const override { return "transfer was too slow"; }
};

class Client {
public:
    static Result<Client> create(ClientOptions options = {});
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;
    ~Client();

    // Fails before the final head: transport failures, too many or unsafe
    // redirects, statuses of 400 and above ("HTTP status <n> for <url>"),
    // header values that are not header text, a server below the speed floor
    // ("response from <host> was too slow: ..."; the body's outcome says the
    // same once the body has begun). Error texts never hold header values.
    Result<Response> get(const Request& request, BodySink& sink) const;

private:
    Client(void* easy, ClientOptions options) : easy_(easy), options_(std::move(options)) {}
    void* easy_ = nullptr;  // CURL*
    ClientOptions options_;
};

// The body kept in memory, refused past max_bytes after content decoding
// (the request's max_received_bytes bounds it as received).
class StringBodySink final : public BodySink {
public:
    explicit StringBodySink(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
    Status begin(const ResponseHead&) override { return {}; }
    Result<bool> write(std::string_view bytes) override;
    std::string& body() { return body_; }

private:
    std::uint64_t max_bytes_;
    std::string body_;
};

// Tab and the visible ASCII characters with space.
bool is_header_text(std::string_view value);

}  // namespace vostrel_core::http
