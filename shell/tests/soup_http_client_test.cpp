// The libsoup client against real loopback servers: replies, refusals, and a deadline that
// holds even against a server that keeps trickling bytes.

#include "doubles/loopback.hpp"
#include "platform/gtk/soup_http_client.hpp"

#include <atomic>
#include <cstdio>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vellumo::platform::gtk {
namespace {

// A one-connection server on a free loopback port, answering as `serve` decides.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int client, const std::string& request)> serve) {
        const testing::LoopbackSocket listener = testing::bindLoopback();
        fd_ = listener.fd;
        port = listener.port;
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Headers, then as much body as Content-Length announces.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const auto lengthAt = request.find("Content-Length: ");
            if (lengthAt != std::string::npos) {
                const std::size_t bodyLength = std::stoul(request.substr(lengthAt + 16));
                while (request.size() - (request.find("\r\n\r\n") + 4) < bodyLength) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
            }
            received = request;
            serve(client, request);
            ::close(client);
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;
    std::string received;

private:
    int fd_ = -1;
    std::thread thread_;
};

// A client that gave up may have closed its end: no SIGPIPE for the test.
void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Sends the request and runs the main loop until its completion has run.
std::optional<HTTPResponse> fetch(const HTTPRequest& request) {
    SoupHTTPClient client(false);
    std::optional<std::optional<HTTPResponse>> result;
    client.send(request, [&](std::optional<HTTPResponse> response) { result = std::move(response); });
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!result && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(result.has_value()) << "the completion never ran";
    return result.value_or(std::nullopt);
}

TEST(SoupHTTPClientTest, GivesStatusAndBodyOfAnyHTTPReply) {
    for (int status : {200, 404, 503}) {
        LoopbackServer server([&](int client, const std::string&) {
            const std::string body = R"({"data":"/x"})";
            sendAll(client, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        });
        const auto reply = fetch({.url = server.url("/api/whoami"), .timeoutSeconds = 5});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->statusCode, status);
        EXPECT_EQ(reply->body, R"({"data":"/x"})");
        EXPECT_EQ(server.received.rfind("GET /api/whoami HTTP/1.1\r\n", 0), 0u) << server.received;
    }
}

TEST(SoupHTTPClientTest, PostsTheBodyAsIsWithoutAContentType) {
    LoopbackServer server([](int client, const std::string&) {
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"id\":\"a\"}\n");
    });
    const std::string body = R"({"file":"\/tmp\/a b.jpg"})";
    const auto reply = fetch({.method = "POST", .url = server.url("/api/open-file"), .timeoutSeconds = 5, .body = body});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(server.received.rfind("POST /api/open-file HTTP/1.1\r\n", 0), 0u);
    EXPECT_TRUE(server.received.ends_with("\r\n\r\n" + body));
    EXPECT_EQ(server.received.find("Content-Type"), std::string::npos) << server.received;
}

// Sends until the peer stops reading; how much went out.
std::size_t sendUntilRefused(int fd, const std::string& chunk, std::size_t limit) {
    std::size_t sent = 0;
    while (sent < limit) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

TEST(SoupHTTPClientTest, BodiesAreReadUpToTheirLimitAndALongerOneIsNoAnswer) {
    const struct {
        const char* what;
        std::size_t length;
        bool chunked;
        bool answered;
    } cases[] = {
        {"exactly the limit", 64 * 1024, false, true},
        {"one byte over, with its length declared", 64 * 1024 + 1, false, false},
        {"exactly the limit, chunked", 64 * 1024, true, true},
        {"one byte over, chunked", 64 * 1024 + 1, true, false},
        {"empty", 0, false, true},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](int client, const std::string&) {
            const std::string body(c.length, 'x');
            if (c.chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", body.size());
                sendAll(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                    std::string(size) + body + "\r\n0\r\n\r\n");
            } else {
                sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body);
            }
        });
        const auto reply = fetch({.url = server.url("/api/whoami"), .timeoutSeconds = 10});
        EXPECT_EQ(reply.has_value(), c.answered) << c.what;
        if (reply) {
            EXPECT_EQ(reply->body.size(), c.length) << c.what;
        }
    }
}

TEST(SoupHTTPClientTest, AnEndlessBodyIsDroppedOnceItPassesTheLimitNotReadToItsEnd) {
    std::atomic<std::size_t> sent = 0;
    std::atomic<bool> refused = false;
    const std::size_t offered = 200u * 1024 * 1024;
    LoopbackServer server([&](int client, const std::string&) {
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
        sent = sendUntilRefused(client, std::string(64 * 1024, '['), offered);
        refused = true;
    });
    EXPECT_FALSE(fetch({.url = server.url("/api/whoami"), .timeoutSeconds = 30}).has_value());
    // The connection is closed from the main loop, as the application's own loop would.
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!refused && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(refused) << "the connection stayed open after the reply was dropped";
    // Socket buffers take a few megabytes at most once the client has stopped reading.
    EXPECT_LT(sent.load(), offered / 10) << "the client went on reading after the limit";
}

TEST(SoupHTTPClientTest, RefusedConnectionGivesNoResponse) {
    const int port = testing::unusedLoopbackPort();
    EXPECT_FALSE(fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeoutSeconds = 5}).has_value());
}

TEST(SoupHTTPClientTest, DeadlineEndsARequestEvenWhileTheServerKeepsTrickling) {
    std::atomic<bool> stop = false;
    LoopbackServer server([&](int client, const std::string&) {
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // A byte every 50 ms: never silent long enough for an inactivity timeout, done after 50 s.
        for (int i = 0; i < 1000 && !stop; ++i) {
            sendAll(client, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const gint64 started = g_get_monotonic_time();
    const auto reply = fetch({.url = server.url("/api/whoami"), .timeoutSeconds = 1});
    const double elapsed = static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
    stop = true;
    EXPECT_FALSE(reply.has_value());
    EXPECT_LT(elapsed, 20.0) << "the request outlived its deadline by far";
}

}  // namespace
}  // namespace vellumo::platform::gtk
