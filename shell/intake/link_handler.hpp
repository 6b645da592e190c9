#pragma once
// What a link of the application's scheme asks for, before its identifiers are cleaned.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumo {

// Host "import": the value of the first query item named "id" (percent-decoded).
struct ImportLink {
    std::string sendId;
    bool operator==(const ImportLink&) const = default;
};
// Host "album": the last path component (percent-decoded), empty without a path.
struct AlbumLink {
    std::string albumId;
    bool operator==(const AlbumLink&) const = default;
};
using Link = std::variant<std::monostate, ImportLink, AlbumLink>;

// Only the host decides, letter case counting; the scheme is not looked at. No URL, another
// host, or an import link without an "id" item that has a "=": nothing (monostate).
Link parseLink(std::string_view url);

}  // namespace vellumo
