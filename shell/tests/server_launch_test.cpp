#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"
#include "doubles/temp_folder.hpp"
#include "platform/gtk/posix_processes.hpp"

#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServerLaunchTest : public testing::DelegateTest {
protected:
    void SetUp() override { platform.system.supportFolder = temp.path / "data"; }

    testing::TempFolder temp;
};

TEST_F(ServerLaunchTest, StartsTheBundledRuntimeWithScriptAndPortAndItsDataFolder) {
    platform.system.env = {"PATH=/usr/bin", "VL_DATA=/somewhere/else", "LANG=it_IT.UTF-8", "VL_DATAX=keep"};
    delegate.startServer();

    const std::string support = (temp.path / "data" / "Vellumo").string();
    EXPECT_EQ(delegate.supportPath, support);
    EXPECT_TRUE(std::filesystem::is_directory(support)) << "created with every missing parent";
    ASSERT_EQ(platform.processes.launches.size(), 1u);
    const auto& child = platform.processes.launches[0];
    EXPECT_EQ(child.executable, "/opt/Vellumo/share/vellumo/node");
    EXPECT_THAT(child.arguments, ElementsAre("/opt/Vellumo/share/vellumo/app/server.mjs", "4860"));
    EXPECT_THAT(child.environment,
                ::testing::UnorderedElementsAre("PATH=/usr/bin", "LANG=it_IT.UTF-8", "VL_DATAX=keep", "VL_DATA=" + support));
    EXPECT_TRUE(child.endsWithParent);
    EXPECT_GE(child.outputFd, 0);
    EXPECT_NE(delegate.server, nullptr);
    EXPECT_TRUE(platform.system.logLines.empty());
}

TEST_F(ServerLaunchTest, EveryStartEmptiesTheLogAndARestartReplacesTheProcess) {
    const auto log = temp.path / "data" / "Vellumo" / "server.log";
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log) << "the previous run's output\n";

    delegate.startServer();
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    auto* first = delegate.server.get();

    std::ofstream(log, std::ios::app) << "written by the first server\n";
    delegate.startServer();
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_NE(delegate.server.get(), first);
    EXPECT_EQ(delegate.supportPath, (temp.path / "data" / "Vellumo").string());
}

