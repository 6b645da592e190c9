#pragma once
// HTTP requests with a true deadline: a request that has not completed in time fails.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vellumo::platform {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    double timeoutSeconds = 60;
    std::optional<std::string> body;  // sent as is, with no header of the application's own
    // Every reply the application reads is small; a longer body is no answer, so a stray
    // server on the port cannot make the application hold it in memory.
    std::size_t maxBodyBytes = 64 * 1024;
};

struct HTTPResponse {
    int statusCode = 0;
    std::string body;
};

class HTTPClient {
public:
    virtual ~HTTPClient() = default;

    // `completion` runs on the main thread once, with no response for every failure (refused,
    // timed out, not HTTP, a body longer than the request allows). Nothing is cached.
    virtual void send(const HTTPRequest& request, std::function<void(std::optional<HTTPResponse>)> completion) = 0;
};

}  // namespace vellumo::platform
