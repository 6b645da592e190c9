// Starting the local web application's server from the resources.

#include "app/app_delegate.hpp"
#include "server/support_folder.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumo {
namespace {

std::vector<std::string> environmentWith(std::vector<std::string> environment, std::string_view name,
                                         std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + std::string(value));
    return environment;
}

// A new, empty log file in place of the old one, open for writing; -1 when it cannot be made.
// The old file is replaced, not truncated: a server of an earlier run that still holds it
// open keeps writing there and cannot leave a hole of zeros in the new one.
int freshLog(const std::filesystem::path& log) {
    std::string staging = log.string() + ".XXXXXX";
    const int fd = ::mkostemp(staging.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::fchmod(fd, 0644);
    if (std::rename(staging.c_str(), log.c_str()) != 0) {
        ::unlink(staging.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void AppDelegate::startServer() {
    const std::filesystem::path resources = platform_.bundle.resourcePath();
    const std::filesystem::path applicationSupport = platform_.system.applicationSupportFolder();
    const std::filesystem::path support = supportFolderIn(applicationSupport);

    std::error_code ignored;
    std::filesystem::create_directories(support, ignored);
    supportPath = support.string();

    platform::LaunchSpec child;
    child.executable = resources / "node";
    child.arguments = {(resources / "app" / "server.mjs").string(), std::to_string(values_.PORT)};
    child.environment = environmentWith(platform_.system.environment(), "VL_DATA", supportPath);
    // The server must not outlive the application, however the application ends.
    child.endsWithParent = true;

    // Every start begins a fresh log; one open file takes both output streams.
    child.outputFd = freshLog(serverLogIn(applicationSupport));

    auto launched = platform_.processes.launch(child);
    if (child.outputFd >= 0) ::close(child.outputFd);
    if (auto* process = std::get_if<std::unique_ptr<platform::ChildProcess>>(&launched)) {
        server = std::move(*process);
    } else {
        platform_.system.log("server: " + std::get<std::string>(launched));
    }
}

}  // namespace vellumo
