#pragma once
// HTTP requests with a true deadline: a request that has not completed in time fails.

#include <functional>
#include <optional>
#include <string>

namespace vellumo::platform {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    double timeoutSeconds = 60;
    std::optional<std::string> body;  // sent as is, with no header of the application's own
};

struct HTTPResponse {
    int statusCode = 0;
    std::string body;
};

class HTTPClient {
public:
    virtual ~HTTPClient() = default;

    // `completion` runs on the main thread once, with no response for every failure (refused,
    // timed out, not HTTP).
    virtual void send(const HTTPRequest& request, std::function<void(std::optional<HTTPResponse>)> completion) = 0;
};

}  // namespace vellumo::platform
