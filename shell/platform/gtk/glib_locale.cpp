#include "platform/gtk/glib_locale.hpp"

#include <clocale>
#include <glib.h>

namespace vellumo::platform::gtk {

std::optional<std::string> GLibLocale::languageCode() const {
    // The locale in force now (setlocale was called at start), not the environment's text.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    return messages ? languageCodeOf(messages) : std::nullopt;
}

std::vector<std::string> GLibLocale::preferredLanguages() const {
    // LANGUAGE, LC_ALL, LC_MESSAGES, LANG, first entry first, each with its shorter variants.
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
    return languageTagsFrom(names);
}

}  // namespace vellumo::platform::gtk
