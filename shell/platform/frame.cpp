/*
 * Turns a window frame into text and back, and fits a frame to the monitors present now. Decoding
 * is strict, so a damaged text gives no frame rather than a wrong one. Fitting goes in three
 * steps: choose the area with the largest overlap, limit the size to it, then position each axis
 * on its own.
 */
#include "platform/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace vellumo::platform {
namespace {

// In 64 bits: a saved frame may sit anywhere in int's range, and its far edge beyond it.
std::int64_t overlapArea(Rect a, Rect b) {
    // The shared length on one axis, negative when there is a gap: 0 to 100 against 60 to 160
    // gives 100 - 60 = 40.
    const auto span = [](std::int64_t start, std::int64_t length, std::int64_t otherStart, std::int64_t otherLength) {
        return std::min(start + length, otherStart + otherLength) - std::max(start, otherStart);
    };
    const std::int64_t w = span(a.x, a.width, b.x, b.width);
    const std::int64_t h = span(a.y, a.height, b.y, b.height);
    // Both must be positive on their own, because two negative gaps would multiply into a positive
    // area.
    return (w > 0 && h > 0) ? w * h : 0;
}

// Places a span of `length` inside [start, start + available), at `wanted` when it fits.
int clampSpan(int wanted, int length, int start, int available) {
    if (length >= available) return start;
    // The last start at which the span still fits. With start 0, available 1920 and length 800 it
    // is 1120, so a wanted 1500 becomes 1120. The early return above keeps the clamp's bounds in
    // order.
    const std::int64_t last = std::int64_t{start} + available - length;
    return static_cast<int>(std::clamp<std::int64_t>(wanted, start, last));
}

}  // namespace

std::string encodeFrame(Rect frame) {
    return std::to_string(frame.x) + " " + std::to_string(frame.y) + " " + std::to_string(frame.width) +
           " " + std::to_string(frame.height);
}

std::optional<Rect> decodeFrame(std::string_view text) {
    int values[4];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != ' ') return std::nullopt;
            ++p;
        }
        // from_chars skips no blanks, so a second space between two numbers fails here, as does a
        // number beyond int's range.
        auto [next, ec] = std::from_chars(p, end, values[i]);
        if (ec != std::errc()) return std::nullopt;
        p = next;
    }
    // Text left over after the fourth number also makes the frame invalid.
    if (p != end || values[2] <= 0 || values[3] <= 0) return std::nullopt;
    return Rect{values[0], values[1], values[2], values[3]};
}

Rect clampFrameToWorkAreas(Rect frame, const std::vector<Rect>& workAreas, Size minSize) {
    if (workAreas.empty()) return frame;
    Rect area = workAreas.front();
    std::int64_t best = 0;
    for (const Rect& candidate : workAreas) {
        // Strictly greater: on a tie the earlier area stays, and with no overlap the first one
        // does.
        if (std::int64_t overlap = overlapArea(frame, candidate); overlap > best) {
            best = overlap;
            area = candidate;
        }
    }
    Rect placed = frame;
    // The minimum is applied last, so it wins over a smaller area; clampSpan then aligns the frame
    // with the area's start and lets it stick out at the far side.
    placed.width = std::max(std::min(frame.width, area.width), minSize.width);
    placed.height = std::max(std::min(frame.height, area.height), minSize.height);
    // Uses the size already limited above, so the position must come after it.
    placed.x = clampSpan(frame.x, placed.width, area.x, area.width);
    placed.y = clampSpan(frame.y, placed.height, area.y, area.height);
    return placed;
}

}  // namespace vellumo::platform
