#pragma once
// GLib timers take whole milliseconds.

#include <algorithm>
#include <cmath>
#include <glib.h>

namespace vellumo::platform::gtk {

inline guint millisecondsFor(double seconds) {
    return static_cast<guint>(std::llround(std::max(0.0, seconds) * 1000.0));
}

}  // namespace vellumo::platform::gtk
