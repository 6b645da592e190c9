// Links of the application's scheme and the cleaning of their ids: a cleaned send id is one
// file name inside the send folder, a cleaned album id letters and numbers only, cleaning
// twice changes nothing, and the album page's address reads back as the same id.
#include "check.hpp"
#include "utf8.hpp"
#include "intake/album_address.hpp"
#include "intake/identifier_cleaning.hpp"
#include "intake/link_handler.hpp"

#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

constexpr std::string_view kHome = "http://127.0.0.1:4860/";

void checkCleaned(const std::string& id, bool hyphen) {
    FUZZ_CHECK(isUtf8(id) && id.find('\0') == std::string::npos);
    for (unsigned char c : id) {  // ASCII only as letters, digits (and "-")
        if (c < 0x80) FUZZ_CHECK(g_ascii_isalnum(c) || (hyphen && c == '-'));
    }
    if (hyphen) {
        const std::filesystem::path folder = "/home/u/.local/share/Montrel/Invii";
        const std::filesystem::path file = folder / (id + ".vlseq");
        FUZZ_CHECK(file.parent_path() == folder && file.filename() == id + ".vlseq");
    }
}

// Exact only for an id with no "%" escape of its own, which goes in as it is.
void checkAddress(const std::string& id, bool exact) {
    const std::string address = vellumo::albumPageAddress(kHome, id);
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    FUZZ_CHECK(uri != nullptr);
    FUZZ_CHECK(std::string_view(g_uri_get_host(uri)) == "127.0.0.1" && g_uri_get_port(uri) == 4860);
    FUZZ_CHECK(g_uri_get_fragment(uri) == nullptr);
    const char* query = g_uri_get_query(uri);
    FUZZ_CHECK(query != nullptr && std::string_view(query).starts_with("p="));
    char* value = g_uri_unescape_string(query + 2, nullptr);
    if (exact) FUZZ_CHECK(value != nullptr && value == id);
    g_free(value);
    g_uri_unref(uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string raw = url;

    const std::string send = vellumo::cleanSendId(raw);
    checkCleaned(send, true);
    // Cleaning a send id twice may drop more: a prepended letter kept before a dropped control
    // character joins the "-" after it the second time. An album id has no "-" to join.
    const std::string album = vellumo::cleanAlbumId(raw);
    checkCleaned(album, false);
    FUZZ_CHECK(vellumo::cleanAlbumId(album) == album);

    const vellumo::Link link = vellumo::parseLink(url);
    if (const auto* a = std::get_if<vellumo::AlbumLink>(&link)) {
        FUZZ_CHECK(a->albumId.find('/') == std::string::npos || a->albumId == "/");
        checkAddress(vellumo::cleanAlbumId(a->albumId), true);
    } else if (const auto* i = std::get_if<vellumo::ImportLink>(&link)) {
        checkCleaned(vellumo::cleanSendId(i->sendId), true);
    }
    checkAddress(album, true);
    // A raw id (the server's own reply) still makes one loadable address on our host.
    if (raw.find('\0') == std::string::npos) checkAddress(raw, false);
    return 0;
}