TEST_F(ServerLaunchTest, WriterOfTheOldLogCannotReachTheNewOne) {
    const auto log = temp.path / "data" / "Vellumo" / "server.log";
    std::filesystem::create_directories(log.parent_path());
    // A server of an earlier run, still running, holds the log open far into it.
    const int stale = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(stale, 0);
    const std::string earlier(11000, 'o');
    ASSERT_EQ(::write(stale, earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));

    delegate.startServer();
    const int fresh = platform.processes.childOutput.back();
    ASSERT_EQ(::write(stale, "stale line\n", 11), 11);
    ASSERT_EQ(::write(fresh, "fresh line\n", 11), 11) << "the new server's output goes to the log";
    ::close(stale);

    EXPECT_EQ(readFile(log), "fresh line\n") << "no zeros, nothing of the old writer";
    EXPECT_EQ((std::filesystem::status(log).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(log.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("server.log")) << "no staging file left beside it";
}

TEST_F(ServerLaunchTest, ErrorPageNamesTheLogTheServerWrites) {
    const std::filesystem::path home = temp.path;
    const ProcessValues named =
        makeProcessValues(4860, "h", logPathForPage(platform.system.applicationSupportFolder(), home.string()));
    delegate.startServer();
    const std::string prefix = "allegando il file<br>~";
    const auto at = named.errorPage.find(prefix);
    ASSERT_NE(at, std::string::npos) << named.errorPage;
    const auto end = named.errorPage.find("</div>", at);
    const std::string shown = named.errorPage.substr(at + prefix.size(), end - at - prefix.size());
    const std::filesystem::path onDisk = home.string() + shown;
    EXPECT_TRUE(std::filesystem::exists(onDisk)) << onDisk;
    ASSERT_EQ(::write(platform.processes.childOutput.back(), "x\n", 2), 2);
    EXPECT_EQ(readFile(onDisk), "x\n") << "the page's file is the one the server writes to";
}

TEST_F(ServerLaunchTest, FailedLaunchLogsOneLineAndKeepsThePreviousServer) {
    delegate.startServer();
    auto* first = delegate.server.get();
    platform.processes.launchError = "Failed to execute child process \xE2\x80\x9Cnode\xE2\x80\x9D (No such file or directory)";
    delegate.startServer();
    EXPECT_EQ(delegate.server.get(), first);
    EXPECT_THAT(platform.system.logLines,
                ElementsAre("server: Failed to execute child process \xE2\x80\x9Cnode\xE2\x80\x9D (No such file or directory)"));
}

TEST_F(ServerLaunchTest, UncreatableSupportFolderStillStartsTheServerWithoutALog) {
    std::ofstream(temp.path / "data") << "a file where the folder should be";
    delegate.startServer();
    EXPECT_EQ(delegate.supportPath, (temp.path / "data" / "Vellumo").string());
    ASSERT_EQ(platform.processes.launches.size(), 1u);
    EXPECT_EQ(platform.processes.launches[0].outputFd, -1) << "output inherited";
    EXPECT_THAT(platform.processes.launches[0].environment, Contains("VL_DATA=" + delegate.supportPath));
}

// The real launcher with a stand-in runtime that records what it was given.
class RealServerLaunchTest : public ::testing::Test {
protected:
    // The process's own services, with the data folder and environment the test chooses.
    class TestSystem final : public platform::System {
    public:
        int processIdentifier() const override { return real.processIdentifier(); }
        std::vector<std::string> environment() const override { return env; }
        std::filesystem::path applicationSupportFolder() const override { return support; }
        bool portHeldByAnotherUser(int port) const override { return real.portHeldByAnotherUser(port); }
        bool sendSignal(int pid, int signal) override { return real.sendSignal(pid, signal); }
        void sleepMicroseconds(unsigned us) override { real.sleepMicroseconds(us); }
        void log(const std::string& line) override { lines.push_back(line); }

        platform::gtk::PosixSystem real;
        std::vector<std::string> env;
        std::filesystem::path support;
        std::vector<std::string> lines;
    };

    void SetUp() override {
        resources = temp.path / "bundle" / "share" / "vellumo";
        std::filesystem::create_directories(resources / "app");
        writeRuntime("#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VL_DATA/args\"\n"
                     "env > \"$VL_DATA/env\"\n"
                     "echo out-1; echo err-1 >&2; echo out-2; echo err-2 >&2\n");
        platform.bundle.resources = resources;
        system.support = temp.path / "home" / ".local" / "share";
        system.env = {"PATH=/usr/bin:/bin", "VL_DATA=/inherited/elsewhere", "VELLUMO_TEST_MARK=kept as is"};
    }

    void writeRuntime(const std::string& script) {
        std::ofstream(resources / "node") << script;
        std::filesystem::permissions(resources / "node", std::filesystem::perms::owner_all);
    }

    platform::Services services() {
        platform::Services fake = platform.services();
        return {fake.application, fake.mainQueue, fake.windowing, fake.defaults, fake.bundle, fake.http, processes, system,
                fake.workspace, fake.files, fake.locale};
    }

    // Runs the main loop until the server has been reaped.
    bool waitForServerEnd(AppDelegate& app) {
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (app.server && app.server->isRunning() && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        return app.server && !app.server->isRunning();
    }

    testing::TempFolder temp;
    std::filesystem::path resources;
    testing::FakePlatform platform;
    TestSystem system;
    platform::gtk::SpawnedProcesses processes;
    ProcessValues values = makeProcessValues(4860, "h", "~/x");
};

TEST_F(RealServerLaunchTest, ChildGetsExactlyItsArgumentsEnvironmentAndOneLogForBothStreams) {
    AppDelegate app(services(), values);
    app.startServer();
    ASSERT_NE(app.server, nullptr) << (system.lines.empty() ? "" : system.lines[0]);
    ASSERT_TRUE(waitForServerEnd(app)) << "isRunning must turn false once the child is reaped";

    const auto support = system.support / "Vellumo";
    EXPECT_EQ(readFile(support / "args"), (resources / "app" / "server.mjs").string() + "\n4860\n");
    const std::string env = readFile(support / "env");
    EXPECT_THAT(env, ::testing::HasSubstr("VL_DATA=" + support.string() + "\n"));
    EXPECT_THAT(env, Not(::testing::HasSubstr("/inherited/elsewhere")));
    EXPECT_THAT(env, ::testing::HasSubstr("VELLUMO_TEST_MARK=kept as is\n"));
    EXPECT_EQ(readFile(support / "server.log"), "out-1\nerr-1\nout-2\nerr-2\n");
    EXPECT_TRUE(system.lines.empty());
}

TEST_F(RealServerLaunchTest, MissingRuntimeGivesOneLogLineAndNoServer) {
    std::filesystem::remove(resources / "node");
    AppDelegate app(services(), values);
    app.startServer();
    EXPECT_EQ(app.server, nullptr);
    ASSERT_EQ(system.lines.size(), 1u);
    EXPECT_THAT(system.lines[0], ::testing::StartsWith("server: "));
    EXPECT_THAT(system.lines[0], ::testing::HasSubstr("node"));
    EXPECT_TRUE(std::filesystem::exists(system.support / "Vellumo" / "server.log"));
}

TEST_F(RealServerLaunchTest, TerminateAsksTheRunningServerToEnd) {
    writeRuntime("#!/bin/sh\ntrap 'echo got-term; exit 0' TERM\ntouch \"$VL_DATA/trapped\"\n"
                 "while :; do sleep 0.05; done\n");
    AppDelegate app(services(), values);
    app.startServer();
    ASSERT_NE(app.server, nullptr);
    const auto trapped = system.support / "Vellumo" / "trapped";
    for (int i = 0; i < 1000 && !std::filesystem::exists(trapped); ++i) g_usleep(10000);
    EXPECT_TRUE(app.server->isRunning());
    app.applicationWillTerminate();
    ASSERT_TRUE(waitForServerEnd(app));
    EXPECT_EQ(readFile(system.support / "Vellumo" / "server.log"), "got-term\n");
}

}  // namespace
}  // namespace vellumo
