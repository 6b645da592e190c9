#pragma once
#include <glib.h>
#include <algorithm>
#include <string_view>

// Well-formed UTF-8, where U+0000 counts like any other character (GLib's check refuses it).
inline bool isUtf8(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) return false;
        start = end + 1;
    }
    return true;
}
