#include "platform/gtk/glib_main_queue.hpp"

#include <cmath>
#include <glib.h>

namespace vellumo::platform::gtk {
namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GLibMainQueue::async(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(task)), destroyTask);
}

void GLibMainQueue::after(double seconds, std::function<void()> task) {
    const auto ms = static_cast<guint>(std::llround(std::max(0.0, seconds) * 1000.0));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runOnce, new std::function<void()>(std::move(task)), destroyTask);
}

}  // namespace vellumo::platform::gtk
