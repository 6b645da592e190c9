#pragma once
// TCP sockets on 127.0.0.1 for tests that need a real listener or a port nobody uses.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumo::testing {

struct LoopbackSocket {
    int fd = -1;
    int port = 0;
};

// A socket bound to 127.0.0.1:`port` (0: a free one), listening unless `listening` is false.
// `sharePort` lets several processes listen on the same port.
inline LoopbackSocket bindLoopback(int port = 0, bool sharePort = false, bool listening = true) {
    LoopbackSocket bound{::socket(AF_INET, SOCK_STREAM, 0), 0};
    if (sharePort) {
        int yes = 1;
        ::setsockopt(bound.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(bound.fd, 4) != 0)) {
        ::close(bound.fd);
        return {};
    }
    socklen_t length = sizeof address;
    ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound.port = ntohs(address.sin_port);
    return bound;
}

// A port that nothing listens on right now.
inline int unusedLoopbackPort() {
    const LoopbackSocket probe = bindLoopback(0, false, false);
    ::close(probe.fd);
    return probe.port;
}

}  // namespace vellumo::testing
