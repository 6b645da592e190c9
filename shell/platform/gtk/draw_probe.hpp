#pragma once
// Timestamps of the web view's page loads and draws on the standard error, for the start-up
// benchmark: when a loaded page first reaches the screen. Off unless VELLUMO_DRAW_PROBE is set.

#include <cstdint>
#include <string_view>

namespace vellumo::platform::gtk {

// Whether a value of VELLUMO_DRAW_PROBE turns the probe on: set, not empty and not "0".
bool drawProbeWanted(const char* value);

// Read once from the environment.
bool drawProbeEnabled();

// "vellumo-probe <event> <microseconds of CLOCK_MONOTONIC>[ <detail>]" and a line feed, in one
// write, so lines of the web view's callbacks never interleave.
void drawProbeMark(std::string_view event, std::int64_t monotonicMicroseconds, std::string_view detail = {});

}  // namespace vellumo::platform::gtk
