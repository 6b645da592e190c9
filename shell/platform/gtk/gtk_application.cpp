/*
 * Runs the application on a GtkApplication and connects it to the delegate, the windows, the menu
 * and the choosers. Every launch arrives as a command line: the first one starts the delegate's
 * launch sequence, while later ones are forwarded to this process and bring a window forward. The
 * windows register themselves in a shared list that the menu, the actions and the responder chain
 * work from. Quitting by action, by signal or by the last window's closing meets in one method
 * that runs its steps once.
 */
#include "platform/gtk/gtk_application.hpp"

#include "platform/gtk/gtk_alert.hpp"
#include "platform/gtk/gtk_menu_bar.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/launch_arguments.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <optional>

namespace vellumo::platform::gtk {

// What the methods and the GLib callbacks share; the callbacks reach it through the GtkApp pointer
// they are given, so that object must stay in place and outlive them.
struct GtkApp::State {
    GtkApplication* app = nullptr;
    // Not owned, and null until run sets it; terminate and responderChain rely on it.
    ApplicationDelegate* delegate = nullptr;
    std::string version;
    // Kept so that a window added after setMainMenu gets the menu too.
    std::optional<MenuBar> menu;
    // In the order they were added, and not owned: an entry must be taken out with removeWindow
    // before either pointer goes stale.
    std::vector<std::pair<GtkWindow*, GtkTopWindow*>> windows;
    std::vector<std::function<void()>> terminationSteps;
    // Tells the first command line from the forwarded ones.
    bool launched = false;
    bool terminating = false;
    // The startup notification id or XDG activation token of the launch being handled: what
    // lets the window come forward past a window manager's focus-stealing prevention.
    std::string activationToken;
    bool choosing = false;  // a file or folder chooser is open
};

namespace {

// The launching desktop's token, as GtkApplication passes it along with a forwarded command line.
std::string activationTokenOf(GApplicationCommandLine* commandLine) {
    GVariant* data = g_application_command_line_get_platform_data(commandLine);
    if (!data) return {};
    std::string token;
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const gchar* value = nullptr;
        // The first key that has a text wins. "&s" lends a pointer into `data`, so the text is
        // copied into `token` before the unref below.
        if (token.empty() && g_variant_lookup(data, key, "&s", &value) && value) token = value;
    }
    g_variant_unref(data);
    return token;
}

// A startup notification id ends in "_TIME" and the X server time of the user's action.
guint32 timeOfStartupId(const std::string& id) {
    // An id ending in "_TIME84213" gives 84213, the 5 being the length of the marker. An XDG
    // activation token normally has no such marker and gives GDK_CURRENT_TIME.
    const std::size_t at = id.rfind("_TIME");
    if (at == std::string::npos) return GDK_CURRENT_TIME;
    return static_cast<guint32>(std::strtoul(id.c_str() + at + 5, nullptr, 10));
}

// GLib calls this from the main loop and not inside the signal handler, so terminate may do
// ordinary work. The source stays installed, and a repeated signal ends at terminate's own check.
gboolean onQuitSignal(gpointer data) {
    static_cast<GtkApp*>(data)->terminate();
    return G_SOURCE_CONTINUE;
}

}  // namespace

constexpr std::string_view kHide = "hide:";
constexpr std::string_view kTerminate = "terminate:";
constexpr std::string_view kAbout = "orderFrontStandardAboutPanel:";
constexpr const char* kApplicationName = "Vellumo";

GtkApp::GtkApp(const std::string& applicationId, std::string version) : state_(std::make_unique<State>()) {
    // With this flag launches come through the "command-line" signal, in the process that is
    // already running if there is one, instead of "activate" or "open".
    state_->app = gtk_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    state_->version = std::move(version);
    g_set_application_name(kApplicationName);
}

GtkApp::~GtkApp() { g_object_unref(state_->app); }

