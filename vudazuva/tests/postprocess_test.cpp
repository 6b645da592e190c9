/*
 * Checks how raw vision results become the fields of an output record, mostly through tables that
 * hold an input, the expected value and the reason for it. The scalar rules, threshold and
 * rounding, come first because labels and boxes follow them; then each setter runs alone on a
 * record, and at the end fill() runs over a whole set of observations. Expected floats are
 * compared exactly, so a result one representable step away fails. The print cases build their raw
 * bytes with floatBytes(), which the fill() test uses too.
 */
#include "postprocess.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vudazuva {
namespace {

using vision::Classification;
using vision::FeaturePrint;
using vision::NormalizedRect;
using vision::Observations;
using vision::SaliencyObservation;

// The float neighbours of 0.12 on either side. With 0.12f itself they pin the limit to a single
// representable value, which a wider margin could not do.
const float kJustOver = std::nextafter(0.12f, 1.0f);  // 0.12000001
const float kJustUnder = std::nextafter(0.12f, 0.0f);

// NaN must fail as well: a plain `>` gives that by itself, while a negated `<=` would let NaN
// through.
TEST(VudazuvaThreshold, StrictlyAboveTheFloatNearestTo012) {
    struct Case {
        float confidence;
        bool passes;
    };
    const Case cases[] = {
        {0.12f, false},
        {kJustOver, true},
        {kJustUnder, false},
        {0.0f, false},
        {-1.0f, false},
        {0.5f, true},
        {1.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passesThreshold(c.confidence), c.passes) << c.confidence;
    }
}

// These values need the product with the power of ten to be rounded to float before the half is
// decided. 0.285f is stored slightly below 0.285; its float product lands on 28.5 and gives 0.29,
// where a double product stays under the half.
TEST(VudazuvaRounding, SinglePrecisionHalvesAwayFromZero) {
    struct Case {
        float value;
        int decimals;
        float rounded;
        const char* why;
    };
    const Case cases[] = {
        {0.875f, 2, 0.88f, "87.5 rounds away from zero"},
        {0.5f, 2, 0.5f, "already short"},
        {kJustOver, 2, 0.12f, "the smallest label"},
        {0.994f, 2, 0.99f, "rounds down"},
        {0.995f, 2, 1.0f, "rounds up to one"},
        {0.285f, 2, 0.29f, "28.5 in float; a double product would give 0.28"},
        {0.145f, 2, 0.15f, "14.5 in float; ties to even would give 0.14"},
        {0.1235f, 3, 0.124f, "123.5 in float; a double product would give 0.123"},
        {0.0125f, 3, 0.013f, "12.5; ties to even would give 0.012"},
        {-0.0123f, 3, -0.012f, "negative, rounds towards zero"},
        {-0.0125f, 3, -0.013f, "negative half, away from zero"},
        {0.0005f, 3, 0.001f, "half of the last place"},
        {0.0004f, 3, 0.0f, "under half of the last place"},
        {1.2345f, 3, 1.235f, "above one"},
        {2.5f, 0, 3.0f, "2.5 gives 3"},
        {-2.5f, 0, -3.0f, "-2.5 gives -3"},
        {0.0f, 3, 0.0f, "zero"},
    };
    for (const auto& c : cases) {
        // Exact equality is fair here: a small whole number divided by a power of ten in float,
        // such as 88 / 100, gives the same float as the literal 0.88f.
        EXPECT_EQ(roundTo(c.value, c.decimals), c.rounded) << c.value << ": " << c.why;
    }
}

TEST(VudazuvaRounding, NonFiniteStaysNonFinite) {
    EXPECT_TRUE(std::isnan(roundTo(std::numeric_limits<float>::quiet_NaN(), 3)));
    EXPECT_TRUE(std::isinf(roundTo(std::numeric_limits<float>::infinity(), 3)));
    // The largest float times 1000 leaves the float range, and infinity divided by 1000 is still
    // infinity, so a finite input can come out infinite.
    EXPECT_TRUE(std::isinf(roundTo(std::numeric_limits<float>::max(), 3))) << "overflows in single precision";
}

// The new y is 1 - (minY + height), and the turn comes before the rounding. The last case shows
// the order: 1 - 0.0125 is 0.9875 and rounds to 0.988, while rounding the height to 0.013 first
// would give 0.987.
TEST(VudazuvaBox, TurnsTheOriginAndRounds) {
    struct Case {
        NormalizedRect rect;  // minX, minY, width, height with a bottom-left origin
        Box box;
        const char* why;
    };
    const Case cases[] = {
        {{0.25, 0.5, 0.5, 0.25}, {0.25f, 0.25f, 0.5f, 0.25f}, "maxY 0.75 gives y 0.25"},
        {{0.1, 0.6, 0.3, 0.4}, {0.1f, 0.0f, 0.3f, 0.4f}, "touching the top edge gives y 0"},
        {{-0.0123, 0.2, 0.5, 0.5}, {-0.012f, 0.3f, 0.5f, 0.5f}, "starting left of the image"},
        {{0.0, 0.0, 1.0, 1.0}, {0.0f, 0.0f, 1.0f, 1.0f}, "the whole image"},
        {{0.5, 0.9, 0.6, 0.3}, {0.5f, -0.2f, 0.6f, 0.3f}, "past the top and right: not clamped"},
        {{0.2, -0.1, 0.3, 0.3}, {0.2f, 0.8f, 0.3f, 0.3f}, "past the bottom: not clamped"},
        {{0.12345, 0.33333, 0.66666, 0.11111}, {0.123f, 0.556f, 0.667f, 0.111f}, "each number to 3 places"},
        {{0.0125, 0.0, 0.0125, 0.0125}, {0.013f, 0.988f, 0.013f, 0.013f}, "halves away from zero"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boxFrom(c.rect), c.box) << c.why;
    }
}

TEST(VudazuvaLabels, ThresholdRoundingAndReplacement) {
    struct Case {
        std::vector<Classification> observations;
        std::map<std::string, float> labels;
        const char* why;
    };
    const Case cases[] = {
        {{}, {}, "no observations"},
        {{{"cat", 0.12f}}, {}, "exactly at the threshold is left out"},
        {{{"cat", kJustOver}}, {{"cat", 0.12f}}, "just over is kept, rounded"},
        {{{"dog", 0.875f}, {"sky", 0.5f}}, {{"dog", 0.88f}, {"sky", 0.5f}}, "rounded to 2 places"},
        {{{"a", 0.5f}, {"a", 0.3f}}, {{"a", 0.3f}}, "a later observation replaces an earlier one"},
        {{{"a", 0.5f}, {"a", 0.1f}}, {{"a", 0.5f}}, "a later one under the threshold is passed over"},
        {{{"b", 0.05f}, {"c", 0.9f}, {"d", -0.3f}}, {{"c", 0.9f}}, "only those over the threshold"},
        {{{"", 0.7f}}, {{"", 0.7f}}, "an empty identifier is still a key"},
    };
    for (const auto& c : cases) {
        Out out;
        setLabels(out, c.observations);
        EXPECT_EQ(out.labels, c.labels) << c.why;
    }
}

TEST(VudazuvaLabels, NoLimitOnTheirNumber) {
    std::vector<Classification> observations;
    // The names must differ, because the labels are a map and equal names would collapse into one
    // entry.
    for (int i = 0; i < 500; ++i) observations.push_back({"label" + std::to_string(i), 0.5f});
    Out out;
    setLabels(out, observations);
    EXPECT_EQ(out.labels.size(), 500u);
}

TEST(VudazuvaFaces, OneBoxPerObservationInOrder) {
    Out out;
    setFaces(out, {});
    EXPECT_TRUE(out.faces.empty());

    // The first and third rectangles are equal on purpose: both must come out, so faces are
    // neither merged nor sorted.
    setFaces(out, {{0.25, 0.5, 0.5, 0.25}, {0.0, 0.0, 0.1, 0.1}, {0.25, 0.5, 0.5, 0.25}});
    const std::vector<Box> expected = {
        {0.25f, 0.25f, 0.5f, 0.25f}, {0.0f, 0.9f, 0.1f, 0.1f}, {0.25f, 0.25f, 0.5f, 0.25f}};
    EXPECT_EQ(out.faces, expected);
}

// An empty first observation means no subject even when a second one has an object. Analyzer::run
// adds one observation per image, with no object in it when no region was found.
TEST(VudazuvaSubject, FirstSalientObjectOfTheFirstObservationOnly) {
    const NormalizedRect a{0.25, 0.5, 0.5, 0.25};
    const NormalizedRect b{0.0, 0.0, 0.1, 0.1};
    struct Case {
        std::vector<SaliencyObservation> saliency;
        std::optional<Box> subject;
        const char* why;
    };
    const Case cases[] = {
        {{}, std::nullopt, "no observation"},
        {{SaliencyObservation{}}, std::nullopt, "no salient object"},
        {{SaliencyObservation{}, SaliencyObservation{{a}}}, std::nullopt, "later observations are not looked at"},
        {{SaliencyObservation{{a, b}}}, Box{0.25f, 0.25f, 0.5f, 0.25f}, "the first object"},
        {{SaliencyObservation{{b}}, SaliencyObservation{{a}}}, Box{0.0f, 0.9f, 0.1f, 0.1f}, "the first observation"},
    };
    for (const auto& c : cases) {
        Out out;
        setSubject(out, c.saliency);
        EXPECT_EQ(out.subject, c.subject) << c.why;
    }
}

// Builds the data of a FeaturePrint, four bytes per float. Shifting the bits instead of copying
// memory fixes the byte order whatever the host's: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
std::vector<unsigned char> floatBytes(std::initializer_list<float> values) {
    std::vector<unsigned char> bytes;
    for (float v : values) {
        const auto b = std::bit_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(b >> (8 * i)));  // little-endian
    }
    return bytes;
}

