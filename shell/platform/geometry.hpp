#pragma once
// Plain rectangles in screen coordinates: origin at the top-left, y growing downwards.

namespace vellumo::platform {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

}  // namespace vellumo::platform
