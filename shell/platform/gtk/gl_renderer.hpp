#pragma once
// The web view's compositing policy for this machine's GL.

#include "platform/acceleration.hpp"

#include <optional>
#include <string>

namespace vellumo::platform::gtk {

// What the environment and /dev/dri tell, and only when they cannot, the renderer of a GL
// context made for the question (loading the driver takes a fifth of a second in software).
AccelerationPolicy accelerationPolicyForThisMachine();

// Sets GDK_GL=disable when toolkitGLOff says so; before GTK starts, while only this thread runs.
void turnToolkitGLOffIfUnused();

// Whether turnToolkitGLOffIfUnused set GDK_GL: the programs this one starts must not inherit it.
bool toolkitGLTurnedOff();

// GL_RENDERER of an OpenGL ES context on the default EGL display; absent when none can be made.
std::optional<std::string> glRenderer();

}  // namespace vellumo::platform::gtk
