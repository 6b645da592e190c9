#pragma once
// The user defaults: small named texts kept across runs.

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::platform {

class Defaults {
public:
    virtual ~Defaults() = default;

    virtual std::optional<std::string> string(std::string_view key) const = 0;

    // Stores `value` under `key` and writes the store to disk before returning.
    virtual void setString(std::string_view key, std::string_view value) = 0;
};

}  // namespace vellumo::platform