// Blocks until the application quits and returns its exit status. The delegate is kept by address
// and must live at least that long.
int GtkApp::run(int argc, char** argv, ApplicationDelegate& delegate) {
    state_->delegate = &delegate;
    auto onStartup = +[](GApplication*, gpointer data) {
        static_cast<GtkApp*>(data)->state_->delegate->applicationWillFinishLaunching();
    };
    // Emitted once in the primary process, before its first command line is handled.
    g_signal_connect(state_->app, "startup", G_CALLBACK(onStartup), this);

    // Each launch's command line, the first one's and those forwarded by later launches: its
    // documents and links reach the delegate before the launch sequence runs.
    auto onCommandLine = +[](GApplication*, GApplicationCommandLine* commandLine, gpointer data) -> int {
        auto* self = static_cast<GtkApp*>(data);
        int count = 0;
        gchar** given = g_application_command_line_get_arguments(commandLine, &count);
        std::vector<std::string> arguments;
        // Starts at 1 to leave out the program's name.
        for (int i = 1; i < count; ++i) arguments.emplace_back(given[i]);
        g_strfreev(given);
        const gchar* cwd = g_application_command_line_get_cwd(commandLine);

        // The folder is the one the launch was made from, which for a forwarded launch can differ
        // from this process's own.
        const LaunchRequests requests = launchRequestsFor(arguments, cwd ? cwd : "");
        ApplicationDelegate& receiver = *self->state_->delegate;
        const bool forwarded = self->state_->launched;
        // Set before the delegate is called, so that an activate made while it opens something
        // already uses the token.
        if (forwarded) self->state_->activationToken = activationTokenOf(commandLine);
        for (const std::string& url : requests.urls) receiver.applicationOpenURL(url);
        if (!requests.files.empty()) receiver.applicationOpenFiles(requests.files);

        if (!forwarded) {
            // Set before the call, so that a command line arriving while the delegate is still
            // launching counts as forwarded.
            self->state_->launched = true;
            receiver.applicationDidFinishLaunching();
        } else {
            self->activate();
            // activate leaves the token in place when there is no window; clearing it keeps a
            // later, unrelated activation from using it.
            self->state_->activationToken.clear();
        }
        return 0;
    };
    g_signal_connect(state_->app, "command-line", G_CALLBACK(onCommandLine), this);

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, this);

    return g_application_run(G_APPLICATION(state_->app), argc, argv);
}

void GtkApp::terminate() {
    // The steps may lead back here, for instance by closing the last window, so the flag is set
    // before anything else runs.
    if (state_->terminating) return;
    state_->terminating = true;
    state_->delegate->applicationWillTerminate();
    // In the order they were added, after the delegate and while the main loop has not yet been
    // told to quit.
    for (auto& step : state_->terminationSteps) step();
    g_application_quit(G_APPLICATION(state_->app));
}

// Brings the active window forward, and does nothing when there is none. Without a token it is a
// plain present; with one, the window also carries the launch's startup id and the user's time.
void GtkApp::activate() {
    GtkWindow* window = activeWindow();
    if (!window) return;
    if (state_->activationToken.empty()) {
        gtk_window_present(window);
        return;
    }
    // Used once: the startup notification ends, and the window comes forward with the time of
    // the user's action (on Wayland GTK passes the token to the compositor).
    const std::string token = std::exchange(state_->activationToken, {});
    gtk_window_set_startup_id(window, token.c_str());
    gdk_notify_startup_complete_with_id(token.c_str());
    gtk_window_present_with_time(window, timeOfStartupId(token));
}

void GtkApp::setMainMenu(const MenuBar& menu) {
    // Stored as well as shown: addWindow passes this copy to windows that come later, so the menu
    // and the windows may be set up in either order.
    state_->menu = menu;
    for (auto& [window, owner] : state_->windows) owner->showMenuBar(menu, kApplicationName);
}

AlertResponse GtkApp::runModal(const Alert& alert) {
    GtkWidget* dialog = createAlertDialog(activeWindow(), alert);
    // Runs a nested main loop until the user answers, so timers, queued tasks and signals can
    // still call into the application meanwhile.
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    // Taken before the destroy below, because the field's text lives in the dialog.
    const AlertResponse response = alertResponse(dialog, answer);
    gtk_widget_destroy(dialog);
    return response;
}

// The image types the album application recognises.
constexpr const char* kPhotoTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp", "image/avif"};

