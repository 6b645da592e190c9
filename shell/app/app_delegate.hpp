#pragma once
// The hub of the windowed application: the platform drives it through its callbacks, and it
// owns the window, the web view and the local server. Its members are defined in the folder of
// the subsystem that owns each (the server's in shell/server, and so on).

#include "app/quiet_window.hpp"
#include "entry/process_values.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumo {

class AppDelegate final : public platform::ApplicationDelegate, public platform::WebViewDelegate {
public:
    AppDelegate(platform::Services services, const ProcessValues& values);

    // Application callbacks.
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override;
    void applicationOpenFiles(const std::vector<std::string>& paths) override;
    void applicationOpenURL(const std::string& url) override;

    // Menu actions that travel the responder chain to the delegate.
    bool respondsTo(std::string_view action) const override;
    void perform(std::string_view action) override;
    void goHome();
    void reloadPage();

    // Web view callbacks: finished loads, the navigation policy and the page's script dialogs.
    void webViewDidFinish(platform::WebView& view) override;
    void webViewDidReceiveDroppedFiles(platform::WebView& view, const std::vector<std::string>& paths) override;
    void webViewAskedToChoosePhotos(platform::WebView& view) override;
    void webViewAskedToChooseFolder(platform::WebView& view) override;
    void decidePolicyFor(platform::WebView& view, const platform::NavigationAction& action,
                         platform::Completion<platform::NavigationPolicy> decide) override;
    void createWebViewFor(platform::WebView& view, const platform::NavigationAction& action) override;
    void runJavaScriptAlertPanel(platform::WebView& view, const std::string& message,
                                 platform::Completion<> done) override;
    void runJavaScriptConfirmPanel(platform::WebView& view, const std::string& message,
                                   platform::Completion<bool> done) override;
    void runJavaScriptTextInputPanel(platform::WebView& view, const std::string& prompt,
                                     const std::optional<std::string>& defaultText,
                                     platform::Completion<std::optional<std::string>> done) override;

    // Fields, shared by the subsystems that set and read them.
    std::unique_ptr<QuietWindow> window;
    std::unique_ptr<platform::WebView> web;
    std::unique_ptr<platform::ChildProcess> server;
    std::optional<std::string> pendingAlbum;
    std::optional<std::string> pendingFile;
    std::optional<std::string> pendingSeq;
    std::string supportPath;
    bool replacedStale = false;

    void buildMenu();
    // The menu bar that buildMenu installs, as data.
    static platform::MenuBar menuBar();
    void startServer();
    void stopStaleServer();
    void waitForServer(int tries);
    void openFile(const std::string& path);
    void receiveSeq(const std::string& path);

private:
    // The web view shows a page of the local server: its address's host is "127.0.0.1".
    bool showsLocalPage() const;
    // Posts `path` to api/open-file; `then` gets the album the reply names, on the main queue.
    void postFile(const std::string& path, std::function<void(std::optional<std::string> album)> then);
    void showAlbum(const std::string& albumId);
    // Posts the photos one after another, from `next` on; the first one's album is shown.
    void openPhotos(std::vector<std::string> paths, std::size_t next);
    std::string confirmSecondButton() const;
    void handleProbeReply(int tries, const std::optional<platform::HTTPResponse>& reply);

    platform::Services platform_;
    const ProcessValues& values_;
};

}  // namespace vellumo
