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
// empty answer keeps the connection open without a byte until shutdown.
class CannedServer {
public:
    explicit CannedServer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<std::string> requests;

private:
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
            std::string answer = respond_(request);
            if (answer.empty()) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                (void)::write(c, answer.data(), answer.size());
            }
            ::close(c);
        }
    }

    std::function<std::string(const std::string&)> respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ok_answer(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // +16: gzip framing
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HttpClient, CredentialsStayOffRedirectTargets) {
    CannedServer target([](const std::string&) { return ok_answer("done", "Link: <x>; rel=\"next\"\r\n"); });
    CannedServer origin([&](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\nContent-Length: 0\r\n\r\n";
    });
    Client client = std::move(Client::create().value());
    StringBodySink sink(100);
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
    auto capped = get("/big", 10);
    ASSERT_TRUE(capped.ok()) << capped.error().render();
    EXPECT_EQ(capped->body.error().render(), "response body exceeds 10 bytes");
    StringBodySink small(8);
    EXPECT_EQ(client.get(Request{server.url("/big")}, small)->body.error().render(),
              "decoded response body exceeds 8 bytes");
    StringBodySink sink(8);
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
    ASSERT_LT(wire.size(), 4096u);
    CannedServer server([&](const std::string&) { return ok_answer(wire, "Content-Encoding: gzip\r\n"); });
    Client client = std::move(Client::create().value());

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
