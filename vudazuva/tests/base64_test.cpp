/*
 * Checks base64 against known pairs, with inputs that leave 0, 1 and 2 bytes after the last group
 * of three, and then checks the length and the absence of line breaks on longer inputs.
 */
#include "base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vudazuva {
namespace {

struct Base64Case {
    std::vector<unsigned char> bytes;
    std::string text;
};

TEST(VudazuvaBase64, Table) {
    const Base64Case cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0x00, 0x3C, 0x00, 0xC0}, "ADwAwA=="},
        {{0xFB, 0xFF}, "+/8="},  // the two characters past the letters and digits
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0x00, 0x00, 0x00}, "AAAA"},
        {{0x00, 0x00}, "AAA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.bytes), c.text) << c.text;
    }
}

TEST(VudazuvaBase64, LongInputHasNoLineBreaksAndFourCharactersPerThreeBytes) {
    // 57 bytes give 76 characters, the length at which MIME encoders break lines; 958 and 960
    // bytes both give 1280, while 961 starts another group and gives 1284.
    for (std::size_t n : {57u, 76u, 958u, 960u, 961u}) {
        const std::vector<unsigned char> bytes(n, 0xA5);
        const std::string text = base64(bytes);
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace vudazuva
