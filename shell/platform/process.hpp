#pragma once
// Child processes the application starts.

namespace vellumo::platform {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // True until the process has ended and been reaped.
    virtual bool isRunning() const = 0;
    // Asks the process to end (SIGTERM); does not wait.
    virtual void terminate() = 0;
};

}  // namespace vellumo::platform
