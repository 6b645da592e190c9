// The page's way to the desktop's file chooser: the photos chosen are opened one by one, as
// documents are, and the album of the first is shown.

#include "app/app_delegate.hpp"

namespace vellumo {

void AppDelegate::webViewAskedToChoosePhotos(platform::WebView&) {
    // Only a page of the local server may ask.
    if (!showsLocalPage()) return;
    platform_.application.choosePhotos(platform::Completion<std::vector<std::string>>(
        [this](std::vector<std::string> paths) { openPhotos(std::move(paths), 0); }, nullptr));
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
