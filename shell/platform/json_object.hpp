#pragma once
// Reading the small JSON objects the application is handed: replies, the feed, Info.json.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::platform {

// `text` as a JSON object; a null value for anything else (invalid JSON, an array, a scalar).
inline nlohmann::json jsonObject(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return json.is_object() ? json : nlohmann::json();
}

// The member `name` of `object` when it is a JSON string; absent otherwise.
inline std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace vellumo::platform
