// The real GtkApplication layer on the test session's D-Bus: each launch's documents and links
// reach the primary instance's delegate, the first launch's before the launch sequence, and a
// later launch hands its command line over and exits.

#include <chrono>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef JOURNAL_PROGRAM
#error "JOURNAL_PROGRAM names the journaling application"
#endif

namespace {

using ::testing::ElementsAre;

// Each test gets its own folder, journal and application id. started_ holds the children not yet
// reaped: launch adds them, waitForExit removes those that ended, and TearDown kills the rest.
class ApplicationRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs an X display and a session bus (scripts/run-tests provides both)";
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vellumo-routing-XXXXXX";
        folder_ = mkdtemp(pattern);
        journal_ = folder_ + "/journal";
        // The process id keeps two test runs on one session bus from finding each other's primary
        // instance.
        appId_ = "org.vellumo.RoutingTest.p" + std::to_string(::getpid());
    }
    void TearDown() override {
        // Only unreaped children may be in this list: the id of a reaped one could already belong
        // to another process.
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(folder_);
    }

    // The arguments are taken by value because execv wants pointers to writable characters, which
    // a.data() gives for the copies.
    pid_t launch(std::vector<std::string> arguments) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("VELLUMO_JOURNAL", journal_.c_str(), 1);
            ::setenv("VELLUMO_APP_ID", appId_.c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            // The relative argument mare.jpg is resolved against this folder. A failure leaves by
            // _exit, so the child doesn't run the exit handlers it inherited from the test
            // program.
            if (::chdir(folder_.c_str()) != 0) ::_exit(3);
            std::vector<char*> argv{const_cast<char*>(JOURNAL_PROGRAM)};
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(JOURNAL_PROGRAM, argv.data());
            ::_exit(4);
        }
        started_.push_back(pid);
        return pid;
    }

    // The exit status, or -1 if the process is still running after `seconds`.
    int waitForExit(pid_t pid, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call gives 0 while the child runs, and the child's id once it has
            // ended and been reaped.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(started_, pid);
                // A child ended by a signal gives 128 plus its number, so SIGTERM shows as 143 and
                // can't pass for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::vector<std::string> lines() const {
        // A journal that doesn't exist yet reads as no lines, which lets waitForLine start before
        // the child has written anything.
        std::ifstream in(journal_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    bool waitForLine(const std::string& wanted, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : lines()) if (line == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string folder_;
    std::string journal_;
    std::string appId_;
    std::vector<pid_t> started_;
};

TEST_F(ApplicationRoutingTest, LaunchRequestsArriveBeforeTheLaunchSequenceAndLaterLaunchesAreForwarded) {
    const pid_t primary = launch({"--ask", "mare.jpg", "vellumo://album/xq81", "/tmp/b.vlseq", "--unknown"});
    ASSERT_TRUE(waitForLine("didFinishLaunching", 20)) << "the primary never finished launching";
    // The child's working directory is reported with symbolic links resolved, so the expected path
    // must be resolved too.
    const std::string here = std::filesystem::canonical(folder_).string();
    // The link comes before the files although mare.jpg stood first on the command line, both
    // files share one call, and the two options leave no line.
    EXPECT_THAT(lines(), ElementsAre("willFinishLaunching", "openURL vellumo://album/xq81",
                                     "openFiles " + here + "/mare.jpg /tmp/b.vlseq", "didFinishLaunching"));

    // The file link must arrive as a plain path with %20 decoded to a blank. The second process
    // adds no launch lines of its own to the shared journal.
    const pid_t second = launch({"vellumo://import?id=4f2a-77", "file:///tmp/c%20d.jpg"});
    EXPECT_EQ(waitForExit(second, 20), 0) << "a later launch hands over and exits at once";
    EXPECT_THAT(lines(), ElementsAre("willFinishLaunching", "openURL vellumo://album/xq81",
                                     "openFiles " + here + "/mare.jpg /tmp/b.vlseq", "didFinishLaunching",
                                     "openURL vellumo://import?id=4f2a-77", "openFiles /tmp/c d.jpg"));

    ::kill(primary, SIGTERM);
    // A status of 0 instead of 143 shows that the signal led to an orderly end and didn't kill the
    // process.
    EXPECT_EQ(waitForExit(primary, 20), 0);
    EXPECT_EQ(lines().back(), "willTerminate");
}

TEST_F(ApplicationRoutingTest, QuitSignalsEndThroughTheTerminationPath) {
    for (int signal : {SIGINT, SIGHUP}) {
        // Without this, the second round would find the first round's didFinishLaunching at once
        // and send its signal before the new process is ready.
        std::filesystem::remove(journal_);
        const pid_t pid = launch({});
        ASSERT_TRUE(waitForLine("didFinishLaunching", 20));
        ::kill(pid, signal);
        EXPECT_EQ(waitForExit(pid, 20), 0) << "signal " << signal;
        EXPECT_EQ(lines().back(), "willTerminate") << "signal " << signal;
    }
}

}  // namespace
