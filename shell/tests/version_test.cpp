/*
 * Checks how version texts become lists of signed 64-bit numbers and how isNewer compares two such
 * lists. versionNumbers splits at full stops, drops empty pieces and turns a piece that is not a
 * fitting number into 0; the first position where two lists differ then decides, with missing
 * numbers taken as 0. The tables pin those rules row by row, and the last tests go to the 64-bit
 * limits and to very long texts.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vellumo {
namespace {

// newer is the answer for first against second in that order; several pairs appear both ways
// round, since equal texts must give false in both directions.
struct VersionCase {
    std::string first;
    std::string second;
    bool newer;
    const char* why;
};

// "1.3-beta" reads as 1, 0 and so is older than 1.3, not equal to it. "1.-1" loses to "1" because
// -1 is compared with the missing 0.
TEST(IsNewerTest, ComparesNumberByNumber) {
    const VersionCase cases[] = {
        {"1.2.10", "1.2.9", true, "numbers, not text"},
        {"1.10", "1.9", true, "numbers, not text"},
        {"1.9", "1.10", false, "numbers, not text"},
        {"1.2", "1.2.0", false, "a missing number counts as 0"},
        {"1.2.0", "1.2", false, "a missing number counts as 0"},
        {"1.2.0.1", "1.2", true, "1 is greater than the missing 0"},
        {"2.0", "2.0", false, "equal is not newer"},
        {"1.3-beta", "1.3", false, "3-beta gives 0"},
        {"2.0-beta", "1.9", true, "the first numbers decide"},
        {"ver2", "1", false, "ver2 gives 0"},
        {"1..2", "1.1", true, "the empty piece is dropped"},
        {"1. 2", "1.1", false, "a piece with a space gives 0"},
        {"+2", "1", true, "a leading plus sign is allowed"},
        {"1.-1", "1", false, "a negative piece is less than the missing 0"},
        {"", "0", false, "both compare as all zeros"},
        {"1", "", true, "1 is greater than the missing 0"},
        {"1.99999999999999999999", "1.5", false, "the second piece overflows"},
        {"", "", false, "two empty lists are equal"},
        {"...", "0.0", false, "only empty pieces: an empty list"},
        {".1", "0.9", true, "a leading full stop is dropped"},
        {"1.", "1.0", false, "a trailing full stop is dropped"},
        {"1.2.3", "1.2.3", false, "equal"},
        {"0.0.1", "0", true, "the first number that is not 0 decides"},
        {"0.0", "0", false, "all zeros"},
        {"1.0", "0", true, "the bundle version 0"},
        {"010", "9", true, "leading zeros count for nothing"},
        {"1.0010", "1.9", true, "leading zeros count for nothing"},
        {"-0", "0", false, "minus zero is zero"},
        {"-1", "", false, "negative is less than the missing 0"},
        {"", "-1", true, "the missing 0 is greater than a negative"},
        {"-1", "-2", true, "signed comparison"},
        {"1", "1.-1", true, "signed comparison against the missing 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNewer(c.first, c.second), c.newer) << '"' << c.first << "\" than \"" << c.second << "\": " << c.why;
    }
}

struct PieceCase {
    std::string piece;
    std::int64_t value;
};

// A piece counts whole or not at all: "1e3" gives 0, not 1. A digit count cannot replace the
// overflow check, since any number of leading zeros is allowed, and the negative side reaches one
// further than the positive.
TEST(VersionNumbersTest, APieceIsASignAndAsciiDigitsThatFitOrElseZero) {
    // Two literals are split so that an escape does not swallow the digit after it: "\0" followed
    // by 2 would become one octal escape. That row also passes the length 3, because the string
    // would otherwise end at its zero byte.
    const PieceCase cases[] = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"+9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},  // 2^63: one past the largest
        {"+9223372036854775808", 0},
        {"-9223372036854775808", INT64_MIN},  // -2^63 fits
        {"-9223372036854775809", 0},
        {"00000000000000000000009223372036854775807", INT64_MAX},  // leading zeros are no overflow
        {"18446744073709551616", 0},  // 2^64: would wrap to 0 in unsigned arithmetic
        {"18446744073709551623", 0},  // 2^64 + 7: would wrap to 7
        {"92233720368547758070", 0},
        {"+", 0},
        {"-", 0},
        {"+-1", 0},
        {"--1", 0},
        {"1+", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1\t", 0},
        {"\n1", 0},
        {"0x10", 0},
        {"1e3", 0},
        {"\xd9\xa3", 0},          // ARABIC-INDIC DIGIT THREE
        {"\xef\xbc\x95", 0},      // FULLWIDTH DIGIT FIVE
        {"1\xd9\xa3", 0},
        {"\xe2\x88\x92" "1", 0},  // MINUS SIGN, not the ASCII hyphen
        {std::string("1\0" "2", 3), 0},
    };
    for (const auto& c : cases) {
        // The braces make a list of one element, not c.value zeros. A refused piece must still
        // yield one entry, unlike an empty piece, which yields none.
        EXPECT_EQ(versionNumbers(c.piece), std::vector<std::int64_t>{c.value}) << '"' << c.piece << '"';
    }
}

TEST(VersionNumbersTest, EmptyPiecesAreDroppedAndNothingIsTrimmed) {
    EXPECT_EQ(versionNumbers(""), std::vector<std::int64_t>{});
    EXPECT_EQ(versionNumbers("."), std::vector<std::int64_t>{});
    EXPECT_EQ(versionNumbers("..1...2.."), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(versionNumbers(" . "), (std::vector<std::int64_t>{0, 0}));
    // "3-rc1" becomes 0 but keeps its place, so the 4 stays the fourth number.
    EXPECT_EQ(versionNumbers("1.2.3-rc1.4"), (std::vector<std::int64_t>{1, 2, 0, 4}));
}

// The largest value still compares normally, but one more turns into 0 and loses to 1. At the
// lower end -2^63 is kept, so it is less than -2^63 + 1, and one further down becomes 0.
TEST(IsNewerTest, OverflowAtExactlyTwoToTheSixtyThreeGivesZero) {
    EXPECT_TRUE(isNewer("9223372036854775807", "9223372036854775806"));
    EXPECT_FALSE(isNewer("9223372036854775808", "1"));  // 0, not a huge number
    EXPECT_TRUE(isNewer("1", "9223372036854775808"));
    EXPECT_TRUE(isNewer("-9223372036854775807", "-9223372036854775808"));
    EXPECT_FALSE(isNewer("-9223372036854775808", "-9223372036854775807"));
    EXPECT_TRUE(isNewer("0", "-9223372036854775808"));
    EXPECT_FALSE(isNewer("-9223372036854775809", "0"));  // overflows to 0: equal
}

TEST(IsNewerTest, VeryLongStringsCompareByTheirNumbers) {
    std::string many;
    // 100000 zero pieces, ending in a full stop, so that many + "1" puts the 1 in a piece of its
    // own behind them all.
    for (int i = 0; i < 100000; ++i) many += "0.";
    EXPECT_FALSE(isNewer(many, ""));
    EXPECT_FALSE(isNewer("", many));
    EXPECT_TRUE(isNewer(many + "1", many));
    EXPECT_FALSE(isNewer(many, many + "1"));
    EXPECT_TRUE(isNewer("1", many + "9"));  // the first number decides

    // Far more digits than 64 bits hold: alone they give 0, and behind "1." they leave the leading
    // 1 to decide.
    const std::string digits(100000, '9');
    EXPECT_FALSE(isNewer(digits, "1"));        // one piece that overflows
    EXPECT_TRUE(isNewer("1." + digits, "0"));  // the first piece decides
    EXPECT_FALSE(isNewer(std::string(100000, '.'), "0"));
    EXPECT_TRUE(isNewer(std::string(100000, '0') + "2", "1"));  // leading zeros, however many
}

}  // namespace
}  // namespace vellumo
