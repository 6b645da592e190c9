/*
 * Runs tasks as GLib sources. Each task is moved to the heap and belongs to its source, which
 * calls it once and then frees it.
 */
#include "platform/gtk/glib_main_queue.hpp"

#include "platform/gtk/glib_time.hpp"

namespace vellumo::platform::gtk {
namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib calls this whenever the source goes away, so a task that never ran is freed too.
void destroyTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GLibMainQueue::async(std::function<void()> task) {
    // Default priority, not the lower idle one, so redraws do not hold tasks back.
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(task)), destroyTask);
}

void GLibMainQueue::after(double seconds, std::function<void()> task) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, millisecondsFor(seconds), runOnce, new std::function<void()>(std::move(task)), destroyTask);
}

}  // namespace vellumo::platform::gtk
