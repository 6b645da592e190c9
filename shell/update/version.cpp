/*
 * Splits version strings at their dots into lists of 64-bit integers and compares two such lists
 * position by position, so that 1.10 ranks above 1.9, which plain text order would reverse.
 */
#include "update/version.hpp"

#include <algorithm>
#include <limits>

namespace vellumo {
namespace {

std::int64_t pieceValue(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return 0;
    // Accumulated on the negative side, which reaches one further than the positive one.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        // Tested before the multiplication, which could overflow. With -922337203685477580 so far,
        // an 8 still fits and lands on kMin, while a 9 gives 0.
        if (value < (kMin + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // 9223372036854775808 has no positive form in 64 signed bits, and negating kMin would
    // overflow.
    if (value == kMin) return 0;
    return -value;
}

}  // namespace

std::vector<std::int64_t> versionNumbers(std::string_view version) {
    std::vector<std::int64_t> numbers;
    while (true) {
        const auto stop = version.find('.');
        const std::string_view piece = version.substr(0, stop);
        // Dropping an empty piece shifts what follows: "1..2" becomes 1, 2.
        if (!piece.empty()) numbers.push_back(pieceValue(piece));
        if (stop == std::string_view::npos) break;
        version.remove_prefix(stop + 1);
    }
    return numbers;
}

bool isNewer(std::string_view version, std::string_view than) {
    const auto first = versionNumbers(version);
    const auto second = versionNumbers(than);
    const std::size_t positions = std::max(first.size(), second.size());
    for (std::size_t i = 0; i < positions; ++i) {
        // 1.2 and 1.2.0 therefore compare equal.
        const std::int64_t a = i < first.size() ? first[i] : 0;
        const std::int64_t b = i < second.size() ? second[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

}  // namespace vellumo
