#pragma once
// The user's language, as the locale and the preferences tell it.

#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform {

class Locale {
public:
    virtual ~Locale() = default;

    // The language code of the current messages locale ("it" for it_IT.UTF-8); absent for C/POSIX.
    virtual std::optional<std::string> languageCode() const = 0;
    // The user's languages as tags ("it-IT", "en"), first choice first.
    virtual std::vector<std::string> preferredLanguages() const = 0;
};

// Locale names (LANGUAGE entries, "it_IT.UTF-8@euro") as language tags ("it-IT"), in order,
// each once; "C" and "POSIX" are no language.
std::vector<std::string> languageTagsFrom(const std::vector<std::string>& localeNames);

// The language part of a locale name: "it" for "it_IT.UTF-8"; absent for C, POSIX or nothing.
std::optional<std::string> languageCodeOf(std::string_view localeName);

}  // namespace vellumo::platform
