// The analyses with the real converted networks on real photos.
#include "vision/analyzer.hpp"
#include "vision/labels.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace vudazuva::vision {
namespace {

namespace fs = std::filesystem;

// These paths come from macros that have no fallback here, so the build has to define each as
// something an fs::path can be built from.
const fs::path kModels = VUDAZUVA_TEST_MODEL_DIR;
const fs::path kPhotos = VUDAZUVA_TEST_PHOTOS;
const fs::path kPortrait = VUDAZUVA_TEST_PORTRAIT;
const fs::path kMorePhotos = VUDAZUVA_TEST_MORE_PHOTOS;
const fs::path kDocPhotos = VUDAZUVA_TEST_DOC_PHOTOS;
const fs::path kSkimagePhotos = VUDAZUVA_TEST_SKIMAGE_PHOTOS;

// Reads with three 8-bit channels in BGR order, even when the file is grey, because the analyzer
// takes nothing else. imread returns an empty image instead of throwing, so the failure is
// recorded here. ADD_FAILURE does not stop the test: the empty image is still returned, and run()
// then throws std::invalid_argument on it.
cv::Mat photo(const fs::path& path) {
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (image.empty()) ADD_FAILURE() << "cannot read the sample photo " << path << " (installed by scripts/setup.sh)";
    return image;
}

// A label that is absent gives -1, below any real confidence, so it fails an EXPECT_GT against a
// positive bound. It would pass an EXPECT_LT, which is why the dog test checks the number of
// labels before it asks for "giraffe".
float confidenceOf(const Observations& o, const std::string& id) {
    for (const auto& c : o.classifications)
        if (c.identifier == id) return c.confidence;
    return -1;
}

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string of its
        // own. The pointer it returns leads into that string, and path_ takes a copy before the
        // string goes out of scope.
        std::string pattern = (fs::temp_directory_path() / "vision-test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(VisionAnalyzerLoading, MissingModelFolderIsALoadError) {
    TempFolder empty;
    // The subfolder is never created. The constructor does not throw for it: it keeps the error
    // for loadError(), and only run() throws.
    Analyzer analyzer(empty.path() / "nowhere");
    ASSERT_TRUE(analyzer.loadError());
    EXPECT_NE(analyzer.loadError()->find("centernet.onnx"), std::string::npos) << *analyzer.loadError();
    EXPECT_NE(analyzer.loadError()->find((empty.path() / "nowhere").string()), std::string::npos);
    // The image is a valid colour one on purpose. std::invalid_argument derives from
    // std::logic_error, so an image rejected for its format would also satisfy this check and hide
    // whether the missing models were noticed.
    EXPECT_THROW(analyzer.run(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90))), std::logic_error);
}

TEST(VisionAnalyzerLoading, DamagedModelIsALoadError) {
    TempFolder folder;
    // Each temporary stream is closed at the end of its statement, so the bytes are on disk before
    // the analyzer opens the files. Both files exist, which makes this a failure to parse and not
    // a failure to find.
    std::ofstream(folder.path() / "centernet.onnx") << "this is not a network";
    std::ofstream(folder.path() / "blazeface-back.onnx") << "nor is this";
    Analyzer analyzer(folder.path());
    ASSERT_TRUE(analyzer.loadError());
    EXPECT_NE(analyzer.loadError()->find("could not be loaded"), std::string::npos) << *analyzer.loadError();
}

class VisionModels : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the networks are loaded a single time and shared by its
    // tests. When either file is absent the pointer stays null, which SetUp reads as a reason to
    // skip.
    static void SetUpTestSuite() {
        if (fs::exists(kModels / "centernet.onnx") && fs::exists(kModels / "blazeface-back.onnx"))
            analyzer_ = std::make_unique<Analyzer>(kModels);
    }
    static void TearDownTestSuite() { analyzer_.reset(); }

    // Absent models skip the test, while models that are present but do not load fail it.
    // GTEST_SKIP returns from SetUp, so the null pointer is not dereferenced below, and in both
    // cases the test body does not run.
    void SetUp() override {
        if (!analyzer_)
            GTEST_SKIP() << "the converted models are not in " << kModels
                         << ": run scripts/setup.sh to fetch them, then build again";
        ASSERT_FALSE(analyzer_->loadError()) << *analyzer_->loadError();
    }

    // Relies on SetUp having found analyzer_ non-null.
    static Observations run(const cv::Mat& image) { return analyzer_->run(image); }

    static std::unique_ptr<Analyzer> analyzer_;
};

