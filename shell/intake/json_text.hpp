#pragma once
// Compact JSON text of a value, without the exception the writer throws for text that is not UTF-8.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vellumo {

inline std::optional<std::string> compactJSON(const nlohmann::json& value, bool asciiOnly = false) {
    try {
        return value.dump(-1, ' ', asciiOnly);
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
}

}  // namespace vellumo
