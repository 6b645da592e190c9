#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"
#include "doubles/loopback.hpp"
#include "platform/gtk/posix_processes.hpp"
#include "server/stale_server.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumo {
namespace {

using ::testing::ElementsAre;
using SentSignals = std::vector<std::pair<int, int>>;

TEST(ListenerIdsTest, ReadsOneIdALineAndSkipsEverythingElse) {
    const struct {
        std::string_view output;
        std::vector<int> expected;
    } cases[] = {
        {"", {}},
        {"4711\n", {4711}},
        {"4711\n815\n", {4711, 815}},
        {"4711", {4711}},
        {"  4711\t\n\t815  \n", {4711, 815}},
        {"\n\n4711\n\n", {4711}},
        {"PID\n4711\n", {4711}},
        {"47 11\n4711x\n-4711\n+4711\n", {}},
        {"2147483647\n2147483648\n99999999999999999999\n", {2147483647}},
        {"0\n00\n", {}},  // 0 would signal our own process group
        {"4711\r\n815\n", {815}},  // a carriage return is no blank
        {"4711\n\xFF\xFE\n", {}},  // not UTF-8: nothing at all
    };
    for (const auto& c : cases) EXPECT_EQ(parseListenerIds(c.output), c.expected) << '"' << c.output << '"';
}

using StaleServerTest = testing::DelegateTest;

TEST_F(StaleServerTest, RunsTheListerByItsAbsolutePathWithItsThreeArguments) {
    delegate.stopStaleServer();
    ASSERT_EQ(platform.processes.runs.size(), 1u);
    EXPECT_EQ(platform.processes.runs[0].first, "/usr/bin/lsof");
    EXPECT_THAT(platform.processes.runs[0].second, ElementsAre("-ti", "tcp:4860", "-sTCP:LISTEN"));
}

struct EvictionCase {
    const char* name;
    std::string listerOutput;
    std::map<int, int> livesFor;  // existence tests each pid survives after SIGTERM
    std::set<int> foreignUser;
    SentSignals terms;
    std::size_t pauses;
};

class EvictionTest : public StaleServerTest, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(EvictionTest, SignalsEachListenerOnceAndPausesOnlyWhileOneIsLeft) {
    const EvictionCase& c = GetParam();
    platform.processes.listerOutput = c.listerOutput;
    platform.system.livesFor = c.livesFor;
    platform.system.foreignUser = c.foreignUser;
    delegate.stopStaleServer();
    EXPECT_EQ(platform.system.sentSignals(SIGTERM), c.terms);
    EXPECT_EQ(platform.system.sleeps, std::vector<unsigned>(c.pauses, 150000));
    EXPECT_TRUE(platform.system.sentSignals(SIGKILL).empty()) << "no escalation";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvictionTest,
    ::testing::Values(
        EvictionCase{"NothingListens", "", {}, {}, {}, 0},
        EvictionCase{"GoneAtTheFirstTest", "100\n", {{100, 0}}, {}, {{100, SIGTERM}}, 0},
        EvictionCase{"GoneAtTheSecondTest", "100\n", {{100, 1}}, {}, {{100, SIGTERM}}, 1},
        EvictionCase{"IgnoresTheSignal", "100\n", {{100, 1000}}, {}, {{100, SIGTERM}}, 20},
        EvictionCase{"AnotherUsersProcess", "100\n", {{100, 1000}}, {100}, {{100, SIGTERM}}, 0},
        EvictionCase{"WaitsForTheSlowestOfTwo", "100\n200\n", {{100, 2}, {200, 5}}, {},
                     {{100, SIGTERM}, {200, SIGTERM}}, 5},
        EvictionCase{"OwnProcessIsNotSignalled", "4242\n", {{4242, 0}}, {}, {}, 0},
        EvictionCase{"BlanksAndJunkLines", " 100\t\nCOMMAND\n\n", {{100, 0}}, {}, {{100, SIGTERM}}, 0}),
    [](const ::testing::TestParamInfo<EvictionCase>& param) { return std::string(param.param.name); });

TEST_F(StaleServerTest, ListerThatCannotStartSignalsNothing) {
    platform.processes.listerOutput = std::nullopt;
    delegate.stopStaleServer();
    EXPECT_TRUE(platform.system.signals.empty());
    EXPECT_TRUE(platform.system.sleeps.empty());
}

// Real listeners on a free port, found by the real lsof.
class RealEvictionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/lsof")) GTEST_SKIP() << "/usr/bin/lsof is not installed";
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A child that listens on a fresh port; with `ignoreTerm` it survives SIGTERM.
    int startListener(bool ignoreTerm) {
        const testing::LoopbackSocket listener = testing::bindLoopback(port_, /*sharePort=*/true);
        EXPECT_GE(listener.fd, 0);
        port_ = listener.port;
        const int fd = listener.fd;
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
            for (;;) ::pause();
        }
        ::close(fd);
        children_.push_back(pid);
        return pid;
    }

    // Whether the child still runs, reaping it if it has ended.
    static bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    void evict() {
        values = makeProcessValues(port_, "h", "~/x");
        AppDelegate delegate({platform.application, platform.queue, platform.windowing, platform.defaults,
                              platform.bundle, platform.http, processes, system},
                             values);
        delegate.stopStaleServer();
    }

    int port_ = 0;
    std::vector<pid_t> children_;
    testing::FakePlatform platform;
    platform::gtk::SpawnedProcesses processes;
    platform::gtk::PosixSystem system;
    ProcessValues values;
};

TEST_F(RealEvictionTest, ListenersThatHonourTheSignalAreGoneWhenItReturns) {
    const pid_t first = startListener(false);
    const pid_t second = startListener(false);  // a second listener on the same port
    evict();
    // Zombies until reaped, which the existence test still counts; reaping here confirms the end.
    for (int i = 0; i < 100 && (alive(first) || alive(second)); ++i) ::usleep(10000);
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(alive(second));
}

TEST_F(RealEvictionTest, ListenerThatIgnoresTheSignalKeepsRunning) {
    const pid_t stubborn = startListener(true);
    evict();
    EXPECT_TRUE(alive(stubborn)) << "there is no stronger signal";
}

TEST_F(RealEvictionTest, FreePortSignalsNobody) {
    const pid_t bystander = startListener(false);
    const int taken = port_;
    port_ = testing::unusedLoopbackPort();
    ASSERT_NE(port_, taken);
    evict();
    EXPECT_TRUE(alive(bystander));
}

}  // namespace
}  // namespace vellumo
