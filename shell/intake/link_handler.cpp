// Links of the application's scheme: import a sequence file from the send folder, or show an
// album.

#include "intake/link_handler.hpp"

#include "app/app_delegate.hpp"
#include "intake/identifier_cleaning.hpp"
#include "web/navigation_policy.hpp"

#include <glib.h>

namespace vellumo {
namespace {

constexpr const char* kMissingSendTitle = "Non trovo la sequenza mandata da Montrel";
constexpr const char* kMissingSendText =
    "Il file dell'invio non c'è più. Rimandala da Montrel (⌘⇧B), oppure salvala come file .vlseq e aprila con "
    "un doppio clic.";

// Percent-decoded bytes as they are (a %00 included); absent for a broken escape.
std::optional<std::string> decoded(std::string_view escaped) {
    GBytes* bytes = g_uri_unescape_bytes(escaped.data(), static_cast<gssize>(escaped.size()), nullptr, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// The query items split by hand: GLib's iterator stops at an item without "=", which is an
// item like any other here.
std::optional<std::string> firstIdValue(std::string_view query) {
    while (true) {
        const std::size_t end = query.find('&');
        const std::string_view item = query.substr(0, end);
        const std::size_t equals = item.find('=');
        if (decoded(item.substr(0, equals)) == "id") {
            // The first "id" decides, also when it has no value to give.
            if (equals == std::string_view::npos) return std::nullopt;
            return decoded(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Link parseLink(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_PATH), nullptr);
    if (!uri) return {};
    Link link;
    const char* host = g_uri_get_host(uri);
    const std::string_view hostText = host ? host : "";
    if (hostText == "import") {
        if (const char* query = g_uri_get_query(uri)) {
            if (auto id = firstIdValue(query)) link = ImportLink{std::move(*id)};
        }
    } else if (hostText == "album") {
        link = AlbumLink{lastPathComponent(decoded(g_uri_get_path(uri)).value_or(""))};
    }
    g_uri_unref(uri);
    return link;
}

void AppDelegate::applicationOpenURL(const std::string& url) {
    const Link link = parseLink(url);
    if (const auto* import = std::get_if<ImportLink>(&link)) {
        // The cleaned id holds no "/" or ".", so the file is always one inside the send folder.
        const std::filesystem::path file = platform_.system.applicationSupportFolder() / "Montrel" / "Invii" /
                                           (cleanSendId(import->sendId) + ".vlseq");
        if (platform_.files.fileExists(file)) {
            receiveSeq(file.string());
        } else {
            platform_.application.runModal(
                {.messageText = kMissingSendTitle, .informativeText = kMissingSendText, .buttons = {"OK"}});
        }
    } else if (const auto* album = std::get_if<AlbumLink>(&link)) {
        std::string albumId = cleanAlbumId(album->albumId);
        if (showsLocalPage()) {
            showAlbum(albumId);
        } else {
            pendingAlbum = std::move(albumId);
        }
    }
}

}  // namespace vellumo
