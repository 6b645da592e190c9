#pragma once
// A window frame as it is kept in the defaults, and where it may come back on screen.

#include "platform/geometry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::platform {

// "x y width height", decimal.
std::string encodeFrame(Rect frame);
// Absent unless the text is exactly four integers with a positive width and height.
std::optional<Rect> decodeFrame(std::string_view text);

// Moves (and if need be shrinks, never below `minSize`) a saved frame so that it lies on the
// monitor it overlaps most, or on the first monitor when it overlaps none: a monitor that has
// gone away must not leave the window out of sight. `workAreas` lists the primary monitor first.
Rect clampFrameToWorkAreas(Rect frame, const std::vector<Rect>& workAreas, Size minSize);

}  // namespace vellumo::platform