// Each float is narrowed to a 16-bit half and the bytes are written as Base64. The element count,
// not the amount of data, sets the length: three elements make six bytes and eight characters,
// with zero words where data runs out. 70000 exceeds 65504, the largest finite half, hence
// infinity.
TEST(VudazuvaPrint, PacksHalfWordsLowByteFirst) {
    struct Case {
        FeaturePrint print;
        std::string text;
        const char* why;
    };
    // Nine bytes: two whole floats and one left over, so the third element of the case below has
    // no complete float and must be zero.
    auto withTail = floatBytes({1.0f, -2.0f});
    withTail.push_back(0x7F);  // a byte that does not fill a float
    const Case cases[] = {
        {{2, floatBytes({1.0f, -2.0f})}, "ADwAwA==", "words 0x3C00 0xC000, bytes 00 3C 00 C0"},
        {{0, {}}, "", "no elements: the empty text"},
        {{0, floatBytes({1.0f})}, "", "no elements, whatever the data"},
        {{3, floatBytes({1.0f, -2.0f})}, "ADwAwAAA", "short data: the last word is zero"},
        {{1, floatBytes({1.0f, -2.0f})}, "ADw=", "long data is cut at n"},
        {{3, withTail}, "ADwAwAAA", "trailing bytes that do not fill a float are ignored"},
        {{2, {}}, "AAAAAA==", "no data: all words zero"},
        {{1, floatBytes({0.1f})}, "Zi4=", "0.1 is 0x2E66: bytes 66 2E"},
        {{2, floatBytes({std::numeric_limits<float>::quiet_NaN(), 70000.0f})}, "AHwAfA==", "NaN and too large: infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packPrint(c.print), c.text) << c.why;
    }
}

TEST(VudazuvaPrint, TextLengthIsFourPerThreeBytes) {
    // The counts 1, 2 and 3 give 2, 4 and 6 bytes, covering each remainder by three and so each
    // amount of padding. For 481 the 962 bytes need 321 groups, 1284 characters.
    for (std::size_t n : {1u, 2u, 3u, 480u, 481u}) {
        const std::string text = packPrint({n, std::vector<unsigned char>(4 * n, 0x3F)});
        EXPECT_EQ(text.size(), 4 * ((2 * n + 2) / 3)) << n;
    }
}

// An absent print and an empty one are different results: no observation leaves the optional
// unset, while an observation with zero elements sets it to the empty text.
TEST(VudazuvaPrint, FirstObservationOnlyAndAbsentWithout) {
    Out none;
    setPrint(none, {});
    EXPECT_FALSE(none.print.has_value());

    Out empty;
    setPrint(empty, {FeaturePrint{0, {}}});
    EXPECT_EQ(empty.print, std::optional<std::string>(""));

    Out two;
    setPrint(two, {FeaturePrint{2, floatBytes({1.0f, -2.0f})}, FeaturePrint{1, floatBytes({0.1f})}});
    EXPECT_EQ(two.print, std::optional<std::string>("ADwAwA=="));
}

TEST(VudazuvaFill, SetsEveryFieldFromItsAnalysis) {
    Observations observations;
    // The cat sits exactly on the limit, so only the dog may reach the labels.
    observations.classifications = {{"dog", 0.875f}, {"cat", 0.12f}};
    observations.faces = {{0.25, 0.5, 0.5, 0.25}};
    observations.saliency = {SaliencyObservation{{{0.1, 0.6, 0.3, 0.4}}}};
    observations.featurePrints = {FeaturePrint{2, floatBytes({1.0f, -2.0f})}};
    Out out{.file = "a.jpg"};
    fill(out, observations);
    EXPECT_EQ(out.file, "a.jpg");
    EXPECT_EQ(out.labels, (std::map<std::string, float>{{"dog", 0.88f}}));
    EXPECT_EQ(out.faces, (std::vector<Box>{{0.25f, 0.25f, 0.5f, 0.25f}}));
    EXPECT_EQ(out.subject, (Box{0.1f, 0.0f, 0.3f, 0.4f}));
    EXPECT_EQ(out.print, std::optional<std::string>("ADwAwA=="));
    EXPECT_FALSE(out.error.has_value());
}

// No observations at all is a valid result, not an error: the optionals stay unset and error is
// not filled in.
TEST(VudazuvaFill, NothingObservedKeepsTheInitialValues) {
    Out out{.file = "a.jpg"};
    fill(out, Observations{});
    EXPECT_TRUE(out.labels.empty());
    EXPECT_TRUE(out.faces.empty());
    EXPECT_FALSE(out.subject.has_value());
    EXPECT_FALSE(out.print.has_value());
    EXPECT_FALSE(out.error.has_value());
}

}  // namespace
}  // namespace vudazuva
