/*
 * Checks half(), which turns a float into the 16-bit word of a half-precision number, in two ways.
 * A table pins hand-worked words at the edges: ties, overflow, NaN, subnormals and signed zero.
 * Then every one of the 2^32 float patterns is run through both half() and oracle(), which reaches
 * the same word by double arithmetic, so a shared slip in bit handling is unlikely. The table
 * names the rule that broke, while the sweep finds what the table misses.
 */
#include "half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace vudazuva {
namespace {

// `word` is compared as raw bits, so 0x0000 and 0x8000 count as different although the two zeros
// compare equal as floats.
struct HalfCase {
    const char* what;
    float value;
    std::uint16_t word;
};

// Builds floats that are awkward to write as literals, such as NaN payloads or the neighbour just
// below a tie.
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

// The conversion worked out in double arithmetic instead of bits: the magnitude as a count of
// the spacing of halves in its binade (the subnormals' spacing below 2^-14), rounded to the
// nearest count with ties away from zero. Every step is exact in double.
std::uint16_t oracle(float value) {
    // signbit also sees the sign of -0.0 and of a NaN, which `value < 0` would miss.
    const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double magnitude = std::fabs(static_cast<double>(value));
    // 65520 lies midway between 65504, the largest half, and 65536, so rounding away from zero
    // takes it to infinity. NaN needs its own test because its comparisons are false.
    if (std::isnan(magnitude) || magnitude >= 65520.0) return sign | 0x7C00;
    int exponent = -14;
    if (magnitude >= std::ldexp(1.0, -14)) {
        // frexp gives a fraction in [0.5, 1), so 1.0 comes back as 0.5 with exponent 1, hence the
        // subtraction.
        std::frexp(magnitude, &exponent);
        exponent -= 1;  // magnitude in [2^exponent, 2^(exponent + 1))
    }
    // For 1.0 the exponent is 0 and the count 1024; (14 << 10) + 1024 is 0x3C00. The count
    // includes the leading one bit, which is why 14 is added below and not the bias of 15.
    const double spacings = std::ldexp(magnitude, 10 - exponent);
    double count = std::floor(spacings);
    if (spacings - count >= 0.5) count += 1;
    // A count of 2^11 is the next binade's first half: the sum carries into the exponent.
    return static_cast<std::uint16_t>(sign | (((exponent + 14) << 10) + static_cast<int>(count)));
}

TEST(VudazuvaHalf, EveryFloatAgreesWithADoubleArithmeticOracle) {
    // hardware_concurrency() may return 0, which would leave no workers and a sweep that checks
    // nothing.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<std::uint64_t> disagreements{0};
    std::atomic<std::uint32_t> firstBits{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is shared by reference and
        // outlives the workers, which are joined below.
        workers.emplace_back([&, t] {
            // The counter is 64 bits wide since a 32-bit one would wrap after 0xFFFFFFFF and never
            // end. Starting at `t` with a stride of `threads` visits each pattern exactly once.
            for (std::uint64_t b = t; b <= 0xFFFFFFFFu; b += threads) {
                const float value = bits(static_cast<std::uint32_t>(b));
                // Only the thread that raises the count from 0 records its pattern, so it is the
                // first found in time, not necessarily the lowest.
                if (half(value) != oracle(value) && disagreements.fetch_add(1) == 0)
                    firstBits = static_cast<std::uint32_t>(b);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(disagreements.load(), 0u) << "first at float bits 0x" << std::hex << firstBits.load()
                                        << ": half " << half(bits(firstBits)) << ", oracle " << oracle(bits(firstBits));
}

}  // namespace
}  // namespace vudazuva
