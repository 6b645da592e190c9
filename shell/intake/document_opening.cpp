/*
 * Routes a file handed over by the desktop or dropped on the page: a sequence file goes to
 * receiveSeq, another file is posted to the local server, or waits in pendingFile while no local
 * page shows. The server's reply names an album, which showAlbum then loads. Completions are
 * passed through the main queue instead of being called directly from the HTTP callback.
 */
#include "intake/document_opening.hpp"

#include "app/app_delegate.hpp"
#include "intake/album_address.hpp"
#include "intake/json_text.hpp"
#include "platform/json_object.hpp"
#include "server/readiness_probe.hpp"
#include "web/navigation_policy.hpp"

#include <algorithm>

namespace vellumo {

constexpr double kOpenFileTimeout = 60.0;

bool isSequenceFile(std::string_view path) {
    constexpr std::string_view suffix = ".vlseq";
    // Without this test the unsigned subtraction below would wrap for a short path and substr
    // would throw.
    if (path.size() < suffix.size()) return false;
    // ASCII lower-casing is enough: no other letter lower-cases to one of "vlseq".
    return std::ranges::equal(path.substr(path.size() - suffix.size()), suffix, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

std::optional<std::string> openFileBody(std::string_view path) {
    return compactJSON(nlohmann::json{{"file", std::string(path)}});
}

std::optional<std::string> albumIdFromReply(std::string_view body) {
    return platform::stringMember(platform::jsonObject(body), "id");
}

bool AppDelegate::showsLocalPage() const {
    // receiveSeq relies on this test: it touches `web` only after a true answer.
    if (!web) return false;
    const std::optional<std::string> url = web->url();
    return url && hostOf(*url) == kLocalHost;
}

// The open-documents request has no reply to its sender here: on the desktop a launch's
// documents come as arguments, and nothing waits for an answer to them.
void AppDelegate::applicationOpenFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    const std::string& path = paths.front();  // the others are neither posted nor kept
    if (isSequenceFile(path)) {
        receiveSeq(path);
    } else if (showsLocalPage()) {
        openFile(path);
    } else {
        // Holds a single path, so a later file replaces one still waiting.
        pendingFile = path;
    }
}

void AppDelegate::webViewDidReceiveDroppedFiles(platform::WebView&, const std::vector<std::string>& paths) {
    applicationOpenFiles(paths);
}

void AppDelegate::openFile(const std::string& path) {
    postFile(path, [this](std::optional<std::string> album) {
        if (album) showAlbum(*album);
    });
}

void AppDelegate::postFile(const std::string& path, std::function<void(std::optional<std::string>)> then) {
    const std::optional<std::string> body = openFileBody(path);
    if (!body) {
        // This failure goes through the queue too, so callers get their answer the same way in
        // both cases. openPhotos posts its next file from this completion, and direct calls would
        // nest deeper with each bad path.
        platform_.mainQueue.async([then = std::move(then)] { then(std::nullopt); });
        return;
    }
    platform::HTTPRequest request{.method = "POST",
                                  .url = values_.HOME_URL + "api/open-file",
                                  .timeoutSeconds = kOpenFileTimeout,
                                  .body = *body};
    platform_.http.send(request, [this, then = std::move(then)](std::optional<platform::HTTPResponse> reply) {
        // A missing reply is read as empty text, which names no album. The HTTP status is not
        // looked at.
        std::optional<std::string> album = albumIdFromReply(reply ? reply->body : std::string());
        platform_.mainQueue.async([then, album = std::move(album)] { then(album); });
    });
}

void AppDelegate::showAlbum(const std::string& albumId) {
    web->loadRequest({.url = albumPageAddress(values_.HOME_URL, albumId), .timeoutSeconds = kPageTimeout});
    platform_.application.activate();
}

}  // namespace vellumo
