#pragma once
// Child processes the application starts, and the few process-level calls it makes itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumo::platform {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // True until the process has ended and been reaped.
    virtual bool isRunning() const = 0;
    // Asks the process to end (SIGTERM); does not wait.
    virtual void terminate() = 0;
    // True when the process itself holds a TCP socket listening on `port`, so that it is the
    // one answering there.
    virtual bool isListeningOn(int port) const = 0;
};

struct LaunchSpec {
    std::filesystem::path executable;  // run as given, never looked up on the search path
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=value entries: the child's whole environment
    int outputFd = -1;                     // standard output and error both, when not -1
    bool endsWithParent = false;           // the child is signalled if this process dies
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts the child and returns at once: the process, or why it could not start.
    virtual std::variant<std::unique_ptr<ChildProcess>, std::string> launch(const LaunchSpec& child) = 0;

    // Runs `executable` to its end with inherited standard error, environment and working
    // folder; its standard output, or absent when it could not be started.
    virtual std::optional<std::string> runToEnd(const std::filesystem::path& executable,
                                                const std::vector<std::string>& arguments) = 0;
};

// The process's own calls into the system.
class System {
public:
    virtual ~System() = default;

    virtual int processIdentifier() const = 0;
    // NAME=value entries of this process's environment.
    virtual std::vector<std::string> environment() const = 0;
    // The per-user data folder (XDG data home), where the application keeps its support folder.
    virtual std::filesystem::path applicationSupportFolder() const = 0;
    // True when a TCP socket listening on `port` belongs to another user of the machine.
    virtual bool portHeldByAnotherUser(int port) const = 0;
    // kill(2): true when the signal could be sent; signal 0 only tests that the process exists.
    virtual bool sendSignal(int pid, int signal) = 0;
    virtual void sleepMicroseconds(unsigned microseconds) = 0;
    // One line to the system log.
    virtual void log(const std::string& line) = 0;
};

// Ending the process from inside the main loop.
class ProcessExit {
public:
    virtual ~ProcessExit() = default;

    // Ends the process now with `status`; does not return.
    virtual void exit(int status) = 0;
};

}  // namespace vellumo::platform
