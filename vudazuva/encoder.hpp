#pragma once

#include "out.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vudazuva {

// Writes a record as one compact JSON object. Absent optional fields are left out (never
// null); numbers are the shortest text that reads back as the same float; strings use
// standard JSON escaping with the solidus written as "\/".
class Encoder {
public:
    // Nothing when the record holds a number that is not finite: JSON has no form for it.
    std::optional<std::string> encode(const Out& out) const;
};

// `text` as a JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// The shortest decimal text that reads back as `value`.
std::string jsonNumber(float value);

}  // namespace vudazuva
