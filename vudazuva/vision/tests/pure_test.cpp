// The analyses' arithmetic without the networks: anchors, decoding, suppression, the subject,
// heatmap peaks, class identifiers and the feature print.
#include "vision/blazeface.hpp"
#include "vision/centernet.hpp"
#include "vision/labels.hpp"
#include "vision/detection.hpp"
#include "vision/feature_print.hpp"
#include "vision/input.hpp"
#include "vision/subject.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace vudazuva::vision {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;

// For values a few float operations away from the expected ones; float spacing near 1 is about
// 1e-7.
constexpr float kTol = 1e-6f;

// Compares the four numbers separately and without stopping, so a failure shows which sides are
// off. The default tolerance is looser than kTol because boxes go through more arithmetic.
void expectRect(const cv::Rect2f& actual, const cv::Rect2f& expected, float tol = 1e-5f) {
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.width, expected.width, tol);
    EXPECT_NEAR(actual.height, expected.height, tol);
}

// --- BlazeFace ------------------------------------------------------------------------------

TEST(VisionBlazeFace, BackModelAnchorsFollowTheTwoGrids) {
    const auto anchors = blazeface::backModelAnchors();
    ASSERT_EQ(anchors.size(), 896u);  // 16 × 16 × 2 + 8 × 8 × 6
    struct Case {
        std::size_t index;
        float x, y;
    };
    // Anchors run row by row, with those of one cell next to each other. In the first grid the
    // index is 2 × (16 × row + column) plus 0 or 1, so 31 is the last anchor of row 0 and 32 opens
    // row 1. The second grid starts at 512 with six per cell: 517 is still in the first cell, 518
    // in the next, and 560 opens its second row. Centres lie half a cell in from the cell's edge.
    const Case cases[] = {
        {0, 0.5f / 16, 0.5f / 16},    {1, 0.5f / 16, 0.5f / 16},     {2, 1.5f / 16, 0.5f / 16},
        {31, 15.5f / 16, 0.5f / 16},  {32, 0.5f / 16, 1.5f / 16},    {511, 15.5f / 16, 15.5f / 16},
        {512, 0.5f / 8, 0.5f / 8},    {517, 0.5f / 8, 0.5f / 8},     {518, 1.5f / 8, 0.5f / 8},
        {512 + 6 * 8, 0.5f / 8, 1.5f / 8}, {895, 7.5f / 8, 7.5f / 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_NEAR(anchors[c.index].x, c.x, kTol);
        EXPECT_NEAR(anchors[c.index].y, c.y, kTol);
    }
}

TEST(VisionBlazeFace, AnchorCountsForOtherHeads) {
    struct Case {
        int side;
        std::vector<int> strides;
        std::size_t count;
    };
    // A stride contributes two anchors per cell, and equal strides in a row share one grid. Side
    // 20 with stride 8 rounds 2.5 up to 3 cells, giving 3 × 3 × 2 = 18. Side 32 gives 32 anchors
    // at stride 8, and its two strides of 16 put four in each of 2 × 2 cells, 48 in total.
    const Case cases[] = {
        {20, {8}, 3 * 3 * 2},                  // a partial cell still gets anchors
        {32, {8, 16, 16}, 4 * 4 * 2 + 2 * 2 * 4},
        {128, {8, 16, 16, 16}, 16 * 16 * 2 + 8 * 8 * 6},  // BlazeFace's front model
        {16, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(blazeface::anchorCenters(c.side, c.strides).size(), c.count);
    }
}

TEST(VisionBlazeFace, ScoreIsTheClippedLogistic) {
    struct Case {
        float logit, score;
    };
    // The logistic is 1 / (1 + e^-x): a logit of 2 gives 1 / 1.1353 = 0.880797, and -2 gives the
    // complement.
    const Case cases[] = {{0, 0.5f}, {2, 0.880797f}, {-2, 0.119203f}, {1000, 1.0f}};
    for (const auto& c : cases) EXPECT_NEAR(blazeface::scoreOf(c.logit), c.score, 1e-6f) << c.logit;
    // Clipped at ±100: huge logits score as ±100 do, within [0, 1].
    for (const float huge : {1e30f, -1e30f, std::numeric_limits<float>::infinity()}) {
        const float s = blazeface::scoreOf(huge);
        // Exact equality is right here, since clipping makes both calls work on the same number.
        EXPECT_EQ(s, blazeface::scoreOf(huge > 0 ? 100.0f : -100.0f)) << huge;
        EXPECT_GE(s, 0.0f);
        EXPECT_LE(s, 1.0f);
    }
}

TEST(VisionBlazeFace, LetterboxCentresTheImage) {
    struct Case {
        int width, height;
        float left, top, w, h;
    };
    // Offsets and sizes are fractions of the square input. For 640 × 480 the scale is 256 / 640 =
    // 0.4, so the image is 192 pixels high and the 64 left over are split into 32 above and 32
    // below. For 1000 × 1 the height of 0.256 is raised to 1, and the 255 spare pixels put 127
    // above, because the offset is a whole pixel.
    const Case cases[] = {
        {640, 480, 0, 32 / 256.f, 1, 192 / 256.f},
        {480, 640, 32 / 256.f, 0, 192 / 256.f, 1},
        {300, 300, 0, 0, 1, 1},
        {641, 480, 0, 32 / 256.f, 1, 192 / 256.f},  // 191.7 rounds to 192
        {1000, 1, 0, 127 / 256.f, 1, 1 / 256.f},    // never thinner than a pixel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto box = blazeface::letterboxFor(c.width, c.height, 256);
        EXPECT_NEAR(box.left, c.left, kTol);
        EXPECT_NEAR(box.top, c.top, kTol);
        EXPECT_NEAR(box.width, c.w, kTol);
        EXPECT_NEAR(box.height, c.h, kTol);
    }
    // A side of zero has no aspect ratio to fit, so it is refused.
    EXPECT_THROW(blazeface::letterboxFor(0, 10, 256), std::invalid_argument);
}

TEST(VisionBlazeFace, DecodesBoxesIntoImageCoordinates) {
    const std::vector<cv::Point2f> anchors{{0.5f, 0.5f}, {0.25f, 0.75f}, {0.5f, 0.5f}};
    // One flat array with 16 values per anchor, so anchor 1 starts at index 16. Within an anchor,
    // values 0 and 1 shift the centre and 2 and 3 are the width and height, in pixels of the
    // 256-pixel input. The rest stay zero.
    std::vector<float> regressors(anchors.size() * blazeface::kRegressorsPerAnchor, 0.0f);
    // Anchor 0: centred on its anchor, 64 × 32 input pixels. Anchor 1: moved 25.6 pixels right.
    regressors[2] = 64;
    regressors[3] = 32;
    regressors[16 + 0] = 25.6f;
    regressors[16 + 2] = 32;
    regressors[16 + 3] = 32;
    const std::vector<float> logits{3, 1, 0};  // the last scores exactly 0.5

    struct Case {
        const char* name;
        blazeface::Letterbox letterbox;
        cv::Rect2f first, second;
    };
    // Anchor 0 is 64 / 256 = 0.25 wide and 32 / 256 = 0.125 high around (0.5, 0.5), so its corner
    // is (0.375, 0.4375). Anchor 1 has its centre at 0.25 + 25.6 / 256 = 0.35 and is 0.125 wide,
    // so it starts at 0.2875. The landscape image fills only the middle 0.75 of the input's
    // height: y loses the 0.125 above it and is divided by 0.75, while x is unchanged.
    const Case cases[] = {
        {"square image", {0, 0, 1, 1}, {0.375f, 0.4375f, 0.25f, 0.125f}, {0.2875f, 0.6875f, 0.125f, 0.125f}},
        {"landscape image",
         {0, 0.125f, 1, 0.75f},
         {0.375f, (0.4375f - 0.125f) / 0.75f, 0.25f, 0.125f / 0.75f},
         {0.2875f, (0.6875f - 0.125f) / 0.75f, 0.125f, 0.125f / 0.75f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = blazeface::decode(regressors, logits, anchors, c.letterbox, 0.5f);
        ASSERT_EQ(found.size(), 2u);  // a score equal to the threshold is not over it
        expectRect(found[0].box, c.first);
        expectRect(found[1].box, c.second);
        EXPECT_NEAR(found[0].score, blazeface::scoreOf(3), kTol);
    }
    // The default threshold 0.35 lies between the logits -0.62 and -0.61.
    EXPECT_EQ(blazeface::decode(regressors, std::vector<float>{-0.61f, -0.62f, -5}, anchors, {}).size(), 1u);
    // Two logits for three anchors: mismatched lengths are refused rather than read past the end.
    EXPECT_THROW(blazeface::decode(regressors, std::vector<float>{1, 2}, anchors, {}), std::invalid_argument);
}

// --- Suppression and geometry ---------------------------------------------------------------

TEST(VisionDetection, IntersectionOverUnion) {
    struct Case {
        cv::Rect2f a, b;
        float iou;
    };
    // Shifting a unit square by 0.5 leaves an overlap of 0.5 and a union of 1.5, hence 1/3;
    // shifting it by 0.6 gives 0.4 / 1.6 = 0.25. Two empty boxes have a union of zero, and the
    // result must be 0, not the NaN of 0 / 0.
    const Case cases[] = {
        {{0, 0, 1, 1}, {0, 0, 1, 1}, 1},
        {{0, 0, 1, 1}, {0.5f, 0, 1, 1}, 1.0f / 3},
        {{0, 0, 1, 1}, {0.6f, 0, 1, 1}, 0.25f},
        {{0, 0, 1, 1}, {2, 2, 1, 1}, 0},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(intersectionOverUnion(c.a, c.b), c.iou, 1e-6f);
}

TEST(VisionDetection, SuppressionKeepsTheBestOfEachOverlap) {
    struct Case {
        const char* name;
        std::vector<Detection> input;
        std::vector<float> keptScores;
    };
    // The 0.3 limit lies between the two overlaps worked out above, 1/3 and 0.25. Inputs are not
    // sorted by score, but the output is, best first. In the chain, the first and third boxes
    // share only an edge, so their overlap is 0.
    const Case cases[] = {
        {"identical boxes", {{{0, 0, 1, 1}, 0.7f}, {{0, 0, 1, 1}, 0.9f}}, {0.9f}},
        {"overlap just over 0.3", {{{0, 0, 1, 1}, 0.9f}, {{0.5f, 0, 1, 1}, 0.8f}}, {0.9f}},
        {"overlap under 0.3", {{{0, 0, 1, 1}, 0.8f}, {{0.6f, 0, 1, 1}, 0.9f}}, {0.9f, 0.8f}},
        // The middle box goes with the best, so the third, which only it overlaps, stays.
        {"chain", {{{0, 0, 1, 1}, 0.9f}, {{0.5f, 0, 1, 1}, 0.8f}, {{1.0f, 0, 1, 1}, 0.7f}}, {0.9f, 0.7f}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> kept;
        for (const auto& d : suppressOverlaps(c.input, 0.3f)) kept.push_back(d.score);
        // Exact comparison works because suppression passes the surviving scores through
        // unchanged.
        EXPECT_EQ(kept, c.keptScores);
    }
}

TEST(VisionDetection, RectanglesTurnToTheBottomLeftOrigin) {
    struct Case {
        cv::Rect2f box;
        NormalizedRect rect;
    };
    // A detection's y runs down from the top, so minY = 1 - y - height: 1 - 0.25 - 0.25 = 0.5 in
    // the first case. The last box reaches past the left and bottom edges and keeps its negative
    // origin, so the conversion does not clip.
    const Case cases[] = {
        {{0.25f, 0.25f, 0.5f, 0.25f}, {0.25, 0.5, 0.5, 0.25}},
        {{0.1f, 0, 0.2f, 0.3f}, {0.1, 0.7, 0.2, 0.3}},  // touches the top: maxY is 1
        {{-0.0123f, 0.9f, 0.2f, 0.2f}, {-0.0123, -0.1, 0.2, 0.2}},
    };
    for (const auto& c : cases) {
        const auto r = toNormalizedRect(c.box);
        EXPECT_NEAR(r.minX, c.rect.minX, 1e-6);
        EXPECT_NEAR(r.minY, c.rect.minY, 1e-6);
        EXPECT_NEAR(r.width, c.rect.width, 1e-6);
        EXPECT_NEAR(r.height, c.rect.height, 1e-6);
        EXPECT_NEAR(r.maxY(), 1.0 - c.box.y, 1e-6);
    }
}

// --- Subject --------------------------------------------------------------------------------

TEST(VisionSubject, UnionOfTheBoxesNearTheTopScore) {
    // The face sets the top score in the cases where it appears, so the others need 0.45 to count
    // beside it. That bound is inclusive: strongObject is in and weakObject, at 0.44, is out.
    const Detection face{{0.1f, 0.1f, 0.2f, 0.2f}, 1.0f};
    const Detection strongObject{{0.5f, 0.4f, 0.3f, 0.5f}, 0.45f};  // exactly 0.45 × the top
    const Detection weakObject{{0.0f, 0.8f, 0.1f, 0.1f}, 0.44f};
    const Detection faint{{0.3f, 0.3f, 0.2f, 0.2f}, 0.17f};  // under kMinSubjectScore
    const Detection spilling{{-0.2f, 0.5f, 0.5f, 0.7f}, 0.9f};
    const Detection outside{{1.5f, 1.5f, 0.2f, 0.2f}, 0.9f};
    struct Case {
        const char* name;
        std::vector<Detection> faces, objects;
        std::optional<cv::Rect2f> subject;
    };
    // The limit follows the best score present. Beside strongObject it falls to 0.45 × 0.45 =
    // 0.2025, so weakObject now joins and the union spans x 0 to 0.8 and y 0.4 to 0.9, while faint
    // at 0.17 stays out. spilling covers x -0.2 to 0.3 and y 0.5 to 1.2, which clips to 0.3 × 0.5.
    // A high score does not help outside: nothing of it is left after clipping.
    const Case cases[] = {
        {"nothing found", {}, {}, std::nullopt},
        {"one face", {face}, {}, cv::Rect2f(0.1f, 0.1f, 0.2f, 0.2f)},
        {"one object", {}, {strongObject}, cv::Rect2f(0.5f, 0.4f, 0.3f, 0.5f)},
        {"face and a strong object", {face}, {strongObject}, cv::Rect2f(0.1f, 0.1f, 0.7f, 0.8f)},
        {"weak object left out", {face}, {weakObject}, cv::Rect2f(0.1f, 0.1f, 0.2f, 0.2f)},
        {"the top score may be an object's", {weakObject}, {strongObject}, cv::Rect2f(0.0f, 0.4f, 0.8f, 0.5f)},
        {"clipped to the image", {}, {spilling}, cv::Rect2f(0.0f, 0.5f, 0.3f, 0.5f)},
        {"wholly outside", {}, {outside}, std::nullopt},
        {"only faint peaks: nothing stands out", {}, {faint, faint}, std::nullopt},
        {"a faint peak beside a strong one", {}, {faint, strongObject}, cv::Rect2f(0.5f, 0.4f, 0.3f, 0.5f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = subjectOfDetections(c.faces, c.objects);
        // Fatal, because the next line reads both values once s is known to hold one.
        ASSERT_EQ(s.has_value(), c.subject.has_value());
        if (s) expectRect(*s, *c.subject);
    }
}

TEST(VisionSubject, BrightestBlobOfTheSaliencyMap) {
    // 50 rows by 100 columns, so x is divided by 100 and y by 50. The peak of 1.0 puts the limit
    // at 0.5, which leaves out the 0.05 background.
    cv::Mat map(50, 100, CV_32F, cv::Scalar(0.05));
    map(cv::Rect(10, 5, 10, 5)).setTo(1.0);
    map(cv::Rect(20, 5, 4, 2)).setTo(0.6);   // a halo over half as bright joins the blob
    map(cv::Rect(60, 30, 20, 15)).setTo(0.7);  // bright, but not connected to the brightest
    const auto blob = brightestBlob(map);
    ASSERT_TRUE(blob);
    // The blob and its halo span columns 10 to 23 and rows 5 to 9: 14 / 100 wide and 5 / 50 high.
    // The patch of 0.7 passes the limit too, but taking it in would stretch the box to column 79.
    expectRect(*blob, cv::Rect2f(0.10f, 0.10f, 0.14f, 0.10f));

    cv::Mat bytes;
    // Scaled to bytes, the peak is 255 and the halo 153, still over half, so the box has to come
    // out the same.
    map.convertTo(bytes, CV_8U, 255);  // other depths are read as they are
    ASSERT_TRUE(brightestBlob(bytes));
    expectRect(*brightestBlob(bytes), cv::Rect2f(0.10f, 0.10f, 0.14f, 0.10f));

    // With a maximum of 0, every pixel is at least half as bright as the peak; without a check for
    // this the whole map would count as a blob.
    EXPECT_FALSE(brightestBlob(cv::Mat::zeros(20, 20, CV_32F)));
    EXPECT_FALSE(brightestBlob(cv::Mat()));
}

// --- Labels ---------------------------------------------------------------------------------

TEST(VisionLabels, EveryClassHasOneOfTheBroaderLabels) {
    // The indices are positions in the list of 80 classes, not the gapped category numbers of the
    // dataset. -1 and 80 lie just outside at either end and give an empty label instead of reading
    // beyond the table.
    const std::pair<int, std::string_view> cases[] = {
        {0, "people"}, {2, "vehicle"}, {8, "vehicle"}, {9, "outdoor"}, {14, "animal"}, {15, "animal"}, {23, "animal"},
        {24, "accessory"}, {32, "sports"}, {41, "kitchenware"}, {47, "food"}, {56, "furniture"}, {62, "electronics"},
        {68, "appliance"}, {73, "indoor"}, {79, "indoor"}, {-1, ""}, {80, ""},
    };
    for (const auto& [index, parent] : cases) EXPECT_EQ(labels::parentOf(index), parent) << index;
    std::set<std::string_view> broader;
    // Gathers the distinct labels over all classes. The count then shows that the constant agrees
    // with the table, and the absence of "" that no class was left without a label.
    for (int c = 0; c < centernet::kClasses; ++c) broader.insert(labels::parentOf(c));
    EXPECT_EQ(broader.size(), labels::kBroaderLabels);
    EXPECT_EQ(broader.count(""), 0u);
}

TEST(VisionLabels, ConfidenceGrowsWithThePeakAndBroaderLabelsTakeTheirStrongestClass) {
    std::vector<centernet::ClassEvidence> evidence;
    // A low background for all the classes, so that only the two raised below can stand out. The
    // values are the class index, peak, box area and whether another class scores higher at that
    // place.
    for (int c = 0; c < centernet::kClasses; ++c) evidence.push_back({c, 0.02f, 0.1f, false});
    evidence[16].peak = 0.35f;  // dog
    evidence[15].peak = 0.2f;   // cat, at the same place
    evidence[15].outscored = true;
    const auto found = labels::calibrated(evidence);
    ASSERT_EQ(found.size(), labels::kLabelCount);
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].confidence, found[i].confidence);
    // As -1 stands for an absent label and would pass the "less than" checks below, the size check
    // above has to come first.
    const auto confidence = [&](std::string_view id) {
        for (const auto& c : found)
            if (c.identifier == id) return c.confidence;
        return -1.0f;
    };
    EXPECT_GT(confidence("dog"), confidence("cat"));
    EXPECT_GT(confidence("animal"), confidence("dog"));  // fitted so: a dog or a cat, an animal surely
    EXPECT_LT(confidence("giraffe"), 0.12f);              // the heatmap's noise floor stays out
    EXPECT_LT(confidence("vehicle"), 0.12f);
    for (const auto& c : found) {
        EXPECT_GE(c.confidence, 0.0f);
        EXPECT_LE(c.confidence, 1.0f);
    }

    // Starting from 0 with a strict comparison means even a peak of 0 must get a probability above
    // zero. The other two arguments stay fixed, so only the peak can cause the growth, and a curve
    // that levelled off before 1.0 would fail.
    float last = 0;
    for (const float peak : {0.0f, 0.05f, 0.1f, 0.2f, 0.4f, 0.8f, 1.0f}) {
        const float p = labels::kClassModel.probability(peak, false, 0.1f);
        EXPECT_GT(p, last) << peak;
        last = p;
    }
}

// --- CenterNet ------------------------------------------------------------------------------

TEST(VisionCenterNet, IdentifiersAreLowerCaseWithUnderscores) {
    struct Case {
        const char* name;
        const char* id;
    };
    // Each space becomes its own underscore, so two in a row are not merged, and an empty name
    // stays empty.
    const Case cases[] = {
        {"traffic light", "traffic_light"}, {"Teddy Bear", "teddy_bear"}, {"tv", "tv"}, {"a  b", "a__b"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(centernet::identifierFor(c.name), c.id);

    const auto& names = centernet::classNames();
    struct Known {
        int index;
        const char* id;
    };
    // Spot checks at both ends and in between, so an entry missing from or added to the name table
    // shows as a shift.
    const Known known[] = {{0, "person"}, {9, "traffic_light"}, {16, "dog"}, {62, "tv"}, {79, "toothbrush"}};
    for (const auto& k : known) EXPECT_EQ(centernet::identifierFor(names[k.index]), k.id);
}

// A hand-made network output, small enough to follow by eye. Scores are stored as one plane of
// rows × cols per class and sizes as four such planes, so the network's layout is reproduced.
// Cells that are not set keep a score of 0.01 and a box without extent.
struct SmallHeatmap {
    static constexpr int rows = 4, cols = 5;
    std::vector<float> scores = std::vector<float>(centernet::kClasses * rows * cols, 0.01f);
    std::vector<float> sizes = std::vector<float>(4 * rows * cols, 0.0f);
    // Class 16 at row 1, column 1 lands at (16 × 4 + 1) × 5 + 1 = 326.
    void score(int c, int y, int x, float v) { scores[(c * rows + y) * cols + x] = v; }
    // The distances from the cell to the left, top, right and bottom sides of its box, in input
    // pixels. The four values of one cell lie a whole plane of 20 floats apart, not side by side.
    void size(int y, int x, float l, float t, float r, float b) {
        const float values[] = {l, t, r, b};
        for (int k = 0; k < 4; ++k) sizes[(k * rows + y) * cols + x] = values[k];
    }
    centernet::Heatmap view() const { return {scores, sizes, rows, cols}; }
};

TEST(VisionCenterNet, EvidenceIsTheBestPeakOfEachClassWithItsBoxAndRivals) {
    SmallHeatmap h;
    h.score(16, 1, 1, 0.45f);
    h.score(16, 3, 4, 0.7f);  // dog's best peak
    h.size(3, 4, 2, 4, 8, 4);  // 10 of 20 input pixels wide, 8 of 16 high
    h.score(15, 3, 3, 0.5f);  // cat's best, beside the dog's higher cell
    h.score(0, 0, 4, 0.2f);    // person, alone at its place (the dog's 0.45 is beside (0, 0))
    h.size(0, 4, 0, 0, 40, 40);  // reaching past the input: clipped to the whole image
    const auto evidence = centernet::classEvidence(h.view());
    ASSERT_EQ(evidence.size(), 80u);
    // There is one entry per class, in class order, even for classes with no peak, so the class
    // index can be used as the position.
    for (int c = 0; c < 80; ++c) EXPECT_EQ(evidence[static_cast<std::size_t>(c)].classIndex, c);
    EXPECT_FLOAT_EQ(evidence[16].peak, 0.7f);
    // (2 + 8) / 20 × (4 + 4) / 16 = 0.25. The area comes from the extents alone: this cell is at
    // pixel 16, so the box would run to 24, past the 20-pixel width, and still counts in full.
    EXPECT_FLOAT_EQ(evidence[16].boxArea, 0.25f);
    EXPECT_FALSE(evidence[16].outscored);
    EXPECT_FLOAT_EQ(evidence[15].peak, 0.5f);
    // The dog's 0.7 is in the next cell, not the same one, so rivals are looked for in the
    // neighbourhood as well.
    EXPECT_TRUE(evidence[15].outscored);
    EXPECT_FLOAT_EQ(evidence[0].boxArea, 1.0f);
    EXPECT_FALSE(evidence[0].outscored);
    // A class that was never set reports the background as its best peak.
    EXPECT_FLOAT_EQ(evidence[79].peak, 0.01f);

    SmallHeatmap wrong;
    // Leaves 79 of the 4 × 4 × 5 = 80 size values, so the lengths no longer match the grid.
    wrong.sizes.pop_back();
    EXPECT_THROW(centernet::classEvidence(wrong.view()), std::invalid_argument);
}

TEST(VisionCenterNet, PeaksAreLocalMaximaWithTheirBoxes) {
    SmallHeatmap h;
    h.score(3, 2, 1, 0.8f);
    h.score(3, 2, 2, 0.5f);  // over the floor, but beside a higher cell
    h.score(3, 0, 4, 0.4f);  // a corner peak
    h.score(5, 2, 2, 0.35f);  // same cell, another class: its own peak
    h.score(7, 0, 0, 0.6f);
    h.score(7, 0, 1, 0.6f);  // a plateau: both equal the maximum of their neighbourhood
    h.score(9, 3, 3, 0.29f);  // under the floor
    // The cell (row 2, column 1) is at input pixel (4, 8); the input is 20 × 16 pixels.
    h.size(2, 1, 4, 8, 6, 4);

    const auto found = centernet::peaks(h.view(), 0.3f, 100);
    struct Expected {
        int classIndex;
        float score;
    };
    // Best score first. The 0.5 is gone because a higher cell of its own class touches it, while
    // class 5 keeps its peak beside class 3's 0.8: only cells of the same class compete. The two
    // 0.6 share a class, so their order does not matter here.
    const Expected expected[] = {{3, 0.8f}, {7, 0.6f}, {7, 0.6f}, {3, 0.4f}, {5, 0.35f}};
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].classIndex, expected[i].classIndex) << i;
        EXPECT_FLOAT_EQ(found[i].score, expected[i].score) << i;
    }
    // Cells are 4 input pixels apart. From pixel (4, 8) the box runs left to 4 - 4 = 0, up to 8 -
    // 8 = 0, right to 4 + 6 = 10 and down to 8 + 4 = 12.
    expectRect(found[0].box, cv::Rect2f(0.0f, 0.0f, 10.0f / 20, 12.0f / 16));

    // The limit cuts the five peaks down to two; a floor above the highest score leaves none.
    EXPECT_EQ(centernet::peaks(h.view(), 0.3f, 2).size(), 2u);
    EXPECT_EQ(centernet::peaks(h.view(), 0.9f, 100).size(), 0u);
}

// --- Network input --------------------------------------------------------------------------

TEST(VisionInput, PlanarBlobMatchesOpenCVsOwn) {
    // Unequal odd sides, so that swapped rows and columns would show in the shape or the values.
    cv::Mat image(7, 5, CV_8UC3);
    cv::randu(image, 0, 256);
    struct Case {
        float scale, offset;
    };
    const Case cases[] = {{1.0f, 0.0f}, {1.0f / 127.5f, -1.0f}};  // CenterNet's and BlazeFace's ranges
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const cv::Mat ours = planarRgbBlob(image, c.scale, c.offset);
        // OpenCV computes (pixel - mean) × scale and ours pixel × scale + offset, so the mean has
        // to be -offset / scale. For the second case that is 127.5, which maps 0 to -1 and 255 to
        // 1. swapRB is needed because the image is in BGR order and our planes are RGB.
        const cv::Mat theirs =
            cv::dnn::blobFromImage(image, c.scale, cv::Size(), cv::Scalar::all(-c.offset / c.scale), /*swapRB=*/true);
        ASSERT_EQ(ours.dims, 4);
        ASSERT_EQ(std::vector<int>(ours.size.p, ours.size.p + 4), std::vector<int>(theirs.size.p, theirs.size.p + 4));
        EXPECT_LE(cv::norm(ours, theirs, cv::NORM_INF), 1e-5);
    }
    // The first plane is red: a pure-red pixel.
    cv::Mat red(1, 1, CV_8UC3, cv::Scalar(0, 0, 255));
    const cv::Mat blob = planarRgbBlob(red, 1.0f, 0.0f);
    // With a single pixel each plane holds one float, so the three values in memory are red, green
    // and blue.
    EXPECT_THAT(std::vector<float>(blob.ptr<float>(), blob.ptr<float>() + 3), ElementsAre(255.0f, 0.0f, 0.0f));
    EXPECT_THROW(planarRgbBlob(cv::Mat(2, 2, CV_8UC1), 1, 0), std::invalid_argument);
}

// --- Feature print --------------------------------------------------------------------------

TEST(VisionFeaturePrint, L2Normalisation) {
    struct Case {
        std::vector<float> in, out;
    };
    // The length of (3, 4) is 5, giving 0.6 and 0.8; the sign of a component is kept. A zero
    // vector would divide by zero, so it is returned unchanged.
    const Case cases[] = {
        {{3, 4}, {0.6f, 0.8f}},
        {{0, -2, 0}, {0, -1, 0}},
        {{0, 0}, {0, 0}},  // no direction: left as it is
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto out = l2Normalized(c.in);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], kTol);
    }
    // The squares are 1e-40, below the smallest normal float, so summing them in single precision
    // would lose digits. Each component should come out as 1 / √480, about 0.046.
    std::vector<float> many(480, 1e-20f);  // tiny values: no underflow to zero
    double sum = 0;
    for (float v : l2Normalized(many)) sum += static_cast<double>(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(VisionFeaturePrint, PackedAsLittleEndianFloats) {
    const std::vector<float> values{1.0f, -2.0f};
    const auto print = packFeaturePrint(values);
    EXPECT_EQ(print.elementCount, 2u);
    // 1.0 is 0x3F800000 and -2.0 is 0xC0000000 in IEEE single precision, written lowest byte
    // first. Fixing the bytes pins the stored format, which a round trip through the same code
    // would not.
    EXPECT_THAT(print.data, ElementsAre(0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0));
    // An empty print is valid: no elements, no bytes and no exception.
    EXPECT_EQ(packFeaturePrint({}).elementCount, 0u);
    EXPECT_TRUE(packFeaturePrint({}).data.empty());
}

}  // namespace
}  // namespace vudazuva::vision
