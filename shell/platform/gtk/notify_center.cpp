/*
 * Shows notifications through libnotify and answers permission questions by asking the session bus
 * about the notification service. Both questions go through askBus, which connects, and askOwner,
 * which asks whether the service is running and, if wanted, whether it can be started. One
 * heap-allocated Query travels through these callbacks, and the step that gives the answer also
 * deletes it. The answers arrive later from the main loop, whereas add reports its result before
 * it returns.
 */
#include "platform/gtk/notify_center.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <string_view>

namespace vellumo::platform::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kApplicationName = "Vellumo";

// Carries one question through the asynchronous steps. The bus is null until the connection is
// made; from then on the query holds a reference, which is released just before the query is
// deleted.
struct Query {
    bool activatable;
    std::function<void(bool)> answer;
    GDBusConnection* bus;
};

void askOwner(Query* query);

// Asks the bus whether `kService` has an owner now, or, with `activatable`, could be started.
// The connection is made asynchronously: a bus that accepts and never answers must not hold
// the main loop, where the background mode's bound waits.
void askBus(bool activatable, std::function<void(bool)> answer) {
    // A failed connection is answered with false, and there is no bus reference to release on that
    // path.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* q = static_cast<Query*>(data);
        q->bus = g_bus_get_finish(result, nullptr);
        if (!q->bus) {
            q->answer(false);
            delete q;
            return;
        }
        askOwner(q);
    }, new Query{activatable, std::move(answer), nullptr});
}

void askOwner(Query* query) {
    // The bus itself answers this call, so asking does not start the service. The limit is 5000 ms
    // for each of the two calls, so once connected the answer takes about ten seconds at worst.
    g_dbus_connection_call(query->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* q = static_cast<Query*>(data);
        // A gboolean and not a bool, because g_variant_get stores a value of gboolean's size for
        // "b". It stays FALSE when the call fails or times out, so an error reads as "not
        // running".
        gboolean owned = FALSE;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        // A running service settles either question. Without activatable, a service that is not
        // running settles it too, so the second call is made only when a startable service would
        // change the answer.
        if (owned || !q->activatable) {
            q->answer(owned);
            g_object_unref(q->bus);
            delete q;
            return;
        }
        g_dbus_connection_call(q->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                               nullptr, +[](GObject* from, GAsyncResult* listed, gpointer pending) {
            auto* p = static_cast<Query*>(pending);
            bool found = false;
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(from), listed, nullptr)) {
                GVariantIter* names = nullptr;
                const gchar* name = nullptr;
                // The names are borrowed from the reply through "&s", so they are not freed one by
                // one, and the reply must stay alive until the loop is done.
                g_variant_get(reply, "(as)", &names);
                while (g_variant_iter_loop(names, "&s", &name)) found = found || std::string_view(name) == kService;
                g_variant_iter_free(names);
                g_variant_unref(reply);
            }
            p->answer(found);
            g_object_unref(p->bus);
            delete p;
        }, q);
    }, query);
}

}  // namespace

// Sets up libnotify for the whole process, which has to happen before add shows anything; the
// destructor undoes it.
NotifyCenter::NotifyCenter() { notify_init(kApplicationName); }

NotifyCenter::~NotifyCenter() { notify_uninit(); }

void NotifyCenter::requestAuthorization(Completion<bool> granted) {
    askBus(/*activatable=*/true, [granted](bool answer) { granted(answer); });
}

void NotifyCenter::getAuthorizationStatus(Completion<AuthorizationStatus> status) {
    // A service that is installed but not running gives notDetermined here, while
    // requestAuthorization would report true for it.
    askBus(/*activatable=*/false, [status](bool running) {
        status(running ? AuthorizationStatus::authorized : AuthorizationStatus::notDetermined);
    });
}

void NotifyCenter::add(const Notification& notification, Completion<bool> added) {
    NotifyNotification* notice = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    if (notification.defaultSound) notify_notification_set_hint_string(notice, "sound-name", "message-new-instant");
    notify_notification_set_hint_string(notice, "x-vellumo-id", notification.identifier.c_str());
    notify_notification_set_app_name(notice, kApplicationName);
    GError* error = nullptr;
    // Waits for the service to reply. The error is set only on failure, and releasing the notice
    // afterwards drops just the local object, not the notification on screen.
    const bool shown = notify_notification_show(notice, &error);
    if (error) g_error_free(error);
    g_object_unref(notice);
    added(shown);
}

}  // namespace vellumo::platform::gtk
