// A program on the real GtkApplication layer whose delegate writes each callback it gets, one
// line each, to the file named by VELLUMO_JOURNAL. Used by the launch-routing test.

#include "platform/gtk/gtk_application.hpp"
#include "platform/gtk/gtk_windowing.hpp"
#include "platform/gtk/key_file_defaults.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

class JournalingDelegate final : public vellumo::platform::ApplicationDelegate,
                                 private vellumo::platform::WindowResponder {
public:
    // Opened for appending because a second launch with the same journal also gets here before it
    // hands over; truncating would erase the lines of the first.
    JournalingDelegate(vellumo::platform::Windowing& windowing, const char* path)
        : windowing_(windowing), file_(std::fopen(path, "a")) {}
    ~JournalingDelegate() override { std::fclose(file_); }

    void applicationWillFinishLaunching() override { write("willFinishLaunching"); }
    void applicationDidFinishLaunching() override {
        // The window is kept in a member, since the unique_ptr would otherwise destroy it when
        // this callback returns.
        window_ = windowing_.createWindow({0, 0, 400, 300}, *this);
        window_->setTitle("journal");
        window_->makeKeyAndOrderFront();
        // Written last, so whoever waits for this line knows that the window has already been
        // ordered front.
        write("didFinishLaunching");
    }
    void applicationWillTerminate() override { write("willTerminate"); }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationOpenFiles(const std::vector<std::string>& paths) override {
        std::string line = "openFiles";
        // Paths are joined with plain blanks, so a path that has a blank itself can't be told from
        // two paths.
        for (const auto& path : paths) line += " " + path;
        write(line);
    }
    void applicationOpenURL(const std::string& url) override { write("openURL " + url); }

private:
    void noResponder() override {}
    void write(const std::string& line) {
        std::fprintf(file_, "%s\n", line.c_str());
        // The journal is read while this process still runs; without the flush, lines would sit in
        // the stdio buffer.
        std::fflush(file_);
    }

    vellumo::platform::Windowing& windowing_;
    std::FILE* file_;
    std::unique_ptr<vellumo::platform::Window> window_;
};

}  // namespace

int main(int argc, char** argv) {
    namespace gtk = vellumo::platform::gtk;
    const char* journal = std::getenv("VELLUMO_JOURNAL");
    const char* id = std::getenv("VELLUMO_APP_ID");
    if (!journal || !id) return 2;
    gtk::GtkApp app(id);
    gtk::KeyFileDefaults defaults(std::string(journal) + ".ini");
    gtk::GtkWindowing windowing(app, defaults);
    // Declared last and so destroyed first: its window goes before the windowing and the
    // application.
    JournalingDelegate delegate(windowing, journal);
    return app.run(argc, argv, delegate);
}
