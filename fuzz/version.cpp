// Version strings of the feed and the bundle: the numbers agree with a second reading, and
// "newer" is a strict order where trailing zeros do not count.
#include "check.hpp"
#include "update/version.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::int64_t pieceOracle(const std::string& piece) {
    std::size_t i = 0;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    if (i == piece.size()) return 0;
    __int128 value = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') return 0;
        value = value * 10 + (piece[i] - '0');
        if (value > (__int128{1} << 63)) return 0;
    }
    if (negative) value = -value;
    if (value > INT64_MAX || value < INT64_MIN) return 0;
    return static_cast<std::int64_t>(value);
}

std::vector<std::int64_t> numbersOracle(const std::string& text) {
    std::vector<std::int64_t> numbers;
    std::string piece;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (!piece.empty()) numbers.push_back(pieceOracle(piece));
            piece.clear();
        } else {
            piece += text[i];
        }
    }
    return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string a = input.ConsumeRandomLengthString(64);
    const std::string b = input.ConsumeRandomLengthString(64);
    const std::string c = input.ConsumeRemainingBytesAsString();

    FUZZ_CHECK(vellumo::versionNumbers(a) == numbersOracle(a));
    FUZZ_CHECK(vellumo::versionNumbers(c) == numbersOracle(c));
    FUZZ_CHECK(!vellumo::isNewer(a, a));
    FUZZ_CHECK(!(vellumo::isNewer(a, b) && vellumo::isNewer(b, a)));
    // Equal as numbers both ways: then neither is newer than the third either way differently.
    if (!vellumo::isNewer(a, b) && !vellumo::isNewer(b, a))
        FUZZ_CHECK(vellumo::isNewer(a, c) == vellumo::isNewer(b, c) && vellumo::isNewer(c, a) == vellumo::isNewer(c, b));
    if (vellumo::isNewer(a, b) && vellumo::isNewer(b, c)) FUZZ_CHECK(vellumo::isNewer(a, c));
    FUZZ_CHECK(!vellumo::isNewer(a + ".0", a) && !vellumo::isNewer(a, a + ".0"));
    return 0;
}
