// The page's way to the desktop's file chooser: the photos chosen are opened one by one, as
// documents are, and the album of the first is shown; a folder chosen is opened as one document
// (the server makes an album of its photos) and its album shown.

#include "app/app_delegate.hpp"

namespace vellumo {

void AppDelegate::webViewAskedToChoosePhotos(platform::WebView&) {
    // Only a page of the local server may ask.
    if (!showsLocalPage()) return;
    platform_.application.choosePhotos(platform::Completion<std::vector<std::string>>(
        [this](std::vector<std::string> paths) { openPhotos(std::move(paths), 0); }, nullptr));
}

void AppDelegate::webViewAskedToChooseFolder(platform::WebView&) {
    if (!showsLocalPage()) return;
    platform_.application.chooseFolder(platform::Completion<std::optional<std::string>>(
        [this](std::optional<std::string> folder) {
            if (!folder) return;
            postFile(*folder, [this](std::optional<std::string> album) {
                if (album) showAlbum(*album);
            });
        },
        nullptr));
}

void AppDelegate::openPhotos(std::vector<std::string> paths, std::size_t next) {
    if (next >= paths.size()) return;
    const std::string path = paths[next];
    // One at a time: the server adds each to its album before the next one comes.
    postFile(path, [this, paths = std::move(paths), next](std::optional<std::string> album) mutable {
        if (next == 0 && album) showAlbum(*album);
        openPhotos(std::move(paths), next + 1);
    });
}

}  // namespace vellumo
