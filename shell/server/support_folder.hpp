#pragma once
// Where the local server keeps its data and its log: named once, for the server's start and for
// the error page that sends the user to the log.

#include <filesystem>

namespace vellumo {

// <Application Support folder>/Vellumo
std::filesystem::path supportFolderIn(const std::filesystem::path& applicationSupport);
// <support folder>/server.log
std::filesystem::path serverLogIn(const std::filesystem::path& applicationSupport);

}  // namespace vellumo
