/*
 * Tests how a window frame is turned into text, fitted to the monitors and kept in a settings file
 * between runs. The first two tests work from tables; the others share a fixture that names a file
 * in a fresh folder. They open several stores on that one path, in turn or in separate processes,
 * because a second store can only show what the first has really written.
 */
#include "doubles/temp_folder.hpp"
#include "platform/frame.hpp"
#include "platform/gtk/key_file_defaults.hpp"

#include <fstream>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sstream>

namespace vellumo::platform {
namespace {

TEST(FrameTextTest, ReadsBackOnlyWellFormedFrames) {
    // Four whole numbers with single spaces between them are accepted, and nothing more. The
    // position may be negative, for a monitor left of or above the first, but width and height
    // must be above zero, and a number too large to hold makes the whole text invalid.
    const struct {
        std::string_view text;
        std::optional<Rect> expected;
    } cases[] = {
        {"240 90 1440 900", Rect{240, 90, 1440, 900}},
        {"-1920 -5 1100 700", Rect{-1920, -5, 1100, 700}},
        {"", std::nullopt},
        {"240 90 1440", std::nullopt},
        {"240 90 1440 900 7", std::nullopt},
        {"240  90 1440 900", std::nullopt},
        {"240 90 0 900", std::nullopt},
        {"240 90 1440 -900", std::nullopt},
        {"a b c d", std::nullopt},
        {"240 90 1440 99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFrame(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(decodeFrame(encodeFrame({-3, 7, 1234, 777})), (Rect{-3, 7, 1234, 777}));
}

TEST(FrameClampTest, KeepsTheWindowOnAVisibleMonitor) {
    const std::vector<Rect> oneScreen{{0, 0, 1920, 1080}};
    const std::vector<Rect> twoScreens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const Size minimum{1100, 700};
    // A frame that would fit is moved, not shrunk: at x 800 a width of 1440 ends at 2240, past
    // 1920, so x becomes 1920 - 1440 = 480. From 1800 to 3000 a frame covers 120 of the first
    // monitor and 1080 of the second, so it goes to the second, at 1920. The minimum size wins
    // over a smaller monitor: 1000 by 600 still gives 1100 by 700.
    const struct {
        const char* what;
        Rect saved;
        std::vector<Rect> areas;
        Rect expected;
    } cases[] = {
        {"inside stays put", {100, 50, 1440, 900}, oneScreen, {100, 50, 1440, 900}},
        {"hanging off the right edge moves in", {800, 50, 1440, 900}, oneScreen, {480, 50, 1440, 900}},
        {"above the top moves down", {100, -300, 1440, 900}, oneScreen, {100, 0, 1440, 900}},
        {"on a monitor that is gone comes to the first", {2500, 100, 1440, 900}, oneScreen, {480, 100, 1440, 900}},
        {"far away comes back", {-9000, -9000, 1440, 900}, oneScreen, {0, 0, 1440, 900}},
        {"on the second monitor stays there", {2000, 100, 1100, 800}, twoScreens, {2000, 100, 1100, 800}},
        {"mostly on the second is placed on it", {1800, 100, 1200, 800}, twoScreens, {1920, 100, 1200, 800}},
        {"larger than the monitor shrinks to it", {0, 0, 2500, 1400}, oneScreen, {0, 0, 1920, 1080}},
        {"never below the minimum size", {0, 0, 1440, 900}, {{0, 0, 1000, 600}}, {0, 0, 1100, 700}},
        {"no monitor known: as saved", {5000, 5000, 1440, 900}, {}, {5000, 5000, 1440, 900}},
        {"at the far end of the coordinates comes back", {2147483000, 0, 1200, 800}, oneScreen, {720, 0, 1200, 800}},
        {"at the near end of the coordinates comes back", {-2147483000, -2147483000, 1200, 800}, oneScreen,
         {0, 0, 1200, 800}},
        {"largest size shrinks to the monitor", {0, 0, 2147483647, 2147483647}, oneScreen, {0, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        // 2147483000 + 1200 is beyond the 32-bit limit of 2147483647, so the extreme rows fail if
        // the edges are added up in 32 bits.
        EXPECT_EQ(clampFrameToWorkAreas(c.saved, c.areas, minimum), c.expected) << c.what;
    }
}

class KeyFileDefaultsTest : public ::testing::Test {
protected:
    // The Vellumo folder is not created here, so a first save has to create it; tests that write
    // the file by hand create it themselves.
    void SetUp() override { file_ = folder_.path / "Vellumo" / "defaults.ini"; }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::TempFolder folder_;
    std::filesystem::path file_;
};

TEST_F(KeyFileDefaultsTest, FrameAndTextsComeBackInTheNextRun) {
    {
        // The store has its own block so that it is destroyed before the next one opens the file,
        // as between two runs.
        gtk::KeyFileDefaults defaults(file_);
        EXPECT_EQ(defaults.frame("main"), std::nullopt);
        defaults.setString("notifiedVersion", "2.0");
        defaults.setFrame("main", {10, 20, 1500, 950});
        defaults.setFrame("main", {30, 40, 1600, 1000});
    }
    gtk::KeyFileDefaults again(file_);
    EXPECT_EQ(again.frame("main"), (Rect{30, 40, 1600, 1000}));
    EXPECT_EQ(again.frame("other"), std::nullopt);
    EXPECT_EQ(again.string("notifiedVersion"), "2.0");
    // Masking with others_read must leave nothing: other users may not read the file.
    EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

TEST_F(KeyFileDefaultsTest, MissingFileMeansNothingSavedAndIsNotCreatedByReading) {
    gtk::KeyFileDefaults defaults(file_);
    EXPECT_EQ(defaults.frame("main"), std::nullopt);
    EXPECT_EQ(defaults.string("notifiedVersion"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(KeyFileDefaultsTest, GarbledFrameCountsAsNoneAndIsReplacedOnSave) {
    std::filesystem::create_directories(file_.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the store is built.
    std::ofstream(file_) << "[Window Frames]\nmain=wide and tall\n[Defaults]\nnotifiedVersion=1.9\n";
    gtk::KeyFileDefaults defaults(file_);
    EXPECT_EQ(defaults.frame("main"), std::nullopt);
    defaults.setFrame("main", {1, 2, 1100, 700});
    gtk::KeyFileDefaults again(file_);
    EXPECT_EQ(again.frame("main"), (Rect{1, 2, 1100, 700}));
    EXPECT_EQ(again.string("notifiedVersion"), "1.9");
}

TEST_F(KeyFileDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten) {
    std::filesystem::create_directories(file_.parent_path());
    const std::string corrupt = "this is [not a key file\n\x01\x02 notifiedVersion=3.1\n";
    std::ofstream(file_) << corrupt;

    gtk::KeyFileDefaults defaults(file_);
    EXPECT_EQ(defaults.frame("main"), std::nullopt);
    EXPECT_EQ(read(file_), corrupt) << "reading must not touch the file";

    // Only the first save moves the damaged file away. After it the old bytes are found under the
    // .unreadable name and the new frame under the usual one.
    defaults.setFrame("main", {5, 6, 1200, 800});
    auto aside = file_;
    // += extends the file name itself, where /= would name a child of it.
    aside += ".unreadable";
    EXPECT_EQ(read(aside), corrupt);
    EXPECT_EQ(gtk::KeyFileDefaults(file_).frame("main"), (Rect{5, 6, 1200, 800}));
}

TEST_F(KeyFileDefaultsTest, WritesAreAtomicNoTemporaryFilesLeft) {
    gtk::KeyFileDefaults defaults(file_);
    for (int i = 0; i < 20; ++i) defaults.setFrame("main", {i, i, 1100 + i, 700});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.ini", "defaults.ini.lock"})) << "only the file and its lock";
}

TEST_F(KeyFileDefaultsTest, ValueWrittenByAnotherProcessSurvivesOurNextSave) {
    gtk::KeyFileDefaults window(file_);
    window.setFrame("main", {1, 2, 1200, 800});
    gtk::KeyFileDefaults(file_).setString("notifiedVersion", "2.1");  // the background check
    // `window` was opened before the other store wrote 2.1. This save has to merge with what the
    // file holds now, or that value would be lost.
    window.setFrame("main", {3, 4, 1200, 800});
    EXPECT_EQ(window.string("notifiedVersion"), "2.1");
    EXPECT_EQ(gtk::KeyFileDefaults(file_).frame("main"), (Rect{3, 4, 1200, 800}));
}

TEST_F(KeyFileDefaultsTest, TwoProcessesWritingDifferentKeysAtOnceLoseNothing) {
    constexpr int kWrites = 150;
    std::vector<pid_t> writers;
    for (const char* prefix : {"a", "b"}) {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so neither the remaining tests nor the fixture's
        // destructor run in it; the destructor would delete the folder while the other writer
        // still uses it.
        if (pid == 0) {
            gtk::KeyFileDefaults defaults(file_);
            // Each process writes 150 keys of its own, a0 to a149 or b0 to b149, and keeps
            // rewriting one frame, so 300 texts and the two last frames must be there at the end.
            for (int i = 0; i < kWrites; ++i) {
                defaults.setString(std::string(prefix) + std::to_string(i), std::to_string(i));
                defaults.setFrame(prefix, {i, i, 1100, 700});
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const gtk::KeyFileDefaults defaults(file_);
    std::vector<std::string> lost;
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string key = std::string(prefix) + std::to_string(i);
            if (defaults.string(key) != std::to_string(i)) lost.push_back(key);
        }
        EXPECT_EQ(defaults.frame(prefix), (Rect{kWrites - 1, kWrites - 1, 1100, 700})) << prefix;
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(lost.empty()) << lost.size() << " values lost, the first " << lost.front();
}

}  // namespace
}  // namespace vellumo::platform
