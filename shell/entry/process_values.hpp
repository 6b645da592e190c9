#pragma once
// The values the whole process shares, set once at start and only read afterwards.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo {

struct ProcessValues {
    int PORT = 0;
    std::string HOME_URL;
    std::string waitingPage;
    std::string busyPage;
    std::string errorPage;
    std::string UPDATE_URL;
};

// `logPathForPage` is the server log as the error page names it (the home folder as "~").
// `updateURL` is the feed's whole address, a setting of the build.
ProcessValues makeProcessValues(int port, std::string_view updateURL, std::string_view logPathForPage);

// The server's log in `applicationSupport` as the error page names it.
std::string logPathForPage(const std::filesystem::path& applicationSupport, std::string_view home);

// The status pages' common frame: one line feed, no other whitespace but inside the texts.
std::string statusPage(std::string_view style, std::string_view content);

// `path` with a leading `home` folder written as "~".
std::string tildePath(std::string_view path, std::string_view home);

}  // namespace vellumo
