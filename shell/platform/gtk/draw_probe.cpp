#include "platform/gtk/draw_probe.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vellumo::platform::gtk {

bool drawProbeWanted(const char* value) { return value && *value && std::string_view(value) != "0"; }

bool drawProbeEnabled() {
    static const bool enabled = drawProbeWanted(std::getenv("VELLUMO_DRAW_PROBE"));
    return enabled;
}

void drawProbeMark(std::string_view event, std::int64_t monotonicMicroseconds, std::string_view detail) {
    std::string line = "vellumo-probe ";
    line += event;
    line += ' ';
    line += std::to_string(monotonicMicroseconds);
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    line += '\n';
    // A lost line only makes the benchmark's figure missing; nothing to do about it here.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vellumo::platform::gtk
