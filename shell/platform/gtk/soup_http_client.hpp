#pragma once
// HTTP on libsoup 3. libsoup's own timeouts only notice silence, so each request gets its own
// deadline: a timer that cancels it.

#include "platform/http.hpp"

namespace vellumo::platform::gtk {

class SoupHTTPClient final : public HTTPClient {
public:
    // `useSystemProxy` false for the local server: a proxy must never stand between us and it.
    explicit SoupHTTPClient(bool useSystemProxy);
    ~SoupHTTPClient() override;
    SoupHTTPClient(const SoupHTTPClient&) = delete;
    SoupHTTPClient& operator=(const SoupHTTPClient&) = delete;

    void send(const HTTPRequest& request, std::function<void(std::optional<HTTPResponse>)> completion) override;

private:
    void* session_;  // SoupSession
};

}  // namespace vellumo::platform::gtk
