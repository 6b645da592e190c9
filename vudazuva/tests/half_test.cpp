#include "half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vudazuva {
namespace {

struct HalfCase {
    const char* what;
    float value;
    std::uint16_t word;
};

float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(VudazuvaHalf, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const HalfCase cases[] = {
        {"one", 1.0f, 0x3C00},
        {"minus one", -1.0f, 0xBC00},
        {"minus two", -2.0f, 0xC000},
        {"zero", 0.0f, 0x0000},
        {"negative zero keeps its sign", -0.0f, 0x8000},
        {"largest half", 65504.0f, 0x7BFF},
        {"65519 rounds down to the largest half", 65519.0f, 0x7BFF},
        {"65520 rounds up to infinity", 65520.0f, 0x7C00},
        {"-65520 rounds to negative infinity", -65520.0f, 0xFC00},
        {"65536 (exponent 143) is infinity", 65536.0f, 0x7C00},
        {"infinity", inf, 0x7C00},
        {"negative infinity", -inf, 0xFC00},
        {"quiet NaN becomes infinity", std::numeric_limits<float>::quiet_NaN(), 0x7C00},
        {"NaN with the sign bit becomes negative infinity", bits(0xFFC00000), 0xFC00},
        {"NaN with a low payload", bits(0x7F800001), 0x7C00},
        {"tie at 1 + 2^-11 rounds away from zero", 1.0f + std::ldexp(1.0f, -11), 0x3C01},
        {"just under the tie rounds down", bits(0x3F800FFF), 0x3C00},
        {"tie at 1 + 5 * 2^-11 rounds away, not to even", 1.0f + 5 * std::ldexp(1.0f, -11), 0x3C03},
        {"fraction rounding up into the exponent", bits(0x3FFFF000), 0x4000},
        {"2^-24, the smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
        {"2^-25, a tie, rounds up to the smallest subnormal", std::ldexp(1.0f, -25), 0x0001},
        {"2^-26 becomes zero", std::ldexp(1.0f, -26), 0x0000},
        {"-2^-26 becomes negative zero", -std::ldexp(1.0f, -26), 0x8000},
        {"exponent 101 is under the cut", bits(0x32FFFFFF), 0x0000},
        {"just over 2^-25 rounds up to the smallest subnormal", bits(0x33000001), 0x0001},
        {"largest subnormal", std::ldexp(1023.0f, -24), 0x03FF},
        {"just under 2^-14 rounds up to the smallest normal", bits(0x387FFFFF), 0x0400},
        {"2^-14, the smallest normal", std::ldexp(1.0f, -14), 0x0400},
        {"0.1", 0.1f, 0x2E66},
        {"0.5", 0.5f, 0x3800},
        {"-1.5", -1.5f, 0xBE00},
        {"1024", 1024.0f, 0x6400},
        {"float with a fraction too long for a half, rounded down", 3.14159265f, 0x4248},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(half(c.value), c.word) << c.what;
    }
}

}  // namespace
}  // namespace vudazuva