std::unique_ptr<Analyzer> VisionModels::analyzer_;

TEST_F(VisionModels, FindsTheFaceOnThePortrait) {
    const auto o = run(photo(kPortrait));
    ASSERT_FALSE(o.faces.empty());
    // The astronaut's face: right of the image's centre line, in its upper half.
    const auto& face = o.faces.front();
    const double centreX = face.minX + face.width / 2;
    // Observations measure y from the bottom edge, so it is turned round here. With minY 0.6 and
    // height 0.2 the centre is 0.7 from the bottom and 0.3 from the top.
    const double centreYFromTop = 1.0 - (face.minY + face.height / 2);
    EXPECT_GT(centreX, 0.4);
    EXPECT_LT(centreX, 0.7);
    EXPECT_GT(centreYFromTop, 0.15);
    EXPECT_LT(centreYFromTop, 0.5);
    EXPECT_GT(face.width, 0.1);
    EXPECT_LT(face.width, 0.4);
    EXPECT_GT(confidenceOf(o, "person"), 0.3f);
}

TEST_F(VisionModels, SeesTheDogAndTheBicycle) {
    const auto o = run(photo(kPhotos / "dog.jpg"));
    ASSERT_EQ(o.classifications.size(), labels::kLabelCount);
    EXPECT_GT(confidenceOf(o, "dog"), 0.25f);
    EXPECT_GT(confidenceOf(o, "bicycle"), 0.12f);
    EXPECT_LT(confidenceOf(o, "giraffe"), 0.12f);
    // The classifications come surest first, ties allowed; other tests rely on this when they take
    // front() as the best label.
    for (std::size_t i = 1; i < o.classifications.size(); ++i)
        EXPECT_GE(o.classifications[i - 1].confidence, o.classifications[i].confidence);

    // Fatal checks, because the lines below index element 0 of both lists.
    ASSERT_EQ(o.saliency.size(), 1u);
    ASSERT_EQ(o.saliency[0].salientObjects.size(), 1u);
    const auto& s = o.saliency[0].salientObjects[0];
    EXPECT_GE(s.minX, 0.0);
    EXPECT_GE(s.minY, 0.0);
    EXPECT_LE(s.minX + s.width, 1.0);
    EXPECT_LE(s.maxY(), 1.0);
    EXPECT_GT(s.width * s.height, 0.05);  // the dog, bicycle and car, not a speck
}

TEST_F(VisionModels, NoFaceOnTheEagle) {
    const auto o = run(photo(kPhotos / "eagle.jpg"));
    EXPECT_TRUE(o.faces.empty());
    ASSERT_FALSE(o.classifications.empty());
    EXPECT_EQ(o.classifications.front().identifier, "bird");
}

