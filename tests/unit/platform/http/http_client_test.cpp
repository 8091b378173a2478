/*
 * Runs the HTTP client against small loopback servers and checks redirects, size limits, gzip
 * decoding and cutoffs for slow transfers. A server answers from a background thread with text the
 * test supplies, whole or in timed pieces, and records the requests it read. Failures show up at
 * two levels: a 404 or a redirect loop fails the outer result, while a body cut by a size limit
 * leaves the outer result good and puts the error in its body field.
 */
#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vostrel_core::http {
namespace {

// Answers each connection on 127.0.0.1 with `respond(request_text)`; an
// empty answer keeps the connection open without a byte until shutdown. A
// paced server writes its answer's pieces one after another, `every` apart.
class CannedServer {
public:
    using Pieces = std::function<std::vector<std::string>(const std::string&)>;
    // Wraps a one-string answer as a single piece. An empty string becomes an empty list, which
    // serve takes as the sign to hold the connection open.
    explicit CannedServer(std::function<std::string(const std::string&)> respond)
        : CannedServer([respond = std::move(respond)](const std::string& request) {
              std::string answer = respond(request);
              return answer.empty() ? std::vector<std::string>() : std::vector<std::string>{std::move(answer)};
          }) {}
    explicit CannedServer(Pieces respond, std::chrono::milliseconds every = {})
        : respond_(std::move(respond)), every_(every) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays zero, so the kernel picks a free port; getsockname then reads it back for
        // url(). Listening starts before the thread does, so a client that connects early waits in
        // the backlog.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set first so that the stall and pacing loops end, and the shutdown wakes a blocked
    // accept. The join must come before the members go away, since serve uses them.
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    // One entry per accepted connection, in order of acceptance, appended before the answer goes
    // out.
    std::vector<std::string> requests;

private:
    // Handles one connection at a time, so a held or slowly paced answer keeps later clients
    // waiting.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            requests.push_back(request);
            std::vector<std::string> answer = respond_(request);
            if (answer.empty()) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                for (std::size_t i = 0; i < answer.size() && !stop_; ++i) {
                    if (i > 0) std::this_thread::sleep_for(every_);
                    // A client that cuts the transfer closes its end. MSG_NOSIGNAL turns the
                    // resulting SIGPIPE, which would kill the test process, into an error that
                    // ends the answer.
                    if (::send(c, answer[i].data(), answer[i].size(), MSG_NOSIGNAL) < 0) break;
                }
            }
            ::close(c);
        }
    }

    Pieces respond_;
    std::chrono::milliseconds every_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `extra` must be whole header lines, with their own line endings. Content-Length counts the body
