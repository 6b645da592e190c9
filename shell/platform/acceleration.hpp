#pragma once
// Whether the web view composites its pages on the GPU. A GL that renders in software (many
// virtual machines and remote desktops) makes accelerated compositing cost time and memory and
// buy nothing, so it is used only with a real GPU; the user's setting overrides either way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::platform {

enum class AccelerationPolicy { engineDefault, never, always };

// The GL the machine offers, as far as it is known without asking the driver.
struct GLFacts {
    std::optional<std::string_view> setting;   // VELLUMO_HARDWARE_ACCELERATION: "always", "never", else automatic
    bool softwareForced = false;               // LIBGL_ALWAYS_SOFTWARE asks Mesa for its software renderer
    bool renderNodes = false;                  // a /dev/dri/renderD* device: a GPU driver could be used
};

// What the facts alone decide; absent when only the renderer in use can tell.
std::optional<AccelerationPolicy> accelerationPolicyFor(const GLFacts& facts);

// The policy for the renderer a GL context reports (absent: no context could be made).
AccelerationPolicy accelerationPolicyForRenderer(std::optional<std::string_view> renderer);

// Whether GTK's own GL stays off for the run (GDK_GL=disable before the toolkit starts). The
// window draws nothing with GL itself; when the facts alone already keep the pages off the GPU,
// nothing else asks for it, yet GTK would load the GL driver as it opens the display (the
// software one pulls in LLVM: ~80 ms before the window shows). A GDK_GL of the user's stands.
bool toolkitGLOff(const GLFacts& facts, bool gdkGLSet);

// The environment without the GDK_GL that toolkitGLOff put there: programs started from here
// get the user's.
std::vector<std::string> withoutToolkitGL(std::vector<std::string> environment);

// llvmpipe, softpipe, swrast and the like.
bool isSoftwareRenderer(std::string_view renderer);

}  // namespace vellumo::platform