namespace {

struct ChooserRequest {
    const char* title;
    GtkFileChooserAction action;
    bool photosOnly;
};

// Native: where a desktop portal runs, it shows the desktop's own chooser. `answer` gets the
// paths chosen, none when cancelled; `open` is true while the chooser is up.
void runChooser(GtkWindow* parent, const ChooserRequest& request, bool& open,
                Completion<std::vector<std::string>> answer) {
    open = true;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title, parent, request.action, "_Apri", "_Annulla");
    // The answer is made of file paths, so places without a local path are left out.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (request.photosOnly) {
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
        GtkFileFilter* photos = gtk_file_filter_new();
        gtk_file_filter_set_name(photos, "Foto");
        for (const char* type : kPhotoTypes) gtk_file_filter_add_mime_type(photos, type);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), photos);
    }
    if (request.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        // Not "Recent", where no folder can be chosen: the user's pictures, or home.
        const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
        // The pictures folder may be unset or may no longer exist; home is used in both cases.
        const char* start = pictures && g_file_test(pictures, G_FILE_TEST_IS_DIR) ? pictures : g_get_home_dir();
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

    // Lives on the heap because runChooser returns while the chooser is still open. `open` refers
    // to the flag in the application's state, which must therefore outlive the chooser.
    struct Pending {
        Completion<std::vector<std::string>> answer;
        bool& open;
    };
    auto* pending = new Pending{std::move(answer), open};
    auto onResponse = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* waiting = static_cast<Pending*>(data);
        // Cleared before the answer is given, so the receiver can open another chooser straight
        // away.
        waiting->open = false;
        std::vector<std::string> paths;
        // Any other response, cancelling included, leaves the list empty, and that is how callers
        // recognise it.
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* item = files; item; item = item->next) paths.emplace_back(static_cast<char*>(item->data));
            // Frees both the list and the names, which have been copied above.
            g_slist_free_full(files, g_free);
        }
        waiting->answer(std::move(paths));
        delete waiting;
        // A native chooser belongs to its creator and not to GTK, so this drops the reference held
        // since gtk_file_chooser_native_new.
        g_object_unref(dialog);
    };
    g_signal_connect(chooser, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkApp::choosePhotos(Completion<std::vector<std::string>> chosen) {
    // One chooser at a time for photos and folders together: a second request is answered at once
    // as if cancelled, and the open one is left alone.
    if (state_->choosing) {
        chosen({});
        return;
    }
    runChooser(activeWindow(), {"Scegli le foto", GTK_FILE_CHOOSER_ACTION_OPEN, true}, state_->choosing,
               std::move(chosen));
}

void GtkApp::chooseFolder(Completion<std::optional<std::string>> chosen) {
    if (state_->choosing) {
        chosen(std::nullopt);
        return;
    }
    // Adapts the list answer to a single optional path. Both functions hold copies of `chosen`,
    // which share one answer, so a chooser that goes away unanswered still reports no folder.
    runChooser(activeWindow(), {"Scegli una cartella", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false},
               state_->choosing, Completion<std::vector<std::string>>(
                   [chosen](std::vector<std::string> paths) {
                       // The folder chooser does not allow several choices, so the first path is
                       // the whole answer.
                       if (paths.empty()) chosen(std::nullopt);
                       else chosen(std::move(paths.front()));
                   },
                   [chosen] { chosen(std::nullopt); }));
}

bool GtkApp::respondsTo(std::string_view action) const {
    // Hiding needs a window to act on; the other two actions are available even without one.
    if (action == kHide) return activeWindow() != nullptr;
    return action == kTerminate || action == kAbout;
}

void GtkApp::perform(std::string_view action) {
    if (action == kTerminate) {
        terminate();
    } else if (action == kHide) {
        // The desktop has no hiding of an application: its windows go to the taskbar instead.
        for (auto& [window, owner] : state_->windows) gtk_window_iconify(window);
    } else if (action == kAbout) {
        // The arguments are name and value pairs ended by a null name. A null version stands in a
        // value's place, so it does not cut the list short, and "logo-icon-name" is still read.
        gtk_show_about_dialog(activeWindow(), "program-name", kApplicationName, "version",
                              state_->version.empty() ? nullptr : state_->version.c_str(), "logo-icon-name",
                              "org.vellumo.Vellumo", nullptr);
    }
}

// GTK's choice is the window focused last. When it has none, the first window added stands in, so
// the result is null only when both sources are empty.
GtkWindow* GtkApp::activeWindow() const {
    if (GtkWindow* active = gtk_application_get_active_window(state_->app)) return active;
    return state_->windows.empty() ? nullptr : state_->windows.front().first;
}

// The order is the order of asking: the active window's responders, then the application, then the
// delegate. When the active window is not in the list, the chain starts at the application.
std::vector<Responder*> GtkApp::responderChain() const {
    std::vector<Responder*> chain;
    GtkWindow* active = activeWindow();
    for (auto& [window, owner] : state_->windows) {
        if (window == active) chain = owner->responders();
    }
    // The method is const but responders are handed out as mutable, hence the cast.
    chain.push_back(const_cast<GtkApp*>(this));
    chain.push_back(state_->delegate);
    return chain;
}

std::vector<GtkWindow*> GtkApp::windows() const {
    std::vector<GtkWindow*> open;
    for (const auto& entry : state_->windows) open.push_back(entry.first);
    return open;
}

void GtkApp::addWindow(GtkWindow* window, GtkTopWindow& owner) {
    // GtkApplication keeps running while it has windows, so this registration also holds the main
    // loop open.
    gtk_application_add_window(state_->app, window);
    state_->windows.emplace_back(window, &owner);
    if (state_->menu) owner.showMenuBar(*state_->menu, kApplicationName);
}

void GtkApp::removeWindow(GtkWindow* window) {
    // Only forgets the window and its owner; nothing is closed or destroyed here.
    std::erase_if(state_->windows, [window](const auto& entry) { return entry.first == window; });
}

void GtkApp::addTerminationStep(std::function<void()> step) {
    state_->terminationSteps.push_back(std::move(step));
}

// Returns true when the caller should go on closing the window, and false when termination has
// taken over.
bool GtkApp::windowWillClose() {
    // The window about to close must still be registered here, so a count of 1 means it is the
    // last; with 2 the application goes on.
    const bool lastWindow = g_list_length(gtk_application_get_windows(state_->app)) <= 1;
    if (lastWindow && state_->delegate->applicationShouldTerminateAfterLastWindowClosed()) {
        terminate();
        return false;
    }
    return true;
}

}  // namespace vellumo::platform::gtk
