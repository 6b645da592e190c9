/*
 * Checks image decoding in two layers: the choice of a reduction from a picture's size, then whole
 * files passed to decodeImage(). The decoding tests write a file into a TempDir, decode it for the
 * working size kSide, and look either at the pixels or at the error sentence in the Decoded
 * result. Expected pixels come from the four-colour quadrants picture, whose corners show a wrong
 * turn, mirroring or channel order. The byte builders in the second half make headers that declare
 * sizes without holding the pixels, and feed the table of failures that one test walks through.
 */
#include "image.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vudazuva {
namespace {

using testing::Bytes;
using testing::TempDir;

// The first number is what the short side must keep and the second what the long side must keep,
// so here only the long side counts, at 640 pixels.
constexpr WorkingSize kSide{0, 640};

// The reduction is the largest of 1, 2, 4 and 8 whose rounded-up quotient still reaches the need.
// A width of 1279 gives ceil(1279 / 2) = 640 and may be halved, while 1277 gives 639 and stays
// whole.
TEST(VudazuvaReduction, LargestThatKeepsTheLongestSide) {
    struct Case {
        std::uint64_t width, height;
        int reduction;
    };
    // The cases sit on both sides of each step: 5119 is reduced by 8, but 5112 / 8 is 639, so it
    // falls back to 4. An empty size gives 1, and 65500 shows that 8 is the most, however large
    // the picture.
    const Case cases[] = {
        {4000, 3000, 4},  // 12 MP: 1000 x 750
        {5120, 100, 8},   {100, 5120, 8},   {5119, 10, 8},    // ceil(5119 / 8) = 640
        {5112, 10, 4},    {2560, 1920, 4},  {2559, 10, 4},    {1281, 10, 2},
        {1280, 960, 2},   {1279, 959, 2},   {1277, 10, 1},    {640, 480, 1},
        {639, 639, 1},    {1, 1, 1},        {0, 0, 1},        {65500, 65500, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reductionFor(c.width, c.height, kSide), c.reduction) << c.width << " x " << c.height;
    }
}

TEST(VudazuvaReduction, BothSidesStayAtLeastWhatTheyNeed) {
    struct Case {
        std::uint64_t width, height;
        int reduction;
    };
    // Here the short side needs 384 and the long side 256, so for most shapes the short side
    // decides. At 12000 x 1000 a reduction by 4 would leave 250 rows, hence 2; at 5120 x 100 the
    // height is already below the need, hence 1.
    constexpr WorkingSize kNeed{384, 256};
    const Case cases[] = {
        {4000, 3000, 4},  {4032, 3024, 4},  // 12 MP: 1/8 would leave 375 and 378 rows
        {4096, 3072, 8},  {3072, 4096, 8},  {3065, 3065, 8},  {3064, 3064, 4},  // ceil(3065 / 8) = 384
        {6000, 4000, 8},  {8000, 2000, 4},  {12000, 1000, 2}, {5120, 100, 1},   // panoramas keep their height
        {768, 768, 2},    {767, 767, 2},    {766, 766, 1},    {384, 384, 1},    {0, 0, 1},        {65500, 65500, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reductionFor(c.width, c.height, kNeed), c.reduction) << c.width << " x " << c.height;
    }
    // The long side's need counts too: a short side of nothing needed still keeps 256 on the long one.
    EXPECT_EQ(reductionFor(2048, 10, WorkingSize{0, 256}), 8);
    EXPECT_EQ(reductionFor(2047, 10, WorkingSize{0, 256}), 8);  // ceil(2047 / 8) = 256
    // 2040 / 8 is 255, one short of the 256 needed, so the reduction drops to 4.
    EXPECT_EQ(reductionFor(2040, 10, WorkingSize{0, 256}), 4);
}

struct SizeCase {
    int width, height;
    int decodedWidth, decodedHeight;
};

// The decoded sides are the stored ones divided by the reduction and rounded up: 5120 x 100 is
// reduced by 8, and ceil(100 / 8) makes 13 rows.
TEST(VudazuvaDecode, JpegIsDecodedAtTheReducedScale) {
    const SizeCase cases[] = {
        {4000, 3000, 1000, 750}, {1280, 960, 640, 480}, {1279, 959, 640, 480}, {2560, 1920, 640, 480},
        {5120, 100, 640, 13},    {100, 5120, 13, 640},  {639, 639, 639, 639},  {640, 480, 640, 480},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("s.jpg");
        testing::writeBytes(path, testing::jpegBytes(testing::quadrants(c.width, c.height)));
        const Decoded decoded = decodeImage(path, kSide);
        // The text after << is evaluated only when the assertion fails, so the empty optional is
        // not dereferenced on success. ASSERT leaves the test at once, before the image of a
        // failed decode is used.
        ASSERT_FALSE(decoded.error) << *decoded.error;
        EXPECT_EQ(decoded.image.cols, c.decodedWidth) << c.width << " x " << c.height;
        EXPECT_EQ(decoded.image.rows, c.decodedHeight) << c.width << " x " << c.height;
        EXPECT_EQ(decoded.image.type(), CV_8UC3);
    }
}

// Declared ahead of its definition among the byte builders below, because the truncation test
// needs it earlier.
Bytes firstBytes(Bytes b, std::size_t n);

// The colour at the centre of each quadrant of `image` is near the one quadrants() paints.
void expectUprightQuadrants(const cv::Mat& image, const std::string& what) {
    // The points lie a quarter and three quarters along each side, far from the borders between
    // colours, where reduction and lossy coding blend neighbours. Their order must match that of
    // kQuadrantColours.
    const cv::Point centres[] = {{image.cols / 4, image.rows / 4},
                                 {3 * image.cols / 4, image.rows / 4},
                                 {image.cols / 4, 3 * image.rows / 4},
                                 {3 * image.cols / 4, 3 * image.rows / 4}};
    for (int q = 0; q < 4; ++q) {
        // at<cv::Vec3b> expects an 8-bit three-channel image, so callers must pass a decoded BGR
        // picture.
        const cv::Vec3b seen = image.at<cv::Vec3b>(centres[q]);
        const cv::Vec3b expected = testing::kQuadrantColours[q];
        for (int ch = 0; ch < 3; ++ch) {
            // The tolerance of 40 leaves room for JPEG and WebP loss.
            EXPECT_NEAR(seen[ch], expected[ch], 40) << what << ", quadrant " << q << ", channel " << ch;
        }
    }
}

// The picture as stored for EXIF orientation `o`, built pixel by pixel from the tag's meaning
// (where the stored row 0 and column 0 lie in the picture as shown), not by the decoder's code.
cv::Mat storedFor(const cv::Mat& upright, int o) {
    // `w` and `h` are the sides of the upright picture, not of the stored one.
    const int w = upright.cols;
    const int h = upright.rows;
    // Orientations 5 to 8 exchange rows and columns, so a 1600 x 800 picture is stored as 800 wide
    // and 1600 high.
    const bool turned = o >= 5;
    cv::Mat stored(turned ? w : h, turned ? h : w, CV_8UC3);
    for (int r = 0; r < stored.rows; ++r) {
        for (int c = 0; c < stored.cols; ++c) {
            // The mapping runs backwards: for each stored pixel (r, c) it finds the upright pixel
            // (x, y) to copy, so no stored pixel stays unset. With orientation 6 and a width of
            // 1600, stored (0, 0) takes x = 1599, y = 0, the top right corner.
            int x = c, y = r;
            switch (o) {
                case 2: x = w - 1 - c; break;
                case 3: x = w - 1 - c; y = h - 1 - r; break;
                case 4: y = h - 1 - r; break;
                case 5: x = r; y = c; break;
                case 6: x = w - 1 - r; y = c; break;
                case 7: x = w - 1 - r; y = h - 1 - c; break;
                case 8: x = r; y = h - 1 - c; break;
                default: break;
            }
            stored.at<cv::Vec3b>(r, c) = upright.at<cv::Vec3b>(y, x);
        }
    }
    return stored;
}

// The long side is 1600 whichever way the picture is stored, so the reduction is 2 for all eight
// orientations. The result must be 800 x 400 each time; a missing turn would show as 400 x 800 for
// orientations 5 to 8.
TEST(VudazuvaDecode, ExifOrientationIsAppliedAfterAReducedDecode) {
    const cv::Mat upright = testing::quadrants(1600, 800);  // decoded at 1/2: 800 x 400
    TempDir dir;
    for (int o = 1; o <= 8; ++o) {
        // The EXIF block carries its own byte order, II or MM, and the tag must read the same in
        // both.
        for (bool bigEndian : {false, true}) {
            const std::string what = "orientation " + std::to_string(o) + (bigEndian ? " (MM)" : " (II)");
            const std::string path = dir.file("o.jpg");
            testing::writeBytes(path, testing::jpegBytes(storedFor(upright, o), testing::exifWithOrientation(o, bigEndian)));
            const Decoded decoded = decodeImage(path, kSide);
            ASSERT_FALSE(decoded.error) << what << ": " << *decoded.error;
            ASSERT_EQ(decoded.image.cols, 800) << what;
            ASSERT_EQ(decoded.image.rows, 400) << what;
            expectUprightQuadrants(decoded.image, what);
        }
    }
}

TEST(VudazuvaDecode, PngExifOrientationIsAppliedBeforeTheReduction) {
    const cv::Mat upright = testing::quadrants(1600, 800);
    TempDir dir;
    for (int o = 1; o <= 8; ++o) {
        const std::string what = "orientation " + std::to_string(o);
        const std::string path = dir.file("o.png");
        // Even orientations are written big-endian and odd ones little-endian, which covers both
        // byte orders without a second loop.
        testing::writeBytes(path, testing::pngWithExif(storedFor(upright, o), testing::exifWithOrientation(o, o % 2 == 0)));
        const Decoded decoded = decodeImage(path, kSide);
        ASSERT_FALSE(decoded.error) << what << ": " << *decoded.error;
        ASSERT_EQ(decoded.image.size(), cv::Size(800, 400)) << what;
        expectUprightQuadrants(decoded.image, what);
    }
}

TEST(VudazuvaDecode, WebpExifOrientationIsApplied) {
    // At 640 pixels on the long side the picture is not reduced, so this test looks at orientation
    // alone.
    const cv::Mat upright = testing::quadrants(640, 320);
    TempDir dir;
    for (int o = 1; o <= 8; ++o) {
        // The second pass keeps the "Exif\0\0" prefix only for orientation 6, one of those that
        // turn the picture, so a block whose prefix is not skipped would show in the size as well.
        for (bool keepPrefix : {false, o == 6}) {
            const std::string what = "orientation " + std::to_string(o) + (keepPrefix ? ", block with Exif prefix" : "");
            const std::string path = dir.file("o.webp");
            testing::writeBytes(path, testing::webpWithExif(storedFor(upright, o), testing::exifWithOrientation(o, o % 2 == 1),
                                                            keepPrefix));
            const Decoded decoded = decodeImage(path, kSide);
            ASSERT_FALSE(decoded.error) << what << ": " << *decoded.error;
            ASSERT_EQ(decoded.image.size(), cv::Size(640, 320)) << what;
            expectUprightQuadrants(decoded.image, what);
        }
    }
}

TEST(VudazuvaDecode, GifFirstFrameIsDecoded) {
    struct Case {
        const char* name;
        int width, height;
        bool interlaced;
    };
    // Interlaced rows are stored in four passes, beginning at rows 0, 4, 2 and 1. With 61 rows the
    // passes do not divide evenly, which tests their ends; a misplaced row could bring in a colour
    // from the other half.
    const Case cases[] = {
        {"plain", 320, 240, false}, {"interlaced", 320, 240, true}, {"odd interlaced rows", 97, 61, true},
        {"reduced like the others", 1600, 800, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("g.gif");
        testing::writeBytes(path, testing::gifBytes(testing::quadrants(c.width, c.height), c.interlaced));
        const Decoded decoded = decodeImage(path, kSide);
        ASSERT_FALSE(decoded.error) << c.name << ": " << *decoded.error;
        // The expected size rests on reductionFor(), which has its own tests above. 1600 x 800
        // gives d = 2 and 800 x 400, while 97 x 61 keeps its size with d = 1.
        const int d = reductionFor(static_cast<std::uint64_t>(c.width), static_cast<std::uint64_t>(c.height), kSide);
        EXPECT_EQ(decoded.image.size(), cv::Size((c.width + d - 1) / d, (c.height + d - 1) / d)) << c.name;
        ASSERT_EQ(decoded.image.type(), CV_8UC3);
        expectUprightQuadrants(decoded.image, c.name);
    }

    // A transparent colour shows white; a canvas larger than the frame is white around it.
    const std::string path = dir.file("t.gif");
    // The first quadrant colour is made transparent, so the top-left quarter should turn white and
    // the others keep their colours.
    testing::writeBytes(path, testing::gifBytes(testing::quadrants(64, 64), false, testing::kQuadrantColours[0]));
    const Decoded transparent = decodeImage(path, kSide);
    ASSERT_FALSE(transparent.error) << *transparent.error;
    // at() takes the row first: (16, 16) is inside the top-left quadrant and (16, 48) inside the
    // top-right one. The colours are compared exactly, since GIF stores palette colours without
    // loss and 64 x 64 is not reduced.
    EXPECT_EQ(transparent.image.at<cv::Vec3b>(16, 16), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(transparent.image.at<cv::Vec3b>(16, 48), testing::kQuadrantColours[1]);
    testing::writeBytes(path, testing::gifCanvas(40, 30));
    const Decoded canvas = decodeImage(path, kSide);
    ASSERT_FALSE(canvas.error) << *canvas.error;
    ASSERT_EQ(canvas.image.size(), cv::Size(40, 30));
    // Row 1, column 0 belongs to the small frame and is red; (20, 20) lies outside it. The size
    // must be the canvas's 40 x 30, not the frame's.
    EXPECT_EQ(canvas.image.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(canvas.image.at<cv::Vec3b>(20, 20), cv::Vec3b(255, 255, 255));
}

TEST(VudazuvaDecode, OrientationOutsideOneToEightLeavesThePictureAsStored) {
    const cv::Mat stored = testing::quadrants(160, 80);
    TempDir dir;
    // 0 and 9 are the neighbours of the valid range, and 0xFFFF is the largest value a 16-bit tag
    // can hold. Such a tag must neither turn the picture nor make the decode fail.
    for (int o : {0, 9, 0xFFFF}) {
        const std::string path = dir.file("o.jpg");
        testing::writeBytes(path, testing::jpegBytes(stored, testing::exifWithOrientation(o)));
        const Decoded decoded = decodeImage(path, kSide);
        ASSERT_FALSE(decoded.error) << *decoded.error;
        ASSERT_EQ(decoded.image.size(), cv::Size(160, 80)) << o;
        expectUprightQuadrants(decoded.image, "orientation " + std::to_string(o));
    }
}

TEST(VudazuvaDecode, GreyAndCmykJpegsComeOutAsBgr) {
    TempDir dir;
    const std::string grey = dir.file("grey.jpg");
    testing::writeBytes(grey, testing::jpegBytes(cv::Mat(64, 96, CV_8UC1, cv::Scalar(200))));
    const Decoded g = decodeImage(grey, kSide);
    ASSERT_FALSE(g.error) << *g.error;
    ASSERT_EQ(g.image.type(), CV_8UC3);
    // Blue and red are both compared with the stored grey, so a result with only one channel
    // filled would not pass.
    EXPECT_NEAR(g.image.at<cv::Vec3b>(32, 48)[0], 200, 3);
    EXPECT_NEAR(g.image.at<cv::Vec3b>(32, 48)[2], 200, 3);

    // Adobe CMYK stores 255 - ink: no ink on the red channel's side, full magenta and yellow.
    const std::string cmyk = dir.file("cmyk.jpg");
    // The stored values mean inks of 0, 255, 255 and 0 for cyan, magenta, yellow and black, which
    // print as pure red: (0, 0, 255) in BGR. Reading them as plain ink amounts would give a quite
    // different colour.
    testing::writeBytes(cmyk, testing::cmykJpegBytes(64, 48, {255, 0, 0, 255}));
    const Decoded c = decodeImage(cmyk, kSide);
    ASSERT_FALSE(c.error) << *c.error;
    ASSERT_EQ(c.image.size(), cv::Size(64, 48));
    const cv::Vec3b red = c.image.at<cv::Vec3b>(24, 32);
    EXPECT_NEAR(red[0], 0, 8);
    EXPECT_NEAR(red[1], 0, 8);
    EXPECT_NEAR(red[2], 255, 8);
}

TEST(VudazuvaDecode, OtherFormatsDecodeAndAreReducedTheSameWay) {
    const cv::Mat picture = testing::quadrants(1600, 800);
    TempDir dir;
    for (const char* extension : {".png", ".webp", ".bmp", ".tiff", ".ppm", ".pgm", ".pam", ".ras"}) {
        const std::string path = dir.file(std::string("p") + extension);
        // This copy shares its pixels with `picture`. For .pgm the conversion needs a one-channel
        // matrix, so it allocates a new buffer and leaves `picture` intact for the formats that
        // follow.
        cv::Mat written = picture;
        if (std::string(extension) == ".pgm") cv::cvtColor(picture, written, cv::COLOR_BGR2GRAY);
        ASSERT_TRUE(cv::imwrite(path, written)) << extension;
        const Decoded decoded = decodeImage(path, kSide);
        ASSERT_FALSE(decoded.error) << extension << ": " << *decoded.error;
        ASSERT_EQ(decoded.image.size(), cv::Size(800, 400)) << extension;
        ASSERT_EQ(decoded.image.type(), CV_8UC3) << extension;
        // A .pgm file holds grey only, so its colours cannot be compared; its size and its three
        // channels still are.
        if (std::string(extension) != ".pgm") expectUprightQuadrants(decoded.image, extension);
    }
    const std::string small = dir.file("small.png");
    ASSERT_TRUE(cv::imwrite(small, testing::quadrants(300, 200)));
    const Decoded decoded = decodeImage(small, kSide);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    EXPECT_EQ(decoded.image.size(), cv::Size(300, 200)) << "a small picture is not enlarged";
}

TEST(VudazuvaDecode, SamplePhotos) {
    struct Photo {
        const char* path;
        cv::Size size;
    };
    // The long sides are all below 1277, the point up to which no reduction fits, so each photo
    // keeps its full size.
    const Photo photos[] = {
        {"/usr/share/darknet/data/dog.jpg", {768, 576}},
        {"/usr/share/darknet/data/eagle.jpg", {773, 512}},
        {"/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png", {512, 512}},
    };
    int found = 0;
    for (const auto& p : photos) {
        // Photos that are absent or unreadable are passed over, and the test is skipped only when
        // none is found.
        if (::access(p.path, R_OK) != 0) continue;
        ++found;
        const Decoded decoded = decodeImage(p.path, kSide);
        ASSERT_FALSE(decoded.error) << p.path << ": " << *decoded.error;
        EXPECT_EQ(decoded.image.size(), p.size) << p.path;
        EXPECT_EQ(decoded.image.type(), CV_8UC3) << p.path;
    }
    if (found == 0) GTEST_SKIP() << "no sample photos (Debian's darknet and python3-imageio packages)";
}

TEST(VudazuvaDecode, AJpegCutAnywhereInItsDataIsTruncated) {
    cv::Mat noise(240, 320, CV_8UC3);
    // Random pixels compress badly, so picture data fills most of the file and the cuts below land
    // in it. The upper bound of randu is exclusive, which gives values from 0 to 255.
    cv::randu(noise, 0, 256);
    struct Kind {
        const char* name;
        testing::JpegOptions options;
    };
    // Restart markers and progressive scans spread the data differently: a cut may fall between
    // two markers, or in a late scan when a coarse picture is already complete. Both must still be
    // reported.
    const Kind kinds[] = {
        {"baseline", {}},
        {"with restart markers", {.restartInterval = 4}},
        {"progressive", {.progressive = true}},
    };
    TempDir dir;
    for (const auto& kind : kinds) {
        const Bytes whole = testing::jpegBytes(noise, std::nullopt, kind.options);
        std::vector<std::size_t> cuts;
        for (int percent : {5, 20, 40, 60, 80, 95, 99}) cuts.push_back(whole.size() * static_cast<std::size_t>(percent) / 100);
        // The last two bytes are the end marker, so 3 missing bytes are the fewest that also lose
        // picture data. Losing the marker alone is accepted, as the next test shows.
        for (std::size_t missing = 3; missing <= 40; ++missing) cuts.push_back(whole.size() - missing);  // data and EOI
        for (const std::size_t cut : cuts) {
            testing::writeBytes(dir.file("cut.jpg"), firstBytes(whole, cut));
            const Decoded decoded = decodeImage(dir.file("cut.jpg"), kSide);
            ASSERT_TRUE(decoded.error.has_value()) << kind.name << ", cut at " << cut << " of " << whole.size();
            EXPECT_NE(decoded.error->find("truncated"), std::string::npos) << kind.name << ": " << *decoded.error;
        }
    }
}

TEST(VudazuvaDecode, AJpegMissingOnlyItsEndMarkerDecodes) {
    TempDir dir;
    Bytes jpeg = testing::jpegBytes(testing::quadrants(320, 240));
    // Makes sure that the two bytes removed below are the end marker FF D9 and not picture data.
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    jpeg.resize(jpeg.size() - 2);
    testing::writeBytes(dir.file("noeoi.jpg"), jpeg);
    const Decoded decoded = decodeImage(dir.file("noeoi.jpg"), kSide);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    expectUprightQuadrants(decoded.image, "no end marker");
}

TEST(VudazuvaDecode, ASymbolicLinkToAnImageIsFollowed) {
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("real.png"), testing::quadrants(64, 32)));
    ASSERT_EQ(::symlink(dir.file("real.png").c_str(), dir.file("link.png").c_str()), 0);
    const Decoded decoded = decodeImage(dir.file("link.png"), kSide);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    EXPECT_EQ(decoded.image.size(), cv::Size(64, 32));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each pair is a value and its width in bytes, lowest byte first: {256, 2} becomes 00 01. Widths
// may be at most 4, since a larger shift would go past the 32-bit value.
Bytes le(std::initializer_list<std::pair<std::uint32_t, int>> fields) {
    Bytes b;
    for (auto [value, size] : fields) {
        for (int i = 0; i < size; ++i) b.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The RIFF length of 22 counts "WEBP" (4), the chunk's name and length (8) and its 10 bytes of
// content. The canvas sides are stored less one in 24 bits each, so 60000 is written as 59999; a
// side of 0 would wrap.
Bytes webpVp8x(std::uint32_t w, std::uint32_t h) {
    return concat({text("RIFF"), le({{22, 4}}), text("WEBPVP8X"), le({{10, 4}, {0, 4}, {w - 1, 3}, {h - 1, 3}})});
}

// After the signature byte 0x2F, width and height less one share a 32-bit word, 14 bits each.
// 16384 is thus the largest side that fits; a greater width would spill into the height.
Bytes webpVp8l(std::uint32_t w, std::uint32_t h) {
    return concat({text("RIFF"), le({{22, 4}}), text("WEBPVP8L"), le({{5, 4}, {0x2F, 1}, {(w - 1) | ((h - 1) << 14), 4}}),
                   Bytes(8, 0)});
}

// The fields and the 24 zero bytes make exactly the 54 bytes of both headers, with no pixels after
// them. A negative height, which marks rows stored from the top, keeps its two's complement bits
// through the cast.
Bytes bmp(std::int32_t w, std::int32_t h) {
    return concat({text("BM"), le({{54, 4}, {0, 4}, {54, 4}, {40, 4}, {static_cast<std::uint32_t>(w), 4},
                                   {static_cast<std::uint32_t>(h), 4}, {1, 2}, {24, 2}}),
                   Bytes(24, 0)});
}

// One directory at offset 8 with two entries: width (256) as a 32-bit value and height (257) as a
// 16-bit one, to cover both field types. The height must fit in 16 bits; its low bytes come first,
// where a reader of the short type looks.
Bytes tiffLittle(std::uint32_t w, std::uint32_t h) {
    return concat({text("II"), le({{42, 2}, {8, 4}, {2, 2}}), le({{256, 2}, {4, 2}, {1, 4}, {w, 4}}),
                   le({{257, 2}, {3, 2}, {1, 4}, {h, 4}}), le({{0, 4}})});
}

// In big-endian files a 16-bit value sits in the first half of its 4-byte field, so zeros follow
// `w` and `h`. The last two zeros are the offset of the next directory, meaning none.
Bytes tiffBig(std::uint16_t w, std::uint16_t h) {
    const auto be16 = [](std::uint32_t v) { return Bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; };
    return concat({text("MM"), be16(42), be16(0), be16(8), be16(2), be16(256), be16(3), be16(0), be16(1), be16(w),
                   be16(0), be16(257), be16(3), be16(0), be16(1), be16(h), be16(0), be16(0), be16(0)});
}

Bytes sunRaster(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x59, 0xA6, 0x6A, 0x95};
    // The seven words follow the magic number, highest byte first, and complete the 32-byte
    // header: width, height, 24 bits per pixel, then length, type and an absent colour map.
    for (std::uint32_t v : {w, h, 24u, 0u, 1u, 0u, 0u}) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
    }
    return b;
}

Bytes firstBytes(Bytes b, std::size_t n) {
    // Without the min, a count beyond the end would make resize() append zeros and lengthen the
    // file. The argument is a copy, so the caller's bytes stay whole.
    b.resize(std::min(n, b.size()));
    return b;
}

// `make` is called only when the test reaches the case, so the table can be built at start-up
// without touching the disk.
struct FailureCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path
    const char* says;                                // part of the error sentence
};

// The file has no extension, so a case depends on its bytes and not on a name that hints at a
// format.
std::string writing(const TempDir& dir, const Bytes& bytes) {
    const std::string path = dir.file("f");
    testing::writeBytes(path, bytes);
    return path;
}

Bytes aJpeg() { return testing::jpegBytes(testing::quadrants(320, 240)); }

// `jpeg` with the frame header's sample precision changed.
Bytes withPrecision(Bytes jpeg, unsigned char bits) {
    // The search starts after the two-byte start marker and stops at the first FF C0, the baseline
    // frame header. Its length takes two bytes, so the precision is at offset 4. A progressive
    // file, whose frame marker is FF C2, is not what this helper is for.
    for (std::size_t i = 2; i + 4 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 4] = bits;
            break;
        }
    }
    return jpeg;
}

