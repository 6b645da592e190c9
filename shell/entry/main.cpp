// The entry of Vellumo: the process-wide values, then the windowed application or, with
// "--check-update", the window-less update check.

#include "app/app_delegate.hpp"
#include "entry/arguments.hpp"
#include "entry/background_mode.hpp"
#include "entry/process_values.hpp"
#include "platform/gtk/exe_bundle.hpp"
#include "platform/gtk/gio_workspace.hpp"
#include "platform/gtk/gl_renderer.hpp"
#include "platform/gtk/glib_locale.hpp"
#include "platform/gtk/glib_main_queue.hpp"
#include "platform/gtk/gtk_application.hpp"
#include "platform/gtk/gtk_windowing.hpp"
#include "platform/gtk/key_file_defaults.hpp"
#include "platform/gtk/notify_center.hpp"
#include "platform/gtk/posix_file_system.hpp"
#include "platform/gtk/posix_processes.hpp"
#include "platform/gtk/soup_http_client.hpp"
#include "update/update_check.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <memory>

#ifndef VELLUMO_UPDATE_URL
#error "VELLUMO_UPDATE_URL is the update feed's address; the build sets it"
#endif

namespace {

namespace gtk = vellumo::platform::gtk;

// Assigned in main before either mode starts, so neither sees the default port 0 and empty
// addresses.
vellumo::ProcessValues values;
gtk::GtkApp* app = nullptr;
// Filled only by the windowed launch, which also empties it before its services go away.
std::unique_ptr<vellumo::AppDelegate> delegate;

// The timed exit keeps a reference to the local `exit`, so the main loop has to run inside this
// function, while its locals still exist.
int runBackgroundMode(const std::vector<std::string_view>& arguments) {
    gtk::GLibMainQueue mainQueue;
    // The feed is on the internet: the desktop's proxy applies to it.
    gtk::SoupHTTPClient http(/*useSystemProxy=*/true);
    gtk::KeyFileDefaults defaults(gtk::KeyFileDefaults::standardPath());
    gtk::ExeBundle bundle;
    gtk::NotifyCenter notifications;
    gtk::GLibLocale locale;
    gtk::StdExit exit;
    const vellumo::platform::BackgroundServices services{mainQueue, http, defaults, bundle, notifications, locale, exit};
    vellumo::startBackgroundMode(services, values, arguments, vellumo::checkForUpdate);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // `loop` is passed to nothing that could quit it: the process ends from inside this call, at
    // the latest when the timed exit runs, after 60 s or, with "--ask", 120 s.
    g_main_loop_run(loop);
    return 0;
}

int runNormalMode(int argc, char** argv, gtk::PosixSystem& system) {
    // Comes before GtkApp is built: GDK_GL has to be set before the toolkit opens the display.
    gtk::turnToolkitGLOffIfUnused();
    gtk::ExeBundle bundle;
    gtk::GtkApp application("org.vellumo.Vellumo", bundle.infoString("CFBundleShortVersionString").value_or(""));
    app = &application;
    gtk::GLibMainQueue mainQueue;
    gtk::KeyFileDefaults defaults(gtk::KeyFileDefaults::standardPath());
    gtk::GtkWindowing windowing(application, defaults);
    gtk::SoupHTTPClient http(/*useSystemProxy=*/false);
    gtk::SpawnedProcesses processes;
    gtk::GioWorkspace workspace;
    gtk::PosixFileSystem files;
    gtk::GLibLocale locale;
    delegate = std::make_unique<vellumo::AppDelegate>(
        vellumo::platform::Services{application, mainQueue, windowing, defaults, bundle, http, processes, system,
                                    workspace, files, locale},
        values);
    application.run(argc, argv, *delegate);
    // Destroyed here while the services above still exist. The pointer is global, so without this
    // the delegate would outlive the locals it was built from.
    delegate.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A C program starts in the "C" locale, so this runs before anything that depends on the
    // user's, in both modes.
    std::setlocale(LC_ALL, "");
    gtk::PosixSystem system;
    values = vellumo::makeProcessValues(4860, VELLUMO_UPDATE_URL,
                                        vellumo::logPathForPage(system.applicationSupportFolder(), g_get_home_dir()));
    // A malformed address stops the launch here, in both modes, instead of showing up later as a
    // failed request. Only the syntax is checked, not whether a server answers.
    for (const std::string* url : {&values.HOME_URL, &values.UPDATE_URL}) {
        if (!g_uri_is_valid(url->c_str(), G_URI_FLAGS_NONE, nullptr)) {
            std::fprintf(stderr, "Vellumo: %s is not a valid address\n", url->c_str());
            std::abort();
        }
    }

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (vellumo::launchModeFor(arguments).checkUpdate) return runBackgroundMode(arguments);
    return runNormalMode(argc, argv, system);
}
