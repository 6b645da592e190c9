#pragma once

#include <cstdint>

namespace vudazuva {

// The IEEE 754 binary16 bit pattern of `value`, rounded to nearest with ties away from zero.
// Magnitudes under 2^-25 become a signed zero; 65520 and more, infinities and NaNs become a
// signed infinity (never a NaN).
std::uint16_t half(float value);

}  // namespace vudazuva
