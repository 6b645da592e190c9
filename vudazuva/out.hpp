#pragma once
// The result for one path: made fresh, filled by analyze, written as one JSON line, dropped.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vudazuva {

// x of the left edge, y of the top edge, width, height: fractions of the image's width and
// height, origin at the top-left corner, y growing downwards.
using Box = std::array<float, 4>;

struct Out {
    std::string file = {};  // the argument exactly as passed
    std::map<std::string, float> labels = {};
    std::vector<Box> faces = {};
    std::optional<Box> subject = {};
    std::optional<std::string> print = {};
    std::optional<std::string> error = {};
};

// Each field's JSON key is the field's own name.
struct CodingKeys {
    static constexpr std::string_view file = "file";
    static constexpr std::string_view labels = "labels";
    static constexpr std::string_view faces = "faces";
    static constexpr std::string_view subject = "subject";
    static constexpr std::string_view print = "print";
    static constexpr std::string_view error = "error";
};

}  // namespace vudazuva
