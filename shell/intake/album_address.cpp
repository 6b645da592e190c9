/*
 * Builds an album page's address by copying the id byte by byte after the home address, escaping
 * what a query may not hold.
 */
#include "intake/album_address.hpp"

#include <cctype>
#include <cstdio>

namespace vellumo {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 query characters: unreserved, sub-delims, ":", "@", "/", "?".
bool isQueryChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tested before isalnum, which in some 8-bit locales accepts bytes this high.
    if (u >= 0x80) return false;
    if (std::isalnum(u)) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

}  // namespace

std::string albumPageAddress(std::string_view homeURL, std::string_view albumId) {
    // The home address ends in "/", so resolving "?p=…" only appends it.
    std::string address(homeURL);
    address += "?p=";
    for (std::size_t i = 0; i < albumId.size(); ++i) {
        const char c = albumId[i];
        // A "%" stays only when two hex digits follow: "%20" is kept, while "100%" becomes
        // "100%25". A two-byte letter gives two escapes, "é" becoming "%C3%A9".
        if (isQueryChar(c) ||
            (c == '%' && i + 2 < albumId.size() && isHex(albumId[i + 1]) && isHex(albumId[i + 2]))) {
            address += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            address += escaped;
        }
    }
    return address;
}

}  // namespace vellumo
