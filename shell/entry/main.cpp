// The entry of Vellumo: the process-wide values, then the windowed application or, with
// "--check-update", the window-less update check.

#include "app/app_delegate.hpp"
#include "entry/arguments.hpp"
#include "entry/background_mode.hpp"
#include "entry/process_values.hpp"
#include "platform/gtk/exe_bundle.hpp"
#include "platform/gtk/glib_main_queue.hpp"
#include "platform/gtk/gtk_application.hpp"
#include "platform/gtk/gtk_windowing.hpp"
#include "platform/gtk/key_file_defaults.hpp"
#include "platform/gtk/posix_processes.hpp"
#include "platform/gtk/soup_http_client.hpp"
#include "update/update_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <memory>

#ifndef VELLUMO_UPDATE_HOST
#error "VELLUMO_UPDATE_HOST names the update feed's host; the build sets it"
#endif

namespace {

vellumo::ProcessValues values;
vellumo::platform::gtk::GtkApp* app = nullptr;
std::unique_ptr<vellumo::AppDelegate> delegate;

std::string serverLogForPage() {
    const auto log = std::filesystem::path(g_get_user_data_dir()) / "Vellumo" / "server.log";
    return vellumo::tildePath(log.string(), g_get_home_dir());
}

int runBackgroundMode(bool ask) {
    vellumo::platform::gtk::GLibMainQueue mainQueue;
    vellumo::startBackgroundMode(mainQueue, ask, vellumo::checkForUpdate, [](int status) { std::exit(status); });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

int runNormalMode(int argc, char** argv) {
    namespace gtk = vellumo::platform::gtk;
    gtk::GtkApp application("org.vellumo.Vellumo");
    app = &application;
    gtk::GLibMainQueue mainQueue;
    gtk::KeyFileDefaults defaults(gtk::KeyFileDefaults::standardPath());
    gtk::ExeBundle bundle;
    gtk::GtkWindowing windowing(application, defaults);
    gtk::SoupHTTPClient http(/*useSystemProxy=*/false);
    gtk::SpawnedProcesses processes;
    gtk::PosixSystem system;
    delegate = std::make_unique<vellumo::AppDelegate>(
        vellumo::platform::Services{application, mainQueue, windowing, defaults, bundle, http, processes, system},
        values);
    application.run(argc, argv, *delegate);
    delegate.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    values = vellumo::makeProcessValues(4860, VELLUMO_UPDATE_HOST, serverLogForPage());
    for (const std::string* url : {&values.HOME_URL, &values.UPDATE_URL}) {
        if (!g_uri_is_valid(url->c_str(), G_URI_FLAGS_NONE, nullptr)) {
            std::fprintf(stderr, "Vellumo: %s is not a valid address\n", url->c_str());
            std::abort();
        }
    }

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const vellumo::LaunchMode mode = vellumo::launchModeFor(arguments);
    if (mode.checkUpdate) return runBackgroundMode(mode.ask);
    return runNormalMode(argc, argv);
}