Bytes aPng() {
    std::vector<unsigned char> png;
    cv::imencode(".png", testing::quadrants(320, 240), png);
    return png;
}

// Cases that declare a huge size expect that size, or "too large", in the sentence, so the refusal
// must come from the header and not from the absent pixels. The 10000 x 10000 PNG is the
// counterpart: it passes the bound and fails later, in decoding. For 2^40 x 2^40 the product of
// 2^80 wraps to 0, which a plain comparison would accept as small.
const FailureCase kFailures[] = {
    {"missing", [](const TempDir& d) { return d.file("nothing.jpg"); }, "does not exist"},
    {"missing folder on the way",
     [](const TempDir& d) { return writing(d, aJpeg()) + "/x.jpg"; }, "does not exist"},
    {"empty path", [](const TempDir&) { return std::string(); }, "does not exist"},
    {"folder", [](const TempDir& d) { return d.path().string(); }, "folder"},
    {"fifo",
     [](const TempDir& d) {
         const std::string path = d.file("fifo");
         // Opening a fifo for reading normally waits for a writer, so a decoder that opened it
         // without care could hang here instead of failing. The exception makes a failed setup
         // count as a test failure.
         if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return path;
     },
     "not name a regular file"},
    {"character device", [](const TempDir&) { return std::string("/dev/null"); }, "not name a regular file"},
    {"empty file", [](const TempDir& d) { return writing(d, {}); }, "not an image"},
    {"text", [](const TempDir& d) { return writing(d, text("hello, world\n")); }, "not an image"},
    {"gif without a frame", [](const TempDir& d) { return writing(d, concat({text("GIF89a"), le({{10, 2}, {10, 2}}), Bytes(20, 0)})); }, "damaged"},
    {"gif cut in its picture data",
     [](const TempDir& d) { const Bytes g = testing::gifBytes(testing::quadrants(64, 64)); return writing(d, firstBytes(g, g.size() - 12)); },
     "truncated"},
    {"gif declaring a canvas of 60000 x 60000", [](const TempDir& d) { return writing(d, testing::gifCanvas(60000, 60000)); }, "60000 x 60000 pixels"},
    {"gif canvas whose picture alone is over the memory bound", [](const TempDir& d) { return writing(d, testing::gifCanvas(11000, 11000)); },
     "11000 x 11000 pixels"},
    {"tiff repeating its size tags, the first copy huge",
     [](const TempDir& d) {
         // Four entries give each size tag twice, 32768 first and 64 second. A bound checked
         // against the last copy alone would let this file through.
         return writing(d, concat({text("II"), le({{42, 2}, {8, 4}, {4, 2}}), le({{256, 2}, {4, 2}, {1, 4}, {32768, 4}}),
                                   le({{257, 2}, {4, 2}, {1, 4}, {32768, 4}}), le({{256, 2}, {3, 2}, {1, 4}, {64, 4}}),
                                   le({{257, 2}, {3, 2}, {1, 4}, {64, 4}}), le({{0, 4}})}));
     },
     "32768 x 32768 pixels"},
    {"tiff repeating its size tags, the last copy huge",
     [](const TempDir& d) {
         // The same tags in the opposite order, which would get past a check of the first copy
         // alone. Together the two cases require the larger size to be noticed wherever it stands.
         return writing(d, concat({text("II"), le({{42, 2}, {8, 4}, {4, 2}}), le({{256, 2}, {3, 2}, {1, 4}, {64, 4}}),
                                   le({{257, 2}, {3, 2}, {1, 4}, {64, 4}}), le({{256, 2}, {4, 2}, {1, 4}, {32768, 4}}),
                                   le({{257, 2}, {4, 2}, {1, 4}, {32768, 4}}), le({{0, 4}})}));
     },
     "32768 x 32768 pixels"},
    {"tiff of 8000 x 8000 in one strip, read whole as RGBA beside the picture",
     [](const TempDir& d) { return writing(d, testing::greyTiff(8000, 8000, 8000)); }, "8000 x 8000 pixels"},
    {"progressive jpeg declaring 11585 x 11585, whose coefficients libjpeg keeps",
     [](const TempDir& d) { return writing(d, testing::progressiveEobJpeg(11585, 11585, 3, 1)); }, "11585 x 11585 pixels"},
    {"progressive cmyk jpeg declaring 8000 x 8000",
     [](const TempDir& d) { return writing(d, testing::progressiveEobJpeg(8000, 8000, 4, 1)); }, "8000 x 8000 pixels"},
    {"progressive jpeg of empty scans, many times over",
     [](const TempDir& d) { return writing(d, testing::progressiveEobJpeg(1024, 1024, 1, 2000)); }, "more than 100 scans"},
    {"png signature only", [](const TempDir& d) { return writing(d, firstBytes(aPng(), 8)); }, "not an image"},
    {"jpeg cut in half", [](const TempDir& d) { const Bytes j = aJpeg(); return writing(d, firstBytes(j, j.size() / 2)); }, "truncated"},
    {"jpeg cut inside its header", [](const TempDir& d) { return writing(d, firstBytes(aJpeg(), 100)); }, "truncated"},
    {"jpeg start then noise",
     [](const TempDir& d) { return writing(d, concat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0}, Bytes(500, 0x55)})); },
     "truncated"},  // no marker follows before the end
    {"jpeg of 12-bit samples", [](const TempDir& d) { return writing(d, withPrecision(aJpeg(), 12)); },
     "could not be decoded: Unsupported JPEG data precision 12"},
    {"png cut in half", [](const TempDir& d) { const Bytes p = aPng(); return writing(d, firstBytes(p, p.size() / 2)); }, "could not be decoded"},
    {"png declaring 10000 x 10000 (under the bound) without data",
     [](const TempDir& d) { return writing(d, testing::pngDeclaring(10000, 10000)); }, "could not be decoded"},
    {"jpeg declaring 60000 x 60000",
     [](const TempDir& d) { return writing(d, testing::withDeclaredJpegSize(aJpeg(), 60000, 60000)); }, "60000 x 60000 pixels"},
    {"jpeg declaring 65500 x 2100", [](const TempDir& d) { return writing(d, testing::withDeclaredJpegSize(aJpeg(), 65500, 2100)); }, "too large"},
    {"png declaring 60000 x 60000", [](const TempDir& d) { return writing(d, testing::pngDeclaring(60000, 60000)); }, "60000 x 60000 pixels"},
    {"png declaring 2^31 - 1 x 1000", [](const TempDir& d) { return writing(d, testing::pngDeclaring(0x7FFFFFFF, 1000)); }, "too large"},
    {"png declaring 4294967295 squared", [](const TempDir& d) { return writing(d, testing::pngDeclaring(0xFFFFFFFF, 0xFFFFFFFF)); }, "too large"},
    {"webp (VP8X) declaring 60000 x 60000", [](const TempDir& d) { return writing(d, webpVp8x(60000, 60000)); }, "60000 x 60000 pixels"},
    {"webp (VP8L) declaring 16384 x 16384", [](const TempDir& d) { return writing(d, webpVp8l(16384, 16384)); }, "16384 x 16384 pixels"},
    {"bmp declaring 60000 x 60000", [](const TempDir& d) { return writing(d, bmp(60000, 60000)); }, "60000 x 60000 pixels"},
    {"bmp declaring 60000 x -60000 (top-down)", [](const TempDir& d) { return writing(d, bmp(60000, -60000)); }, "60000 x 60000 pixels"},
    {"tiff (II) declaring 60000 x 60000", [](const TempDir& d) { return writing(d, tiffLittle(60000, 60000)); }, "60000 x 60000 pixels"},
    {"tiff (MM) declaring 60000 x 60000", [](const TempDir& d) { return writing(d, tiffBig(60000, 60000)); }, "60000 x 60000 pixels"},
    {"ppm declaring 60000 x 60000", [](const TempDir& d) { return writing(d, text("P6\n# a comment\n60000 60000\n255\n")); }, "60000 x 60000 pixels"},
    {"ppm declaring 2^40 x 2^40, whose product wraps in 64 bits",
     [](const TempDir& d) { return writing(d, text("P6 1099511627776 1099511627776 255\n")); }, "too large"},
    {"pam declaring 60000 x 60000",
     [](const TempDir& d) { return writing(d, text("P7\nWIDTH 60000\nHEIGHT 60000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n")); },
     "60000 x 60000 pixels"},
    {"sun raster declaring 60000 x 60000", [](const TempDir& d) { return writing(d, sunRaster(60000, 60000)); }, "60000 x 60000 pixels"},
};

