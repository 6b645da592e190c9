#include "half.hpp"

#include <bit>

namespace vudazuva {

std::uint16_t half(float value) {
    const auto b = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t s = (b >> 16) & 0x8000;
    const std::uint32_t e = (b >> 23) & 0xFF;
    const std::uint32_t m = b & 0x7FFFFF;

    std::uint32_t h;
    if (e <= 112) {
        // Under the smallest normal half: a subnormal, or zero below 2^-25.
        h = e < 102 ? s : s | ((((m | 0x800000) >> (113 - e)) + 0x1000) >> 13);
    } else if (e >= 143) {
        h = s | 0x7C00;
    } else if (m < 0x7FF000) {
        h = s | ((m + 0x1000) >> 13) | ((e - 112) << 10);
    } else {
        // The fraction rounds up into the exponent.
        h = e == 142 ? s | 0x7C00 : s | ((e - 111) << 10);
    }
    return static_cast<std::uint16_t>(h);
}

}  // namespace vudazuva
