#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"
#include "doubles/loopback.hpp"
#include "platform/gtk/posix_processes.hpp"
#include "server/stale_server.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <atomic>
#include <thread>
#include <memory>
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
        for (auto& child : children_) {
            if (!child->ended) ::kill(child->pid, SIGKILL);
            child->reaper.join();
        }
    }

    // A child that listens on a fresh port; with `ignoreTerm` it survives SIGTERM. It is reaped
    // the moment it ends, as init reaps a server left by an earlier run: a zombie would still
    // pass the existence test.
    pid_t startListener(bool ignoreTerm) {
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
        auto child = std::make_unique<Child>();
        child->pid = pid;
        child->reaper = std::thread([state = child.get()] {
            ::waitpid(state->pid, nullptr, 0);
            state->ended = true;
        });
        children_.push_back(std::move(child));
        return pid;
    }

    // The existence test the eviction itself makes: once the reaper has taken a child, it fails.
    static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

    void evict() {
        values = makeProcessValues(port_, "h", "~/x");
        AppDelegate delegate({platform.application, platform.queue, platform.windowing, platform.defaults,
                              platform.bundle, platform.http, processes, system, platform.workspace, platform.files,
                              platform.locale},
                             values);
        delegate.stopStaleServer();
    }

    // The real system calls, with the pauses counted.
    class CountingSystem final : public platform::System {
    public:
        int processIdentifier() const override { return real.processIdentifier(); }
        std::vector<std::string> environment() const override { return real.environment(); }
        std::filesystem::path applicationSupportFolder() const override { return real.applicationSupportFolder(); }
        bool portHeldByAnotherUser(int port) const override { return real.portHeldByAnotherUser(port); }
        bool sendSignal(int pid, int signal) override { return real.sendSignal(pid, signal); }
        void sleepMicroseconds(unsigned microseconds) override {
            ++pauses;
            real.sleepMicroseconds(microseconds);
        }
        void log(const std::string& line) override { real.log(line); }

        platform::gtk::PosixSystem real;
        int pauses = 0;
    };

    struct Child {
        pid_t pid = 0;
        std::atomic<bool> ended = false;
        std::thread reaper;
    };

    int port_ = 0;
    std::vector<std::unique_ptr<Child>> children_;
    testing::FakePlatform platform;
    platform::gtk::SpawnedProcesses processes;
    CountingSystem system;
    ProcessValues values;
};

TEST_F(RealEvictionTest, ListenersThatHonourTheSignalAreGoneWhenItReturnsWithoutWaitingItsLimit) {
    const pid_t first = startListener(false);
    const pid_t second = startListener(false);  // a second listener on the same port
    evict();
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(alive(second));
    // A listener that ends at once costs at most the pause before the test that finds it gone.
    EXPECT_LE(system.pauses, 2) << "the wait did not return once the listeners had ended";
}

TEST_F(RealEvictionTest, ListenerThatIgnoresTheSignalKeepsRunningAfterTheWholeWait) {
    const pid_t stubborn = startListener(true);
    evict();
    EXPECT_TRUE(alive(stubborn)) << "there is no stronger signal";
    EXPECT_EQ(system.pauses, 20);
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
