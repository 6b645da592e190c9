/*
 * Checks the exact JSON text that Encoder::encode and jsonNumber produce. The encoder tests fill
 * an Out, encode it and compare the whole line byte for byte, so field order, escaping and number
 * format are all fixed here. A further test parses the line with nlohmann::json to show that an
 * independent reader gets the same values back. The number tests do the same for single floats,
 * first from a table and then over seeded random bit patterns.
 */
#include "encoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace vudazuva {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(VudazuvaEncoder, Lines) {
    struct Case {
        Out out;
        std::string line;
        const char* why;
    };
    // Whole lines are compared, so a change in field order fails here too: file, labels, faces,
    // then subject, print and error when set. Labels come out in key order: "dog" is listed first
    // below, yet "bicycle" is expected first.
    const Case cases[] = {
        {Out{.file = "a.jpg"}, R"({"file":"a.jpg","labels":{},"faces":[]})", "absent fields are left out"},
        {Out{.file = "-x", .error = "The file does not exist."},
         R"({"file":"-x","labels":{},"faces":[],"error":"The file does not exist."})", "an error line"},
        {Out{.file = "d.jpg",
             .labels = {{"dog", 0.88f}, {"bicycle", 0.5f}},
             .faces = {{0.25f, 0.25f, 0.5f, 0.25f}, {-0.012f, 0.0f, 1.0f, 0.125f}},
             .subject = Box{0.1f, 0.0f, 0.3f, 0.4f},
             .print = "ADwAwA=="},
         R"({"file":"d.jpg","labels":{"bicycle":0.5,"dog":0.88},"faces":[[0.25,0.25,0.5,0.25],[-0.012,0,1,0.125]],)"
         R"("subject":[0.1,0,0.3,0.4],"print":"ADwAwA=="})",
         "every field"},
        {Out{.file = "e.jpg", .print = ""}, R"({"file":"e.jpg","labels":{},"faces":[],"print":""})",
         "an empty print is written"},
        {Out{.file = "/tmp/a b/c.jpg"}, R"({"file":"\/tmp\/a b\/c.jpg","labels":{},"faces":[]})",
         "the solidus is escaped"},
        {Out{.file = "q\"b\\n\nt\tc\x01\x1F\x7F.jpg"},
         R"({"file":"q\"b\\n\nt\tc\u0001\u001f)" "\x7F" R"(.jpg","labels":{},"faces":[]})",
         "quotes, backslashes and control characters"},
        {Out{.file = "caf\xC3\xA9/\xE6\x97\xA5.png"},
         "{\"file\":\"caf\xC3\xA9\\/\xE6\x97\xA5.png\",\"labels\":{},\"faces\":[]}", "UTF-8 is written as it is"},
        {Out{.file = "bad\xFF\xC3.png"}, "{\"file\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD.png\",\"labels\":{},\"faces\":[]}",
         "bytes that are not UTF-8 become U+FFFD"},
        {Out{.file = "f", .labels = {{"a/b", 0.5f}}}, R"({"file":"f","labels":{"a\/b":0.5},"faces":[]})",
         "keys are escaped like values"},
        {Out{.file = "n", .subject = Box{-0.0f, 1e-7f, 3.4028235e38f, 0.001f}},
         R"({"file":"n","labels":{},"faces":[],"subject":[-0,1e-07,3.4028235e+38,0.001]})",
         "numbers of every size, all valid JSON"},
    };
    const Encoder enc;
    for (const auto& c : cases) {
        // The expected text is wrapped in an optional, so a refused encoding shows up as a failed
        // comparison and nothing empty is dereferenced.
        EXPECT_EQ(enc.encode(c.out), std::optional<std::string>(c.line)) << c.why;
    }
}

TEST(VudazuvaEncoder, NonFiniteNumbersGiveNoLine) {
    // One bad number anywhere must refuse the whole line. The second and third cases put good
    // values before the bad one, so a partly written line would be caught.
    const Out cases[] = {
        Out{.file = "a", .labels = {{"dog", kNaN}}},
        Out{.file = "a", .labels = {{"ok", 0.5f}, {"dog", kInf}}},
        Out{.file = "a", .faces = {{0.1f, 0.1f, 0.1f, 0.1f}, {0.1f, -kInf, 0.1f, 0.1f}}},
        Out{.file = "a", .subject = Box{0.1f, 0.1f, 0.1f, kNaN}},
    };
    const Encoder enc;
    for (const auto& out : cases) {
        EXPECT_EQ(enc.encode(out), std::nullopt);
    }
}

TEST(VudazuvaEncoder, ReadsBackThroughAJsonReader) {
    // The name holds a raw quote, backslash and newline. The newline has to leave as an escape, or
    // one result would spread over two lines.
    const Out out{.file = "dir/sub dir/\"x\"\\y\n.jpg",
                  .labels = {{"traffic_light", 0.13f}, {"dog", 0.88f}},
                  .faces = {{0.123f, 0.456f, 0.333f, 0.25f}},
                  .subject = Box{0.0f, 0.1f, 0.2f, 0.3f},
                  .print = "ADwAwA==",
                  .error = std::nullopt};
    const std::string line = *Encoder().encode(out);
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << "one line";

    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json.at("file").get<std::string>(), out.file);
    EXPECT_EQ(json.at("labels").size(), 2u);
    // The reader parses 0.88 as a double and narrows it, and the result must equal the original
    // float exactly, with no tolerance.
    EXPECT_EQ(json.at("labels").at("dog").get<float>(), 0.88f);
    EXPECT_EQ(json.at("labels").at("traffic_light").get<float>(), 0.13f);
    EXPECT_EQ(json.at("faces").at(0).get<Box>(), out.faces[0]);
    EXPECT_EQ(json.at("subject").get<Box>(), *out.subject);
    EXPECT_EQ(json.at("print").get<std::string>(), "ADwAwA==");
    EXPECT_FALSE(json.contains("error"));
}

TEST(VudazuvaJsonNumber, ShortestText) {
    struct Case {
        float value;
        const char* text;
    };
    // Text is compared because -0.0f equals 0.0f as a number, so only the text shows that the sign
    // is kept.
    const Case cases[] = {
        {0.12f, "0.12"}, {0.88f, "0.88"}, {0.3f, "0.3"},     {1.0f, "1"},          {0.0f, "0"},
        {-0.0f, "-0"},   {0.001f, "0.001"}, {-0.012f, "-0.012"}, {0.999f, "0.999"}, {16777216.0f, "16777216"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNumber(c.value), c.text);
    }
}

TEST(VudazuvaJsonNumber, EveryFiniteFloatReadsBackExactly) {
    std::mt19937 random(12345);
    int checked = 0;
    while (checked < 20000) {
        // Random bit patterns reach tiny and huge exponents alike, which a uniform range of values
        // would hardly do. The fixed seed repeats the same sequence on each run.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        // Infinities and NaNs are skipped before the count goes up, so 20000 finite values are
        // really checked.
        if (!std::isfinite(value)) continue;
        ++checked;
        const std::string text = jsonNumber(value);
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        // Also valid JSON, read the way a JSON reader reads it: as a double, then narrowed.
        const auto json = nlohmann::json::parse(text);
        ASSERT_EQ(static_cast<float>(json.get<double>()), value) << text;
    }
}

}  // namespace
}  // namespace vudazuva
