/*
 * Decides in two stages whether pages use the GPU: accelerationPolicyFor goes by the user's
 * setting and the machine's facts, and where it gives no answer, accelerationPolicyForRenderer
 * judges the renderer's name. toolkitGLOff needs only the first stage.
 */
#include "platform/acceleration.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vellumo::platform {

bool isSoftwareRenderer(std::string_view renderer) {
    std::string lower(renderer);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"}) {
        if (lower.find(software) != std::string::npos) return true;
    }
    return false;
}

std::optional<AccelerationPolicy> accelerationPolicyFor(const GLFacts& facts) {
    // The setting is tested first, so "always" wins even when software rendering is forced.
    if (facts.setting == "always") return AccelerationPolicy::always;
    if (facts.setting == "never") return AccelerationPolicy::never;
    // Without a render node Mesa has nothing but its software renderer.
    if (facts.softwareForced || !facts.renderNodes) return AccelerationPolicy::never;
    return std::nullopt;
}

bool toolkitGLOff(const GLFacts& facts, bool gdkGLSet) {
    // An absent policy does not equal `never`, so an undecided machine keeps the toolkit's GL.
    return !gdkGLSet && accelerationPolicyFor(facts) == AccelerationPolicy::never;
}

std::vector<std::string> withoutToolkitGL(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("GDK_GL="); });
    return environment;
}

AccelerationPolicy accelerationPolicyForRenderer(std::optional<std::string_view> renderer) {
    // No renderer means no GL context could be made, which counts like software rendering.
    if (!renderer || isSoftwareRenderer(*renderer)) return AccelerationPolicy::never;
    return AccelerationPolicy::engineDefault;
}

}  // namespace vellumo::platform
