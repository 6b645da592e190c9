#pragma once
// The language of LC_MESSAGES, and GLib's list of the user's languages.

#include "platform/locale.hpp"

namespace vellumo::platform::gtk {

class GLibLocale final : public Locale {
public:
    std::optional<std::string> languageCode() const override;
    std::vector<std::string> preferredLanguages() const override;
};

}  // namespace vellumo::platform::gtk
