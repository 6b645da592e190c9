// Starting the local web application's server from the resources.

#include "app/app_delegate.hpp"

#include <fcntl.h>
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

}  // namespace

void AppDelegate::startServer() {
    const std::filesystem::path resources = platform_.bundle.resourcePath();
    const std::filesystem::path support = platform_.system.applicationSupportFolder() / "Vellumo";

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
    const std::string log = (support / "server.log").string();
    child.outputFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    auto launched = platform_.processes.launch(child);
    if (child.outputFd >= 0) ::close(child.outputFd);
    if (auto* process = std::get_if<std::unique_ptr<platform::ChildProcess>>(&launched)) {
        server = std::move(*process);
    } else {
        platform_.system.log("server: " + std::get<std::string>(launched));
    }
}

}  // namespace vellumo
