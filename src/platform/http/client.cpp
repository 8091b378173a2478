/*
 * Runs a GET as a loop of single requests on one reused curl handle, one turn per redirect hop.
 * Each turn sets every option anew and hands curl a Transfer, which the header, body and progress
 * callbacks fill in and get() reads once curl returns. Only a final response below 400 reaches the
 * sink: begin() when its head ends, then write() per decoded chunk. Failures before that point
 * become the result's error, later ones the response's body status. One FloorClock spans all hops.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/http/curl_library.hpp"
#include "platform/http/url.hpp"

namespace vostrel_core::http {

namespace {

CURL* easy_of(void* h) { return static_cast<CURL*>(h); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Line ends are trimmed at the back as well, so the bare CRLF that closes a head comes out empty.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Other 3xx statuses, such as 304, are not followed and count as final responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The speed floor over one request, its redirects included.
class FloorClock {
public:
    // The deadline is one window plus the time the expected bytes take. With 1000 bytes per
    // second, a 60-second window and 2500 expected bytes, whole is 2 and part is 500, giving 60000
    // + 2000 + 500 = 62500 ms. Without an expected size it stays at UINT64_MAX, which the elapsed
    // time never passes.
    FloorClock(const SpeedFloor& floor, std::uint64_t expected_bytes)
        : floor_(floor), window_ms_(static_cast<std::uint64_t>(std::max(floor.window_seconds, 1L)) * 1000) {
        if (floor_.bytes_per_second == 0) return;
        needed_per_window_ = saturating_product(floor_.bytes_per_second, window_ms_ / 1000);
        if (expected_bytes != UINT64_MAX) {
            const std::uint64_t whole = expected_bytes / floor_.bytes_per_second;
            const std::uint64_t part = (expected_bytes % floor_.bytes_per_second) * 1000 / floor_.bytes_per_second;
            deadline_ms_ = saturating_sum(window_ms_, saturating_sum(saturating_product(whole, 1000), part));
        }
        // The zero sample anchors the first window and keeps samples_ non-empty, which check()
        // relies on when it reads back() and front().
        samples_.push_back({0, 0});
    }

    // Why the request is too slow, given the final body's decoded bytes so
    // far; nothing while it keeps to the floor.
    std::optional<std::string> check(std::uint64_t body_bytes) {
        if (floor_.bytes_per_second == 0) return std::nullopt;
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        const auto now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // One sample a second keeps the history within the window's length.
        if (now - samples_.back().first >= 1000) samples_.push_back({now, body_bytes});
        if (now >= window_ms_) {
            // Old samples are dropped until the front one is the newest at or before the window's
            // start. At 75000 ms with a 60-second window the start is 15000, so of samples at
            // 14000 and 15200 the first stays, and the bytes since then are compared. The measured
            // span is thus never shorter than the window.
            const std::uint64_t window_start = now - window_ms_;
            while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
            if (body_bytes - samples_.front().second < needed_per_window_)
                return "under " + std::to_string(floor_.bytes_per_second) + " bytes per second over " +
                       std::to_string(window_ms_ / 1000) + " seconds";
        }
        // The message rounds up to whole seconds: 62500 ms reads as 63.
        if (now > deadline_ms_)
            return "not complete within " + std::to_string((deadline_ms_ + 999) / 1000) + " seconds";
        return std::nullopt;
    }

private:
    static std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }
    static std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
        return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
    }

    SpeedFloor floor_;
    // Time runs from construction, so get() builds the clock before its first hop.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t window_ms_;
    std::uint64_t needed_per_window_ = 0;
    std::uint64_t deadline_ms_ = UINT64_MAX;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> samples_;  // (milliseconds, body bytes)
};

std::string host_of(const std::string& url) {
    auto parsed = Url::parse(url);
    std::optional<std::string> host = parsed.ok() ? parsed->host() : std::nullopt;
    return host ? *host : std::string("the server");
}

// The state of one hop, shared with curl's callbacks.
struct Transfer {
    BodySink* sink = nullptr;
    std::uint64_t max_received = UINT64_MAX;
    FloorClock* floor = nullptr;
    // Redirect bodies are not counted, so this stays 0 until the final hop and the samples in the
    // shared FloorClock never run backwards.
    std::uint64_t body_bytes = 0;  // of the final response, as decoded
    std::optional<std::string> too_slow;
    ResponseHead head;
    bool head_done = false;
    bool body_phase = false;  // the final response's body is flowing to the sink
    bool stopped = false;     // the sink asked to stop
    bool too_large = false;
    std::optional<Error> sink_error;
};

// Curl calls this once per header line, without a terminating NUL. Returning anything but n makes
// curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts a new head, so headers gathered from an interim answer are discarded.
    // "HTTP/1.1 200 OK" yields 200 from the digits after the first space.
    if (line.starts_with("HTTP/")) {
        t->head.headers.clear();
        t->head_done = false;
        std::size_t space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos)
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        t->head.status = status;
        return n;
    }
    if (trim_ows(line).empty()) {
        // head_done stays false here, because the real answer's status line is still to come.
        if (t->head.status >= 100 && t->head.status < 200) return n;  // an interim answer
        t->head_done = true;
        // The sink is not told of redirects and errors; with body_phase still false, on_body()
        // discards their bodies.
        if (is_redirect(t->head.status) || t->head.status >= 400) return n;
        if (Status begun = t->sink->begin(t->head); !begun.ok()) {
            t->sink_error = std::move(begun).error();
            return 0;
        }
        t->body_phase = true;
        return n;
    }
    // A line that starts with blank space continues the previous header's value and is joined to
    // it by one space.
    if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
        t->head.headers.back().value += ' ';
        t->head.headers.back().value += trim_ows(line);
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->head.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Claiming the bytes as handled lets curl finish the response normally.
    if (!t->body_phase) return n;  // a redirect's or failure's body
    if (t->sink_error || t->stopped) return 0;
    t->body_bytes += n;
    Result<bool> more = t->sink->write(std::string_view(data, n));
    if (!more.ok()) {
        t->sink_error = std::move(more).error();
        return 0;
    }
    // Returning 0 makes curl report a write error; the stopped flag lets get() tell this wanted
    // end from a real failure.
    if (!*more) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// Curl also calls this while no data arrives, which is how a silent server gets caught by the
// floor. A non-zero return aborts the transfer, and the field set beforehand tells describe() why.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (received > 0 && static_cast<std::uint64_t>(received) > t->max_received) {
        t->too_large = true;
        return 1;
    }
    if ((t->too_slow = t->floor->check(t->body_bytes))) return 1;
    return 0;
}

// Owns the curl list. Curl keeps only the pointer, so the object must live until easy_perform()
// has returned.
class HeaderList {
public:
    ~HeaderList() {
        if (list_) loaded_curl().slist_free_all(list_);
    }
    // Refusing control characters keeps a CR or LF in a value from starting another header line.
    // The error gives at most the name, never the value.
    Status add(const Header& h) {
        if (!is_header_text(h.value) || h.name.empty() || !is_header_text(h.name))
            return make_error("HTTP header " + (is_header_text(h.name) ? h.name : std::string("name")) +
                              " is not valid header text");
        std::string line = h.name + ": " + h.value;
        // A failed append returns null and leaves the old list intact, so list_ is replaced only
        // on success and the destructor can still free it.
        curl_slist* next = loaded_curl().slist_append(list_, line.c_str());
        if (!next) return make_error("out of memory");
        list_ = next;
        return {};
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace

// The pointer refers into headers and is valid only until that vector changes.
const std::string* ResponseHead::find(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ignoring_case(h.name, name)) return &h.value;
    return nullptr;
}

bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

Result<bool> StringBodySink::write(std::string_view bytes) {
    // Comparing with the room left avoids overflow in a sum. With a limit of 10 and 8 bytes held,
    // 3 more are refused whole, since 3 > 2.
    if (bytes.size() > max_bytes_ - body_.size())
        return make_error("decoded response body exceeds " + std::to_string(max_bytes_) + " bytes");
    body_.append(bytes);
    return true;
}

Result<Client> Client::create(ClientOptions options) {
    const CurlEntryPoints& curl = *TRY(load_curl());
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // Global initialisation runs once per process. Its result is static, so later calls report a
    // first failure too.
    std::call_once(once, [&curl] { init = curl.global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return make_error(std::string("cannot initialise HTTP client: ") + curl.easy_strerror(init));
    CURL* easy = curl.easy_init();
    if (!easy) return make_error("cannot initialise HTTP client");
    return Client(easy, std::move(options));
}

// The source is left with a null handle, which its destructor skips; it must not be used for get()
// any more.
Client::Client(Client&& other) noexcept : easy_(std::exchange(other.easy_, nullptr)), options_(other.options_) {}

Client::~Client() {
    if (easy_) loaded_curl().easy_cleanup(easy_of(easy_));
}

// Although const, this reconfigures the one curl handle, so calls on the same client must not
// overlap.
Result<Response> Client::get(const Request& request, BodySink& sink) const {
    const CurlEntryPoints& curl = loaded_curl();
    CURL* easy = easy_of(easy_);
    std::string url = request.url;
    bool first_hop = true;
    FloorClock floor(options_.floor, request.expected_bytes);
    for (int redirects = 0;; ++redirects) {
        HeaderList headers;
        for (const Header& h : request.headers) TRY(headers.add(h));
        // Credentials go out on the first hop only, even if a redirect stays on the same host.
        if (first_hop)
            for (const Header& h : request.credentials) TRY(headers.add(h));

        Transfer t;
        t.sink = &sink;
        t.max_received = request.max_received_bytes;
        t.floor = &floor;
        char error_text[CURL_ERROR_SIZE] = {0};

        // Drops the previous hop's options, whose pointers refer to locals that are gone by now,
        // while open connections stay available for reuse.
        curl.easy_reset(easy);
        // libcurl's own setopt, without the type checks of its header's
        // macro: each value has its option's type (long, pointer, callback).
        curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Curl must not follow redirects itself: the loop below applies the credential, scheme and
        // count rules to each hop.
        curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Curl decodes gzip before calling on_body(), so the sink and body_bytes see decoded
        // bytes.
        curl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl.easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
        curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
        curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
        curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
        curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        // Progress callbacks are off by default; without this line neither the size cap nor the
        // speed floor would be enforced.
        curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        // The system trust store, at the locations OpenSSL's own tools honour.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
            curl.easy_setopt(easy, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl.easy_setopt(easy, CURLOPT_CAPATH, dir);

        const CURLcode rc = curl.easy_perform(easy);
        // error_text lives for this turn only, so the handle must not keep pointing at it.
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

        // The callbacks' own reasons come first, because curl's code for them says only that a
        // callback aborted.
        auto describe = [&]() -> Error {
            if (t.too_large)
                return make_error("response body exceeds " + std::to_string(request.max_received_bytes) + " bytes");
            if (t.too_slow)
                return make_error("response from " + host_of(url) + " was too slow: " + *t.too_slow)
                    .classified(TransferTooSlowError{});
            if (rc == CURLE_OPERATION_TIMEDOUT) {
                curl_off_t connected = 0;
                curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
                // Both time-outs share one curl code; a connect time of 0 marks the one where no
                // connection came about.
                if (connected == 0)
                    return make_error("connection was not established within " +
                                      std::to_string(options_.connect_timeout_seconds) + " seconds");
                return make_error("transfer stalled below " + std::to_string(options_.low_speed_bytes) +
                                  " bytes per second for " + std::to_string(options_.low_speed_seconds) + " seconds");
            }
            return make_error(error_text[0] ? std::string(error_text) : std::string(curl.easy_strerror(rc)));
        };

        // Once begin() has accepted the head the caller gets a Response, whatever happened
        // afterwards. A sink error outranks curl's code, and a quiet stop leaves the body status
        // ok.
        if (t.body_phase) {
            Response response{std::move(t.head), {}};
            response.head.url = url;
            if (t.sink_error)
                response.body = std::move(*t.sink_error);
            else if (!t.stopped && rc != CURLE_OK)
                response.body = describe();
            return response;
        }
        // Without body_phase, a sink error can only mean that begin() refused the head.
        if (t.sink_error) return std::move(*t.sink_error);
        // Tested before rc, so the status is reported even if reading the error's body failed.
        if (t.head_done && t.head.status >= 400)
            return make_error("HTTP status " + std::to_string(t.head.status) + " for " + url);
        if (rc != CURLE_OK) return describe();
        if (!t.head_done || !is_redirect(t.head.status)) return make_error("HTTP response ended before its head");

        char* location = nullptr;
        // Curl gives the target as an absolute URL in memory the handle owns, hence the copy into
        // next before the coming reset.
        curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        if (!location) return make_error("HTTP redirect without a location");
        // With a limit of 10, ten redirects are followed and the eleventh fails, so at most 11
        // requests go out.
        if (redirects >= options_.max_redirects)
            return make_error("too many redirects (more than " + std::to_string(options_.max_redirects) + ")");
        std::string next = location;
        auto from = Url::parse(url);
        auto to = Url::parse(next);
        if (!to.ok()) return make_error("HTTP redirect location is not a valid URL");
        if (from.ok() && from->scheme() == "https" && to->scheme() != "https")
            return make_error("redirect from https to " + to->scheme() + " refused");
        url = std::move(next);
        first_hop = false;
    }
}

}  // namespace vostrel_core::http
