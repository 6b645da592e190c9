/*
 * Decides how GL is used from a few facts: the user's setting, forced software rendering and the
 * presence of render nodes. The same facts serve two decisions, one made before the toolkit starts
 * and one for the web view. Only the second may go on to create a throwaway GL context and ask for
 * the renderer's name.
 */
#include "platform/gtk/gl_renderer.hpp"

#include <cstdlib>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <filesystem>
#include <string_view>

namespace vellumo::platform::gtk {
namespace {

bool hasRenderNodes() {
    std::error_code ec;
    // With the error code, a missing or unreadable folder gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

// Set only when this process itself changed GDK_GL, so a value the user gave is not mistaken for
// ours.
bool turnedOff = false;

GLFacts factsOfThisMachine() {
    GLFacts facts;
    if (const char* setting = std::getenv("VELLUMO_HARDWARE_ACCELERATION")) facts.setting = setting;
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // An empty value or "0" counts as not forced.
    facts.softwareForced = forced && *forced && std::string_view(forced) != "0";
    facts.renderNodes = hasRenderNodes();
    return facts;
}

}  // namespace

void turnToolkitGLOffIfUnused() {
    if (!toolkitGLOff(factsOfThisMachine(), std::getenv("GDK_GL") != nullptr)) return;
    ::setenv("GDK_GL", "disable", 1);
    turnedOff = true;
}

bool toolkitGLTurnedOff() { return turnedOff; }

std::optional<std::string> glRenderer() {
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0;
    EGLint minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return std::nullopt;
    // The display stays initialised: the toolkit may share it, and terminating it would pull
    // it from under them.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call can succeed and still match nothing, hence the check on the count.
    if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(display, wanted, &config, 1, &configs) || configs < 1)
        return std::nullopt;
    // A context needs a surface to be made current here; one pixel is enough, as nothing is drawn.
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, size);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, version);
    std::optional<std::string> renderer;
    if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context)) {
        // The name is copied while the context is current, since the driver owns the text.
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = name;
        // Released first: EGL puts off destroying a context or surface that is still current.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    return renderer;
}

AccelerationPolicy accelerationPolicyForThisMachine() {
    const GLFacts facts = factsOfThisMachine();
    // An answer from the facts alone avoids loading the driver.
    if (const auto decided = accelerationPolicyFor(facts)) return *decided;
    const auto renderer = glRenderer();
    return accelerationPolicyForRenderer(renderer ? std::optional<std::string_view>(*renderer) : std::nullopt);
}

}  // namespace vellumo::platform::gtk
