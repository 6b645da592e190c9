#include "platform/gtk/gtk_application.hpp"

#include "intake/launch_arguments.hpp"

#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>

namespace vellumo::platform::gtk {

struct GtkApp::State {
    GtkApplication* app = nullptr;
    ApplicationDelegate* delegate = nullptr;
    std::vector<std::function<void()>> terminationSteps;
    bool launched = false;
    bool terminating = false;
};

namespace {

gboolean onQuitSignal(gpointer data) {
    static_cast<GtkApp*>(data)->terminate();
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkApp::GtkApp(const std::string& applicationId) : state_(std::make_unique<State>()) {
    state_->app = gtk_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
}

GtkApp::~GtkApp() { g_object_unref(state_->app); }

int GtkApp::run(int argc, char** argv, ApplicationDelegate& delegate) {
    state_->delegate = &delegate;
    auto onStartup = +[](GApplication*, gpointer data) {
        static_cast<GtkApp*>(data)->state_->delegate->applicationWillFinishLaunching();
    };
    g_signal_connect(state_->app, "startup", G_CALLBACK(onStartup), this);

    // Each launch's command line, the first one's and those forwarded by later launches: its
    // documents and links reach the delegate before the launch sequence runs.
    auto onCommandLine = +[](GApplication*, GApplicationCommandLine* commandLine, gpointer data) -> int {
        auto* self = static_cast<GtkApp*>(data);
        int count = 0;
        gchar** given = g_application_command_line_get_arguments(commandLine, &count);
        std::vector<std::string> arguments;
        for (int i = 1; i < count; ++i) arguments.emplace_back(given[i]);
        g_strfreev(given);
        const gchar* cwd = g_application_command_line_get_cwd(commandLine);

        const LaunchRequests requests = launchRequestsFor(arguments, cwd ? cwd : "");
        ApplicationDelegate& receiver = *self->state_->delegate;
        for (const std::string& url : requests.urls) receiver.applicationOpenURL(url);
        if (!requests.files.empty()) receiver.applicationOpenFiles(requests.files);

        if (!self->state_->launched) {
            self->state_->launched = true;
            receiver.applicationDidFinishLaunching();
        } else {
            self->activate();
        }
        return 0;
    };
    g_signal_connect(state_->app, "command-line", G_CALLBACK(onCommandLine), this);

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, this);

    return g_application_run(G_APPLICATION(state_->app), argc, argv);
}

void GtkApp::terminate() {
    if (state_->terminating) return;
    state_->terminating = true;
    state_->delegate->applicationWillTerminate();
    for (auto& step : state_->terminationSteps) step();
    g_application_quit(G_APPLICATION(state_->app));
}

void GtkApp::activate() {
    if (GtkWindow* window = gtk_application_get_active_window(state_->app)) gtk_window_present(window);
}

void GtkApp::addWindow(void* gtkWindow) {
    gtk_application_add_window(state_->app, GTK_WINDOW(gtkWindow));
}

void GtkApp::addTerminationStep(std::function<void()> step) {
    state_->terminationSteps.push_back(std::move(step));
}

bool GtkApp::windowWillClose() {
    const bool lastWindow = g_list_length(gtk_application_get_windows(state_->app)) <= 1;
    if (lastWindow && state_->delegate->applicationShouldTerminateAfterLastWindowClosed()) {
        terminate();
        return false;
    }
    return true;
}

}  // namespace vellumo::platform::gtk
