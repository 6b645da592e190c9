#pragma once
// The running application and the callbacks it makes to its delegate.

#include <string>
#include <vector>

namespace vellumo::platform {

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // Documents to open: absolute paths, one request per launch.
    virtual void applicationOpenFiles(const std::vector<std::string>&) {}
    // A link handed to the application (a get-URL request).
    virtual void applicationOpenURL(const std::string&) {}
};

class Application {
public:
    virtual ~Application() = default;

    // Quits through the one termination path: the delegate's applicationWillTerminate, then the end.
    virtual void terminate() = 0;

    // Brings the application's window to the front.
    virtual void activate() = 0;
};

}  // namespace vellumo::platform