TEST_F(VisionModels, FeaturePrintIsAUnitVectorOf480Floats) {
    const auto o = run(photo(kPhotos / "horses.jpg"));
    ASSERT_EQ(o.featurePrints.size(), 1u);
    const auto& print = o.featurePrints[0];
    ASSERT_EQ(print.elementCount, 480u);
    // The print is a byte buffer: 480 floats of 4 bytes make 1920.
    ASSERT_EQ(print.data.size(), 480u * 4);
    double sum = 0;
    for (std::size_t i = 0; i < print.elementCount; ++i) {
        float v;
        // The bytes carry no promise of float alignment, so they are copied out instead of being
        // read through a cast pointer.
        std::memcpy(&v, print.data.data() + 4 * i, 4);  // little-endian on this machine
        ASSERT_TRUE(std::isfinite(v));
        sum += static_cast<double>(v) * v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST_F(VisionModels, LargerImagesGiveTheSameAnswers) {
    const cv::Mat small = photo(kPhotos / "dog.jpg");
    cv::Mat large;
    // With an empty size, resize derives the target from the two factors: four times the width and
    // the height.
    cv::resize(small, large, cv::Size(), 4, 4, cv::INTER_CUBIC);
    const auto a = run(small);
    const auto b = run(large);
    EXPECT_NEAR(confidenceOf(a, "dog"), confidenceOf(b, "dog"), 0.05f);
    EXPECT_EQ(a.faces.size(), b.faces.size());
}

TEST_F(VisionModels, SaliencyFindsTheSubjectWhenTheDetectorsDoNot) {
    // A plain wall with one bright disc: nothing for the detectors, one blob for saliency.
    cv::Mat wall(480, 640, CV_8UC3, cv::Scalar(110, 120, 130));
    cv::circle(wall, {470, 150}, 40, cv::Scalar(250, 250, 250), cv::FILLED);
    const auto o = run(wall);
    EXPECT_TRUE(o.faces.empty());
    ASSERT_EQ(o.saliency.size(), 1u);
    ASSERT_EQ(o.saliency[0].salientObjects.size(), 1u);
    const auto& s = o.saliency[0].salientObjects[0];
    // About 0.734 from the left and 0.6875 from the bottom. The box only has to contain this
    // centre, since the blob's exact edges depend on the saliency map.
    const double discX = 470.0 / 640, discYFromBottom = 1.0 - 150.0 / 480;
    EXPECT_LE(s.minX, discX);
    EXPECT_GE(s.minX + s.width, discX);
    EXPECT_LE(s.minY, discYFromBottom);
    EXPECT_GE(s.maxY(), discYFromBottom);
    // The disc is 80 of 640 pixels wide, 0.125 of the image, so the bound leaves ample room for a
    // blurred blob.
    EXPECT_LT(s.width, 0.5);  // the disc's region, not the whole wall
}

// The photos where the face network alone found a face on an animal or an object.
TEST_F(VisionModels, NoFaceOnAnimalsAndObjects) {
    for (const fs::path& path : {kPhotos / "dog.jpg", kSkimagePhotos / "chelsea.png", kSkimagePhotos / "coffee.png",
                                 kMorePhotos / "chicky_512.png"}) {
        SCOPED_TRACE(path.string());
        const auto o = run(photo(path));
        EXPECT_TRUE(o.faces.empty()) << o.faces.size() << " faces";
    }
}

// Faces cropped so close that the person detector sees nobody are still found, by the cascades
// (18 of the 24 in the grid; the person check alone keeps none of them).
TEST_F(VisionModels, FacesWithoutAPersonAroundThemAreStillFound) {
    struct Case {
        fs::path path;
        std::size_t atLeast;
    };
    // The counts are minimums: finding more faces still passes.
    const Case cases[] = {{kDocPhotos / "2.jpg", 15}, {kDocPhotos / "example.jpg", 3}, {kPortrait, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto o = run(photo(c.path));
        EXPECT_GE(o.faces.size(), c.atLeast);
    }
}

TEST_F(VisionModels, NothingStandsOutGivesNoSubject) {
    cv::Mat noise(480, 640, CV_8UC3);
    // The upper bound is exclusive, so the values are 0 to 255. They come from OpenCV's default
    // generator, so the pattern depends on what drew from it earlier in the same thread.
    cv::randu(noise, 0, 256);
    const std::pair<const char*, cv::Mat> cases[] = {
        {"black", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0))},
        {"white", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255))},
        {"noise", noise},
        {"brick wall", photo(kSkimagePhotos / "brick.png")},
        {"grass", photo(kSkimagePhotos / "grass.png")},
    };
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        const auto o = run(image);
        ASSERT_EQ(o.saliency.size(), 1u);
        // The message is evaluated only when the check fails, that is when the list has an
        // element, so indexing 0 is valid there.
        EXPECT_TRUE(o.saliency[0].salientObjects.empty()) << "a subject at " << o.saliency[0].salientObjects[0].minX;
    }
}