// as sent, so for a gzip body it is the compressed size.
std::string ok_answer(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

// A gzip stream written in pieces: each piece flushed, so that it decodes
// as soon as it arrives.
class GzipPieces {
public:
    // Window bits 15 + 16: a gzip frame around the deflate stream.
    GzipPieces() { deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~GzipPieces() { deflateEnd(&z_); }
    // Continues the one stream held in z_, so pieces must be sent in the order they were made.
    // Z_FINISH writes the gzip trailer and ends the stream.
    std::string piece(std::string_view data, int flush = Z_SYNC_FLUSH) {
        // Sized for one deflate call, as no loop collects leftover output; the resize below trims
        // what deflate left unused.
        std::string out(deflateBound(&z_, data.size()) + 64, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, flush);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_{};
};

std::string gzip(std::string_view data) { return GzipPieces().piece(data, Z_FINISH); }

TEST(HttpClient, CredentialsStayOffRedirectTargets) {
    CannedServer target([](const std::string&) { return ok_answer("done", "Link: <x>; rel=\"next\"\r\n"); });
    CannedServer origin([&](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\nContent-Length: 0\r\n\r\n";
    });
    Client client = std::move(Client::create().value());
    StringBodySink sink(100);
    // The Accept header sits in the first list and must follow the redirect; the Authorization
    // header sits in the second and must reach the first host alone.
    Request request{origin.url(), {{"Accept", "application/json"}}, {{"Authorization", "Bearer secret"}}};
    auto response = client.get(request, sink);
    ASSERT_TRUE(response.ok()) << response.error().render();
    EXPECT_TRUE(response->body.ok());
    EXPECT_EQ(sink.body(), "done");
    EXPECT_EQ(*response->head.find("link"), "<x>; rel=\"next\"");
    ASSERT_EQ(origin.requests.size(), 1u);
    ASSERT_EQ(target.requests.size(), 1u);
    EXPECT_NE(origin.requests[0].find("Authorization: Bearer secret"), std::string::npos);
    EXPECT_EQ(target.requests[0].find("Authorization"), std::string::npos);
    EXPECT_NE(target.requests[0].find("Accept: application/json"), std::string::npos);
}

TEST(HttpClient, FailuresAndBounds) {
    CannedServer server([](const std::string& request) -> std::string {
        if (request.starts_with("GET /missing")) return "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno";
        if (request.starts_with("GET /stall")) return "";
        if (request.starts_with("GET /loop"))
            return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
        return ok_answer(std::string(64, 'x'));
    });
    ClientOptions options;
    options.low_speed_seconds = 1;
    Client client = std::move(Client::create(options).value());
    auto get = [&](std::string_view path, std::uint64_t cap = UINT64_MAX) {
        StringBodySink sink(1000);
        return client.get(Request{server.url(path), {}, {}, cap}, sink);
    };
    EXPECT_EQ(get("/missing").error().render(), "HTTP status 404 for " + server.url("/missing"));
    EXPECT_EQ(get("/loop").error().render(), "too many redirects (more than 10)");
    // The 64-byte body breaks the request's cap of 10 while the sink has room for 1000, so the
    // message must name the request's limit.
    auto capped = get("/big", 10);
    ASSERT_TRUE(capped.ok()) << capped.error().render();
    EXPECT_EQ(capped->body.error().render(), "response body exceeds 10 bytes");
    StringBodySink small(8);
    EXPECT_EQ(client.get(Request{server.url("/big")}, small)->body.error().render(),
              "decoded response body exceeds 8 bytes");
    StringBodySink sink(8);
    // A line break inside a value would start a second header. The small sink alone would leave
    // the outer result good, as the check above shows, so this failure comes from the header.
    EXPECT_FALSE(client.get(Request{server.url("/"), {{"X", "a\r\nInjected: 1"}}}, sink).ok());
    // Last: the server stays on the stalled connection.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/stall").error().render(), "transfer stalled below 1 bytes per second for 1 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vostrel_core::http

namespace vostrel_core::http {
namespace {

// The request bounds a body as received, the sink as decoded; each says which.
TEST(HttpClient, GzipBodiesAreBoundedOnTheWireAndDecoded) {
    const std::string body(1 << 20, 'x');
    const std::string wire = gzip(body);
    // A wire size far below the decoded 1048576 bytes is what lets the checks below tell the two
    // limits apart.
    ASSERT_LT(wire.size(), 4096u);
    CannedServer server([&](const std::string&) { return ok_answer(wire, "Content-Encoding: gzip\r\n"); });
    Client client = std::move(Client::create().value());

    // Both limits equal the exact sizes here, so reaching a limit is allowed; the two gets after
    // it each lower one limit by a single byte.
    StringBodySink roomy(body.size());
    auto decoded = client.get(Request{server.url(), {}, {}, wire.size()}, roomy);
    ASSERT_TRUE(decoded.ok()) << decoded.error().render();
    ASSERT_TRUE(decoded->body.ok()) << decoded->body.error().render();
    EXPECT_EQ(roomy.body(), body);

    StringBodySink small(body.size() - 1);
    EXPECT_EQ(client.get(Request{server.url(), {}, {}, wire.size()}, small)->body.error().render(),
              "decoded response body exceeds 1048575 bytes");
    StringBodySink any(body.size());
    EXPECT_EQ(client.get(Request{server.url(), {}, {}, wire.size() - 1}, any)->body.error().render(),
              "response body exceeds " + std::to_string(wire.size() - 1) + " bytes");
}

}  // namespace
}  // namespace vostrel_core::http

namespace vostrel_core::http {
namespace {

// Each piece of a drip goes 50 ms after the one before.
constexpr std::chrono::milliseconds kDripEvery{50};
// No Content-Length, so the body lasts until the server closes the connection.
const std::string kOpenHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

std::vector<std::string> bytes_of(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

// `first` goes out together with the head; then a space follows every 50 ms, 20 bytes a second,
// for 2000 * 50 ms = 100 seconds.
std::vector<std::string> dripped_body(std::string first) {
    std::vector<std::string> pieces{kOpenHead + std::move(first)};
    for (int i = 0; i < 2000; ++i) pieces.emplace_back(" ");
    return pieces;
}

// The floor is 100 bytes a second over each second; every drip runs far
// longer than the floor allows unless it is cut.
TEST(HttpClient, SpeedFloorCutsSlowServersAndNamesTheHost) {
    const std::string under = "response from 127.0.0.1 was too slow: under 100 bytes per second over 1 seconds";
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::string outcome;  // the get's or the body's failure; empty: the body arrives whole
        std::uint64_t expected_bytes = UINT64_MAX;
        bool redirect_to_localhost = false;
        std::string got;
        std::string body;
        double seconds = 0;
    };
    GzipPieces spaces;
    std::vector<std::string> inflating{kOpenHead.substr(0, kOpenHead.size() - 2) + "Content-Encoding: gzip\r\n\r\n"};
    for (int i = 0; i < 2000; ++i) inflating.push_back(spaces.piece(std::string(1000, ' ')));
    // The gzip header, then empty stored blocks: bytes on the wire, none decoded.
    std::vector<std::string> empty_blocks{inflating[0] + std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)};
    // Two blocks of five bytes make 10 bytes per piece, 200 a second on the wire and so above the
    // floor; the expected failure shows that decoded bytes are what counts. The explicit lengths
    // keep the zero bytes, which would otherwise end the string.
    for (int i = 0; i < 2000; ++i)
        empty_blocks.push_back(std::string("\0\0\0\xff\xff", 5) + std::string("\0\0\0\xff\xff", 5));
    std::vector<std::string> steady{kOpenHead};
    for (int i = 0; i < 50; ++i) steady.push_back(std::string(10, 'a' + i % 26));  // 200 bytes a second

    // The head drip is 250 bytes, over 12 seconds at one byte per 50 ms. In the fast start, 20000
    // bytes would cover 200 seconds if the floor were averaged over the whole transfer, so a cut
    // within 4 seconds shows that it is not.
    std::vector<Case> cases = {
        {"silent", {}, under},
        {"head dripped",
         bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\nok"), under},
        {"body dripped", dripped_body(""), under},
        // A fast start buys no credit for a drip after it.
        {"fast start, then dripped", dripped_body(std::string(20000, ' ')), under},
        {"bytes that decode to nothing", empty_blocks, under},
        // Decoding keeps pace with the floor, the answer is past its deadline:
        // one window plus its expected 100 bytes at 100 bytes a second.
        {"past the deadline", inflating, "response from 127.0.0.1 was too slow: not complete within 2 seconds", 100},
        {"redirected to a silent host",
         {},
         "response from localhost was too slow: under 100 bytes per second over 1 seconds",
         UINT64_MAX,
         true},
        {"slow but above the floor", steady, "", UINT64_MAX},
    };

    ClientOptions options;
    options.floor = SpeedFloor{.bytes_per_second = 100, .window_seconds = 1};
    std::vector<std::thread> runs;
    for (Case& c : cases) {
        // Each thread writes its results into its own case, and they are read after the joins. The
        // vector must not grow while the threads run, since they hold references into it.
        runs.emplace_back([&c, &options] {
            CannedServer server([&](const std::string&) { return c.pieces; }, kDripEvery);
            CannedServer origin([&](const std::string&) {
                return "HTTP/1.1 302 Found\r\nLocation: " + server.url("/", "localhost") +
                       "\r\nContent-Length: 0\r\n\r\n";
            });
            Client client = std::move(Client::create(options).value());
            StringBodySink sink(1 << 20);
            Request request{c.redirect_to_localhost ? origin.url() : server.url()};
            request.expected_bytes = c.expected_bytes;
            const auto started = std::chrono::steady_clock::now();
            auto response = client.get(request, sink);
            c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            c.body = sink.body();
            if (!response.ok())
                c.got = response.error().render();
            else if (!response->body.ok())
                c.got = response->body.error().render();
        });
    }
    for (auto& run : runs) run.join();
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.outcome) << c.name;
        EXPECT_LT(c.seconds, 4.0) << c.name;
    }
    // Relies on the steady case being last in the list. Its 50 pieces after the head take 50 * 50
    // ms = 2.5 seconds, and 50 * 10 bytes make the 500 expected.
    const Case& steady_case = cases.back();
    EXPECT_EQ(steady_case.body.size(), 500u);
    EXPECT_GT(steady_case.seconds, 2.0);  // more than two windows
}

}  // namespace
}  // namespace vostrel_core::http
