#pragma once
// The application's own folder: where its resources and information file are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::platform {

class Bundle {
public:
    virtual ~Bundle() = default;

    // The resource folder: node, the server script, Info.json.
    virtual std::filesystem::path resourcePath() const = 0;

    // A text value of the information file; absent when the file, the key or a text value is missing.
    virtual std::optional<std::string> infoString(std::string_view key) const = 0;
};

}  // namespace vellumo::platform