TEST_F(VisionModels, BroaderLabelsGatherTheClasses) {
    struct Case {
        fs::path path;
        const char* label;
        bool first;  // surer than any class: the cat is taken for a dog, the apple for an orange
    };
    const Case cases[] = {{kSkimagePhotos / "chelsea.png", "animal", true},
                          {kMorePhotos / "apple.jpg", "food", true},
                          {kSkimagePhotos / "motorcycle_left.png", "vehicle", false},
                          {kPortrait, "people", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto o = run(photo(c.path));
        ASSERT_FALSE(o.classifications.empty());
        // Required in all four cases; only those flagged `first` must also lead the list.
        EXPECT_GT(confidenceOf(o, c.label), 0.5f);
        if (c.first) {
            EXPECT_EQ(o.classifications.front().identifier, c.label);
        }
    }
}

TEST_F(VisionModels, ExtremeShapesStillGiveEveryAnalysis) {
    struct Case {
        int width, height;
    };
    // From a single pixel to strips 3000 long and 4 wide, where shrinking by the long side leaves
    // the short one less than a pixel.
    const Case cases[] = {{1, 1}, {5, 3}, {3000, 4}, {4, 3000}, {641, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // cv::Mat takes rows before columns, hence the height first.
        cv::Mat image(c.height, c.width, CV_8UC3);
        cv::randu(image, 0, 256);
        const auto o = run(image);
        EXPECT_EQ(o.classifications.size(), labels::kLabelCount);
        ASSERT_EQ(o.featurePrints.size(), 1u);
        EXPECT_EQ(o.featurePrints[0].elementCount, 480u);
        ASSERT_EQ(o.saliency.size(), 1u);
        // Random pixels may or may not give a subject, so an empty list passes. The small
        // tolerance absorbs rounding when an edge is added up from origin and size.
        for (const auto& s : o.saliency[0].salientObjects) {
            EXPECT_GE(s.minX, 0.0);
            EXPECT_GE(s.minY, 0.0);
            EXPECT_LE(s.minX + s.width, 1.0 + 1e-6);
            EXPECT_LE(s.maxY(), 1.0 + 1e-6);
        }
    }
}

TEST_F(VisionModels, AnImageInsideALargerOneIsReadInPlace) {
    // A region of interest has rows that are not contiguous in memory.
    const cv::Mat whole = photo(kPhotos / "eagle.jpg");
    cv::Mat canvas(whole.rows + 20, whole.cols + 40, CV_8UC3, cv::Scalar::all(0));
    // The target region already has the photo's size and type, so copyTo writes into the canvas
    // instead of allocating. That leaves a black margin of 20 pixels left and right and 10 above
    // and below.
    whole.copyTo(canvas(cv::Rect(20, 10, whole.cols, whole.rows)));
    const cv::Mat view = canvas(cv::Rect(20, 10, whole.cols, whole.rows));
    // The test means nothing on a contiguous view. Here a row holds cols × 3 bytes, but the next
    // one starts (cols + 40) × 3 bytes later.
    ASSERT_FALSE(view.isContinuous());
    const auto a = run(whole);
    const auto b = run(view);
    ASSERT_EQ(a.featurePrints.size(), 1u);
    // Compared byte for byte: the pixels are the same, so the network input must be too. Code that
    // ignored the row step would read the black margin and change the print.
    EXPECT_EQ(a.featurePrints[0].data, b.featurePrints[0].data);
    EXPECT_EQ(a.classifications.front().identifier, b.classifications.front().identifier);
}

TEST_F(VisionModels, RejectsImagesThatAreNotColour) {
    // A single channel and an empty image are both refused by exception, before any result is
    // given.
    EXPECT_THROW(run(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
    EXPECT_THROW(run(cv::Mat()), std::invalid_argument);
}

}  // namespace
}  // namespace vudazuva::vision
