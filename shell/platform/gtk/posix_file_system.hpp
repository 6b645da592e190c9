#pragma once
// File-system questions through the C++ library.

#include "platform/file_system.hpp"

namespace vellumo::platform::gtk {

class PosixFileSystem final : public FileSystem {
public:
    bool fileExists(const std::filesystem::path& path) const override {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored);
    }
};

}  // namespace vellumo::platform::gtk
