/*
 * Cuts locale names at their separators to get language codes and tags; the list form asks the
 * single-name form which entries name no language.
 */
#include "platform/locale.hpp"

#include <algorithm>

namespace vellumo::platform {

std::optional<std::string> languageCodeOf(std::string_view localeName) {
    // With no separator the whole name is kept; "C.UTF-8" is cut to "C" and so rejected below.
    const std::string_view language = localeName.substr(0, localeName.find_first_of("_.@"));
    if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
    return std::string(language);
}

std::vector<std::string> languageTagsFrom(const std::vector<std::string>& localeNames) {
    std::vector<std::string> tags;
    for (const std::string& name : localeNames) {
        if (!languageCodeOf(name)) continue;
        std::string tag = name.substr(0, name.find_first_of(".@"));
        std::ranges::replace(tag, '_', '-');
        // "it_IT.UTF-8" and "it_IT@euro" both become "it-IT"; the earlier one keeps its place.
        if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

}  // namespace vellumo::platform
