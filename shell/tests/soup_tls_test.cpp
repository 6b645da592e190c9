// HTTPS through libsoup and glib-networking: the update feed is read over TLS, and a server
// whose certificate nobody vouches for gets no request.

#include "doubles/loopback.hpp"
#include "platform/gtk/soup_http_client.hpp"

#include <atomic>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace vellumo::platform::gtk {
namespace {

// Self-signed for 127.0.0.1 and localhost, valid for a century: trusted by no one.
constexpr const char* kSelfSigned = R"(
-----BEGIN CERTIFICATE-----
MIIBnDCCAUGgAwIBAgIURYqpTvRnzE4Dn6RdkMsG+75RMv4wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxODIwMjcxOVoYDzIxMjYxMTI0
MjAyNzE5WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAS2yBjLdtDj+iB6M+D9xBobJlUjbiFelIfT5kfeiK2vYqCxKJlLo6jn
gxcBEpK893gVLCVfXMXTJF15NsndACWQo28wbTAdBgNVHQ4EFgQUj5Cm35v9vCDn
c6KwLFhsVkCwC9kwHwYDVR0jBBgwFoAUj5Cm35v9vCDnc6KwLFhsVkCwC9kwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARhwR/AAABgglsb2NhbGhvc3QwCgYIKoZI
zj0EAwIDSQAwRgIhALAHJ+BfQ4tSZV3pobjtg9ZTUHLS/3eUryWftpXeW91QAiEA
vS7914TLcf7zwDW4WY3NIsEaJEdfc7givUUi5b/bps0=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb7NUtwblOJNeodnl
rHXQAYrE7gkwLDpCz1YAkRCy75KhRANCAAS2yBjLdtDj+iB6M+D9xBobJlUjbiFe
lIfT5kfeiK2vYqCxKJlLo6jngxcBEpK893gVLCVfXMXTJF15NsndACWQ
-----END PRIVATE KEY-----
)";

// A one-connection TLS server on a free loopback port that answers a feed if it ever gets a request.
class TLSServer {
public:
    TLSServer() {
        GError* error = nullptr;
        certificate_ = g_tls_certificate_new_from_pem(kSelfSigned, -1, &error);
        EXPECT_NE(certificate_, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
        listener_ = g_socket_listener_new();
        port = g_socket_listener_add_any_inet_port(listener_, nullptr, nullptr);
        thread_ = std::thread([this] { serve(); });
    }
    ~TLSServer() {
        g_cancellable_cancel(cancel_);
        thread_.join();
        g_socket_listener_close(listener_);
        g_object_unref(listener_);
        g_object_unref(cancel_);
        if (certificate_) g_object_unref(certificate_);
    }

    int port = 0;
    std::atomic<bool> accepted = false;    // a client connected
    std::atomic<bool> handshaken = false;  // and accepted the certificate
    std::atomic<bool> requested = false;   // and sent a request

private:
    void serve() {
        GSocketConnection* client = g_socket_listener_accept(listener_, nullptr, cancel_, nullptr);
        if (!client) return;
        accepted = true;
        GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(client), certificate_, nullptr);
        if (tls && g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancel_, nullptr)) {
            handshaken = true;
            char buffer[4096];
            GInputStream* in = g_io_stream_get_input_stream(tls);
            if (g_input_stream_read(in, buffer, sizeof buffer, cancel_, nullptr) > 0) {
                requested = true;
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{\"version\":\"9.0\"}\n";
                g_output_stream_write_all(g_io_stream_get_output_stream(tls), reply.data(), reply.size(), nullptr,
                                          cancel_, nullptr);
            }
        }
        if (tls) {
            g_io_stream_close(tls, nullptr, nullptr);
            g_object_unref(tls);
        }
        g_object_unref(client);
    }

    GTlsCertificate* certificate_ = nullptr;
    GSocketListener* listener_ = nullptr;
    GCancellable* cancel_ = g_cancellable_new();
    std::thread thread_;
};

TEST(SoupTLSTest, TheTLSBackendIsInstalled) {
    // Without glib-networking GIO has a dummy backend and every https request fails.
    EXPECT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()));
}

TEST(SoupTLSTest, ServerWithAnUntrustedCertificateGetsNoRequest) {
    TLSServer server;
    ASSERT_GT(server.port, 0);
    SoupHTTPClient client(false);
    std::optional<std::optional<HTTPResponse>> result;
    HTTPRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(server.port) + "/vellumo/version.json";
    request.timeoutSeconds = 10;
    client.send(request, [&](std::optional<HTTPResponse> response) { result = std::move(response); });
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!result && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(result.has_value()) << "the completion never ran";
    EXPECT_FALSE(result->has_value()) << "an answer over an unchecked connection";
    EXPECT_TRUE(server.accepted) << "the client never reached the server: the test shows nothing";
    EXPECT_FALSE(server.handshaken);
    EXPECT_FALSE(server.requested);
}

}  // namespace
}  // namespace vellumo::platform::gtk
