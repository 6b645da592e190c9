#pragma once
// The questions the application asks of the file system about paths it is handed.

#include <filesystem>

namespace vellumo::platform {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // True when something exists at `path` (a symbolic link counts by what it points to).
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
};

}  // namespace vellumo::platform