TEST(VudazuvaDecode, FilesThatAreNoImageGetASentence) {
    for (const auto& c : kFailures) {
        // A new folder for each case keeps files of earlier cases out of the way, such as the
        // fifo, whose creation fails if the name is taken.
        TempDir dir;
        const Decoded decoded = decodeImage(c.make(dir), kSide);
        ASSERT_TRUE(decoded.error.has_value()) << c.name;
        EXPECT_NE(decoded.error->find(c.says), std::string::npos) << c.name << ": " << *decoded.error;
        EXPECT_EQ(decoded.error->back(), '.') << c.name << ": a sentence";
        // A failure must not leave a partly decoded picture beside the error, so callers cannot
        // mistake it for a result.
        EXPECT_TRUE(decoded.image.empty()) << c.name;
    }
}

TEST(VudazuvaDecode, UnreadableFile) {
    // Permission bits do not stop root, so the decode would succeed and the test would fail for
    // the wrong reason.
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads any file; the command-line test runs the "
                                          "program as another user for this case";
    TempDir dir;
    const std::string path = dir.file("locked.png");
    ASSERT_TRUE(cv::imwrite(path, testing::quadrants(64, 32)));
    // Mode 0 takes away reading even from the owner. The folder can still be cleared afterwards,
    // since deleting a file depends on the folder's permissions and not on the file's.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const Decoded decoded = decodeImage(path, kSide);
    ASSERT_TRUE(decoded.error.has_value());
    EXPECT_NE(decoded.error->find("permission"), std::string::npos) << *decoded.error;
}

}  // namespace
}  // namespace vudazuva
