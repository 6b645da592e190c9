#pragma once
// Child processes through GLib's spawn, reaped by a child watch on the main loop, and the
// process's own system calls.

#include "platform/process.hpp"

#include <set>

namespace vellumo::platform::gtk {

// The inodes of the TCP sockets (IPv4 and IPv6) listening on `port`, from /proc/net.
std::set<unsigned long> listeningSocketInodes(int port);
// The users owning those sockets.
std::set<unsigned> listenerOwners(int port);
// True when process `pid` holds one of them among its open files.
bool processHoldsListener(int pid, int port);

class SpawnedProcesses final : public ProcessLauncher {
public:
    std::variant<std::unique_ptr<ChildProcess>, std::string> launch(const LaunchSpec& child) override;
    std::optional<std::string> runToEnd(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments) override;
};

class PosixSystem final : public System {
public:
    int processIdentifier() const override;
    std::vector<std::string> environment() const override;
    std::filesystem::path applicationSupportFolder() const override;
    bool portHeldByAnotherUser(int port) const override;
    bool sendSignal(int pid, int signal) override;
    void sleepMicroseconds(unsigned microseconds) override;
    void log(const std::string& line) override;
};

class StdExit final : public ProcessExit {
public:
    void exit(int status) override;
};

}  // namespace vellumo::platform::gtk
