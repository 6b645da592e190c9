#pragma once
// Whether the web view composites its pages on the GPU. A GL that renders in software (many
// virtual machines and remote desktops) makes accelerated compositing cost time and memory and
// buy nothing, so it is used only with a real GPU; the user's setting overrides either way.

#include <optional>
#include <string_view>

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

// llvmpipe, softpipe, swrast and the like.
bool isSoftwareRenderer(std::string_view renderer);

}  // namespace vellumo::platform
