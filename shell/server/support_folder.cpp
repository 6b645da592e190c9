/*
 * Appends fixed names to the given folder, the log path building on the support folder, without
 * touching the disk.
 */
#include "server/support_folder.hpp"

namespace vellumo {

std::filesystem::path supportFolderIn(const std::filesystem::path& applicationSupport) {
    return applicationSupport / "Vellumo";
}

std::filesystem::path serverLogIn(const std::filesystem::path& applicationSupport) {
    return supportFolderIn(applicationSupport) / "server.log";
}

}  // namespace vellumo
