/*
 * Runs the application delegate against a fake platform with scripted HTTP replies and a simulated
 * clock, then checks which page ends up shown, when the probes went out and whether a stale server
 * was evicted. A test scripts the replies, calls launch(), sets the flags of the server process it
 * needs, and then moves the platform's queue forward. The scripted replies choose by an index that
 * keeps counting across a restart, while the try budget starts again with the new series. The last
 * test skips the delegate and calls decideProbe directly, to pin the exact try at which each
 * budget ends.
 */
#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"
#include "doubles/temp_folder.hpp"
#include "server/readiness_probe.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

using platform::HTTPResponse;
using Reply = std::optional<HTTPResponse>;

constexpr const char* kVersion = "1.4.0";

// Builds the whoami reply. Leaving out the second argument names kVersion, while passing
// std::nullopt drops the "version" key altogether, so a test can tell an absent version from a
// matching one.
std::string identity(const std::string& data, const std::optional<std::string>& version = kVersion) {
    nlohmann::json body = {{"data", data}};
    if (version) body["version"] = *version;
    return body.dump();
}

// The page a test finds on screen, worked out by ProbeTest::shown() from the last load of the web
// view.
enum class Shown { waiting, home, busy, error };

class ProbeTest : public testing::DelegateTest {
protected:
    // own is the data path a reply must name to count as ours. It has to follow from the support
    // folder given to the platform, because the delegate builds its own supportPath from that
    // folder.
    void SetUp() override {
        platform.system.supportFolder = home_;
        own = (home_ / "Vellumo").string();
    }

    // web stays null until this has run, so shown() and direct reads of web->loads are valid only
    // afterwards. Replies are scripted before the call; process flags can be set only after it,
    // once the first server has an entry.
    void launch() {
        delegate.applicationDidFinishLaunching();
        web = platform.windowing.lastWebView;
    }

    // Judges the newest load. An address counts as home by prefix, so a query such as ?p=xq81
    // after HOME_URL still matches; anything that is neither home, busy nor error falls through to
    // waiting.
    Shown shown() const {
        const auto& last = web->loads.back();
        if (!last.html) return last.content.starts_with(values.HOME_URL) ? Shown::home : Shown::waiting;
        if (last.content == values.busyPage) return Shown::busy;
        if (last.content == values.errorPage) return Shown::error;
        return Shown::waiting;
    }

    // Probe times: when each request went out.
    std::vector<double> probeTimes() const {
        std::vector<double> times;
        for (const auto& sent : platform.http.sent) times.push_back(sent.at);
        return times;
    }

    // temp_ must stay declared before home_: members are initialised in declaration order, and
    // home_ copies its path from temp_.
    testing::TempFolder temp_;
    const std::filesystem::path home_ = temp_.path;
    std::string own;
    testing::FakeWebView* web = nullptr;
};

// One scripted run and the end expected of it. The function gets own as an argument because the
// temporary folder is not yet known when the table of scenarios is built.
struct Scenario {
    const char* name;
    // The reply to probe number `index` counted over the whole run (restarts included).
    std::function<Reply(int index, const std::string& own)> reply;
    // Seconds between a request and its reply on the simulated clock. It stretches the spacing of
    // the probes as well, since a retry is counted from the reply.
    double latency;
    Shown final;
    int probes;
    // Simulated time at which the final page is loaded, that is, when the deciding reply arrives
    // rather than when its probe went out.
    double finalAt;
};

HTTPResponse ok(std::string body) { return {200, std::move(body)}; }

class ProbeTransitionTest : public ProbeTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ProbeTransitionTest, EndsOnItsPageAfterItsProbesAndLeavesNothingScheduled) {
    const Scenario& scenario = GetParam();
    platform.http.latency = scenario.latency;
    // The lambda holds scenario and own by reference. Both outlive the run, as the queue is
    // emptied before the test body ends.
    platform.http.respond = [&](int index, const platform::HTTPRequest&) { return scenario.reply(index, own); };
    launch();
    platform.queue.runUntilIdle();

    EXPECT_EQ(shown(), scenario.final);
    EXPECT_EQ(static_cast<int>(platform.http.sent.size()), scenario.probes);
    EXPECT_NEAR(web->loads.back().at, scenario.finalAt, 1e-6);
    // An idle queue shows that no retry is left behind that could later replace the final page.
    EXPECT_TRUE(platform.queue.idle());
    EXPECT_EQ(web->loads.size(), 2u) << "the waiting page, then exactly one final page";

    // Retries are 0.25 s after each reply: probe k goes out at k × (latency + 0.25).
    const auto times = probeTimes();
    // With latency 1.0, probes 0, 1 and 2 go out at 0, 1.25 and 2.5 s. A retry timed from the
    // request instead of the reply would fail here.
    for (std::size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], static_cast<double>(k) * (scenario.latency + 0.25), 1e-6) << k;
    for (const auto& sent : platform.http.sent) {
        EXPECT_EQ(sent.request.url, "http://127.0.0.1:4860/api/whoami");
        EXPECT_EQ(sent.request.method, "GET");
        // The EveryProbeTimesOut scenario uses a latency of 1.0 to match this limit, so each of
        // its probes takes its full second.
        EXPECT_EQ(sent.request.timeoutSeconds, 1.0);
        EXPECT_FALSE(sent.request.body.has_value());
    }
    EXPECT_TRUE(platform.processes.runs.empty()) << "no eviction in these cases";
}

// Refusals and statuses 404 and 503 are retried up to try 60: 61 probes, the last at 60 × 0.25 =
// 15 s, or 60 × 1.25 + 1 = 76 s when each one times out. A 200 reply that does not name our folder
// gives up from try 12: 13 probes, ending at 3 s. Both kinds share one counter, so a foreign reply
// first seen at try 20 is already past 12 and shows busy at once, at 5 s. Our own reply still wins
// on try 12 or 60.
INSTANTIATE_TEST_SUITE_P(
    Transitions, ProbeTransitionTest,
    ::testing::Values(
        Scenario{"OwnServerAtOnce", [](int, const std::string& own) { return Reply(ok(identity(own))); }, 0,
                 Shown::home, 1, 0},
        Scenario{"NothingListening", [](int, const std::string&) { return Reply(); }, 0, Shown::error, 61, 15.0},
        Scenario{"EveryProbeTimesOut", [](int, const std::string&) { return Reply(); }, 1.0, Shown::error, 61,
                 60 * 1.25 + 1.0},
        Scenario{"Always404", [](int, const std::string& own) { return Reply(HTTPResponse{404, identity(own)}); }, 0,
                 Shown::error, 61, 15.0},
        Scenario{"Always503", [](int, const std::string&) { return Reply(HTTPResponse{503, ""}); }, 0, Shown::error,
                 61, 15.0},
        Scenario{"ForeignServer", [](int, const std::string&) { return Reply(ok(identity("/home/bob/Vellumo"))); }, 0,
                 Shown::busy, 13, 3.0},
        Scenario{"EmptyBody", [](int, const std::string&) { return Reply(ok("")); }, 0, Shown::busy, 13, 3.0},
        Scenario{"ArrayBody", [](int, const std::string& own) { return Reply(ok("[\"" + own + "\"]")); }, 0,
                 Shown::busy, 13, 3.0},
        Scenario{"DataIsANumber", [](int, const std::string&) { return Reply(ok(R"({"data":4860})")); }, 0,
                 Shown::busy, 13, 3.0},
        Scenario{"InvalidJSON", [](int, const std::string& own) { return Reply(ok("{\"data\":\"" + own)); }, 0,
                 Shown::busy, 13, 3.0},
        Scenario{"DataWithTrailingSolidusIsAnother", [](int, const std::string& own) { return Reply(ok(identity(own + "/"))); },
                 0, Shown::busy, 13, 3.0},
        Scenario{"SlowStartThenForeignIsBusyAtOnce",
                 [](int i, const std::string&) { return i < 20 ? Reply() : Reply(ok(identity("/elsewhere"))); }, 0,
                 Shown::busy, 21, 5.0},
        Scenario{"RefusalsAndMismatchesShareOneCounter",
                 [](int i, const std::string&) { return i < 5 ? Reply() : Reply(ok(identity("/elsewhere"))); }, 0,
                 Shown::busy, 13, 3.0},
        Scenario{"SlowStartThenOwn",
                 [](int i, const std::string& own) { return i < 40 ? Reply() : Reply(ok(identity(own))); }, 0,
                 Shown::home, 41, 10.0},
        Scenario{"ForeignAtFirstThenOwnBeforeTheBudget",
                 [](int i, const std::string& own) { return Reply(ok(identity(i < 12 ? "/x" : own))); }, 0,
                 Shown::home, 13, 3.0},
        Scenario{"OwnOnTheLastAnswerableProbe",
                 [](int i, const std::string& own) { return i < 60 ? Reply() : Reply(ok(identity(own))); }, 0,
                 Shown::home, 61, 15.0}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// "è" is the bytes C3 A8 when precomposed and "e" followed by CC 80 when decomposed. A plain byte
// comparison would call the folder foreign and the version stale, so both have to be compared as
// canonically equivalent Unicode text.
TEST_F(ProbeTest, DecomposedDataAndVersionMatchTheirPrecomposedForms) {
    // The support folder holds "è" precomposed; the server reports it decomposed.
    platform.system.supportFolder = home_ / "Caff\xC3\xA8";
    platform.bundle.info["CFBundleShortVersionString"] = "1.0-\xC3\xA9";
    const std::string decomposed = (home_ / "Caffe\xCC\x80" / "Vellumo").string();
    platform.http.respond = [&](int, const platform::HTTPRequest&) {
        return Reply(ok(identity(decomposed, "1.0-e\xCC\x81")));
    };
    launch();
    // Our server has ended, so a version taken as different would restart it.
    *platform.processes.running[0] = false;
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::home);
    // A single request proves that the first reply was accepted, with neither a retry nor a new
    // series.
    EXPECT_EQ(platform.http.sent.size(), 1u);
    EXPECT_FALSE(delegate.replacedStale);
    EXPECT_TRUE(platform.processes.runs.empty());
}

// An app of std::nullopt means the bundle has no version entry, and a server of std::nullopt means
// the reply has no version key. matches says whether the two count as the same version.
struct VersionCase {
    const char* name;
    std::optional<std::string> app;
    std::optional<std::string> server;
    bool matches;
};

class ProbeVersionTest : public ProbeTest, public ::testing::WithParamInterface<VersionCase> {};

// The folder is ours in each case, so the version alone decides. Our own process has ended, which
// leaves a mismatch no reason to wait: it leads straight to the eviction.
TEST_P(ProbeVersionTest, AMismatchWithOurServerGoneRestartsOtherwiseReady) {
    const VersionCase& c = GetParam();
    if (c.app) platform.bundle.info["CFBundleShortVersionString"] = *c.app;
    else platform.bundle.info.erase("CFBundleShortVersionString");
    // c.server is passed even when empty. Omitting it would bring in the kVersion default and hide
    // the absent case.
    platform.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own, c.server))); };
    launch();
    *platform.processes.running[0] = false;  // our server found the port taken and ended
    // Runs just what is due at time 0, the first reply and what follows from it. The new series
    // after a restart begins 0.5 s later, so its replies cannot blur the result.
    platform.queue.advance(0);
    EXPECT_EQ(delegate.replacedStale, !c.matches);
    EXPECT_EQ(platform.processes.runs.empty(), c.matches);
}

// Versions are equal only as whole strings: "1.2" and "1.2.0" differ, and so do a trailing space
// or another letter case. Two absent versions match, while one absent version against a present
// one does not.
INSTANTIATE_TEST_SUITE_P(
    Versions, ProbeVersionTest,
    ::testing::Values(VersionCase{"Equal", "1.2", "1.2", true}, VersionCase{"Different", "1.2", "1.3", false},
                      VersionCase{"NoOrderingOfVersions", "1.2", "1.2.0", false},
                      VersionCase{"NoTrimming", "1.2", "1.2 ", false},
                      VersionCase{"NoCaseFolding", "1.2-beta", "1.2-BETA", false},
                      VersionCase{"AbsentOnBothSides", std::nullopt, std::nullopt, true},
                      VersionCase{"AbsentInTheApplication", std::nullopt, "1.2", false},
                      VersionCase{"AbsentInTheReply", "1.2", std::nullopt, false}),
    [](const ::testing::TestParamInfo<VersionCase>& param) { return std::string(param.param.name); });

// Once our process is known to be listening, a differing version cannot come from a leftover
// server. Evicting here would kill the server just started.
TEST_F(ProbeTest, OtherVersionFromOurOwnRunningServerIsReadyWithoutEviction) {
    platform.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own, "0.9"))); };
    launch();
    *platform.processes.listening[0] = true;  // the answer plainly comes from the server we started
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::home);
    EXPECT_EQ(platform.http.sent.size(), 1u);
    EXPECT_FALSE(delegate.replacedStale);
    EXPECT_TRUE(platform.processes.runs.empty());
    EXPECT_EQ(platform.processes.launches.size(), 1u);
}

// A stale server answers probe 0 at once while the server we started is still failing on the
// taken port: the answer waits until ours has ended, and the stale one is evicted.
TEST_F(ProbeTest, StaleAnswerWhileOurServerIsStillStartingWaitsForItThenEvicts) {
    // Indices 0 to 2 answer as stale, at 0, 0.25 and 0.5 s. Index 3 falls after the restart and
    // stands for the fresh server, which names the current version.
    platform.http.respond = [&](int index, const platform::HTTPRequest&) {
        return Reply(ok(identity(own, index < 3 ? "0.9" : kVersion)));
    };
    launch();
    // Stopping at 0.3 s takes in the probes at 0 and 0.25 s but not the one at 0.5 s, which is the
    // first to find our process ended and so triggers the eviction.
    platform.queue.advance(0.3);  // probes 0 and 1 answered as stale while ours still runs
    EXPECT_EQ(shown(), Shown::waiting);
    EXPECT_FALSE(delegate.replacedStale);
    EXPECT_EQ(platform.http.sent.size(), 2u) << "probed again on the usual cadence";
    *platform.processes.running[0] = false;  // ours found the port taken
    platform.queue.runUntilIdle();
    EXPECT_TRUE(delegate.replacedStale);
    EXPECT_EQ(platform.processes.runs.size(), 1u) << "the stale server was evicted";
    EXPECT_EQ(platform.processes.launches.size(), 2u);
    EXPECT_EQ(shown(), Shown::home);
}

// Our process neither ends nor listens, so the stale reply is retried up to try 60. The 61st reply
// is then taken as ready, because the server does answer for our folder, and nothing is evicted.
TEST_F(ProbeTest, StaleAnswerWhileOurServerRunsWithoutListeningIsAcceptedOnceTheBudgetIsSpent) {
    platform.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own, "0.9"))); };
    launch();
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::home);
    EXPECT_EQ(platform.http.sent.size(), 61u);
    EXPECT_TRUE(platform.processes.runs.empty());
}

TEST_F(ProbeTest, StaleServerIsEvictedOnceThenANewSeriesStartsAfterHalfASecond) {
    // The port lister's output names process 777 as the one holding the port, which makes it the
    // target of the signal checked below.
    platform.processes.listerOutput = "777\n";
    platform.system.livesFor[777] = 1;  // still there at the first test, gone at the second
    // The index runs on over the restart: 0 to 3 belong to the first series, 4 to 6 to the second.
    // Index 3 brings the stale version and index 6 the current one.
    platform.http.respond = [&](int index, const platform::HTTPRequest&) {
        if (index < 3) return Reply();                       // the stale server is slow to answer
        if (index == 3) return Reply(ok(identity(own, "0.9")));  // ours, of an earlier version
        if (index < 6) return Reply();                        // the fresh server is starting
        return Reply(ok(identity(own)));
    };
    launch();
    std::filesystem::path log = home_ / "Vellumo" / "server.log";
    *platform.processes.running[0] = false;
    platform.queue.runUntilIdle();

    EXPECT_TRUE(delegate.replacedStale);
    EXPECT_EQ(shown(), Shown::home);
    // Eviction, then the fresh server, in this order.
    const auto& j = platform.journal;
    const auto lister = std::find(j.begin(), j.end(), "runToEnd /usr/bin/lsof");
    ASSERT_NE(lister, j.end());
    // Searching from lister onward leaves out launches recorded before the eviction, such as that
    // of the first server, so a match proves the order.
    EXPECT_NE(std::find(lister, j.end(), "launch /opt/Vellumo/share/vellumo/node"), j.end());
    EXPECT_EQ(platform.processes.launches.size(), 2u);
    // Exactly one signal and one sleep are expected: 777 is alive at the first check and gone at
    // the second, so there is no further wait and no stronger signal.
    EXPECT_EQ(platform.system.sentSignals(SIGTERM), (std::vector<std::pair<int, int>>{{777, SIGTERM}}));
    EXPECT_EQ(platform.system.sleeps, std::vector<unsigned>{150000});
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(delegate.supportPath, own);

    // Probes 0..3 of the first series, then 0.5 s after the restart probe 0 of the new one.
    const auto times = probeTimes();
    // Seven probes are four before the restart and three after it. The size must be asserted
    // first, since the lines below index into the vector.
    ASSERT_EQ(times.size(), 7u);
    EXPECT_NEAR(times[3], 0.75, 1e-9);
    // The stale reply arrives at 0.75 s, so the new series opens at 1.25 s and its next probe
    // follows at the usual 0.25 s, at 1.5 s.
    EXPECT_NEAR(times[4], 0.75 + 0.5, 1e-9);
    EXPECT_NEAR(times[5], 1.25 + 0.25, 1e-9);
    EXPECT_TRUE(platform.queue.idle());
}

// The stale reply comes on try 59, one short of the budget. If the counter carried over, the fresh
// server would get almost no time to start; instead it gets its full 61 probes, 121 in all.
TEST_F(ProbeTest, NewSeriesAfterRestartHasAFreshAnswerBudget) {
    platform.http.respond = [&](int index, const platform::HTTPRequest&) {
        if (index < 59) return Reply();
        if (index == 59) return Reply(ok(identity(own, "0.9")));
        return Reply();  // the fresh server never answers
    };
    launch();
    *platform.processes.running[0] = false;
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::error);
    EXPECT_EQ(platform.http.sent.size(), 60u + 61u);
}

// Guards against an endless loop of restarts. After one eviction a second mismatch is taken as
// ready, even though the process started last has ended as well.
TEST_F(ProbeTest, SecondVersionMismatchAfterTheRestartIsAcceptedAsReady) {
    platform.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own, "0.9"))); };
    launch();
    // Only the first server has been launched at this point. The restart adds a second entry,
    // which is why running[1] is set separately further down.
    for (auto& running : platform.processes.running) *running = false;
    platform.queue.advance(0);
    // Must stop the test on failure, because the next statement reads running[1], which exists
    // only after a second launch.
    ASSERT_EQ(platform.processes.launches.size(), 2u);
    *platform.processes.running[1] = false;  // the fresh server ended too
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::home);
    EXPECT_EQ(platform.processes.runs.size(), 1u) << "evicted once only";
    EXPECT_EQ(platform.http.sent.size(), 2u);
}

// The album id goes into the query percent-encoded from its UTF-8 bytes, so "è" becomes %C3%A8. An
// empty id is still a waiting album and gives "?p="; only std::nullopt means that none waits.
TEST_F(ProbeTest, WaitingAlbumIsShownFirstAndTakenOutOfItsSlot) {
    const struct {
        std::string id;
        std::string address;
    } cases[] = {
        {"xq81", "http://127.0.0.1:4860/?p=xq81"},
        {"", "http://127.0.0.1:4860/?p="},
        {"caff\xC3\xA8", "http://127.0.0.1:4860/?p=caff%C3%A8"},
    };
    for (const auto& c : cases) {
        // Each round needs its own platform and delegate, as a launch leaves loads and state
        // behind. fresh is declared before app so that it outlives the delegate using its
        // services.
        testing::FakePlatform fresh;
        fresh.system.supportFolder = home_;
        AppDelegate app(fresh.services(), values);
        app.pendingAlbum = c.id;
        fresh.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own))); };
        app.applicationDidFinishLaunching();
        fresh.queue.runUntilIdle();
        const auto& last = fresh.windowing.lastWebView->loads.back();
        EXPECT_FALSE(last.html);
        EXPECT_EQ(last.content, c.address);
        EXPECT_EQ(last.timeout, 60.0);
        EXPECT_EQ(app.pendingAlbum, std::nullopt);
    }
}

// The waiting document leaves its slot once the server is ready, yet the page address stays the
// plain home address: unlike an album, the document is not passed in the query.
TEST_F(ProbeTest, WaitingDocumentIsTakenAfterThePageRequest) {
    delegate.pendingFile = "/home/ada/Foto/mare.jpg";
    platform.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own))); };
    launch();
    platform.queue.runUntilIdle();
    EXPECT_EQ(delegate.pendingFile, std::nullopt);
    EXPECT_EQ(web->loads.back().content, "http://127.0.0.1:4860/");
}

// Neither status page may use up what the user asked to open. The foreign server ends the run
// after 13 probes and the refused one after 61, and both slots stay filled.
TEST_F(ProbeTest, WaitingAlbumAndDocumentStayWhenTheRunEndsOnAStatusPage) {
    for (bool foreign : {true, false}) {
        testing::FakePlatform fresh;
        fresh.system.supportFolder = home_;
        AppDelegate app(fresh.services(), values);
        app.pendingAlbum = "a1";
        app.pendingFile = "/tmp/b.jpg";
        fresh.http.respond = [&](int, const platform::HTTPRequest&) {
            return foreign ? Reply(ok(identity("/other"))) : Reply();
        };
        app.applicationDidFinishLaunching();
        fresh.queue.runUntilIdle();
        EXPECT_EQ(app.pendingAlbum, "a1");
        EXPECT_EQ(app.pendingFile, "/tmp/b.jpg");
        // Ten more simulated minutes would bring out a probe scheduled late, after the queue had
        // already been found idle.
        fresh.queue.advance(600);
        EXPECT_EQ(fresh.http.sent.size(), foreign ? 13u : 61u) << "nothing probes after a final page";
    }
}

// Another user of the machine holds the port and answers with our folder, as anyone can: it is
// never our server, whatever version it names, and nothing is evicted for it.
TEST_F(ProbeTest, ServerOfAnotherUserNamingOurFolderIsBusyAndNeverEvicted) {
    // The current version would normally make the reply ready and "0.9" would normally cause an
    // eviction. Both must end the same way, which shows that the owner of the port is checked
    // before the version.
    for (const char* version : {kVersion, "0.9"}) {
        testing::FakePlatform fresh;
        fresh.system.supportFolder = home_;
        fresh.system.anotherUserListens = true;
        AppDelegate app(fresh.services(), values);
        fresh.http.respond = [&](int, const platform::HTTPRequest&) { return Reply(ok(identity(own, version))); };
        app.pendingAlbum = "a1";
        app.applicationDidFinishLaunching();
        *fresh.processes.running[0] = false;  // ours found the port taken
        fresh.queue.runUntilIdle();
        const auto& last = fresh.windowing.lastWebView->loads.back();
        EXPECT_TRUE(last.html && last.content == values.busyPage) << version;
        // The reply is retried like one from a foreign folder, so it runs out at try 12 after 13
        // probes.
        EXPECT_EQ(fresh.http.sent.size(), 13u) << version;
        EXPECT_TRUE(fresh.processes.runs.empty()) << "evicted for another user's server (" << version << ")";
        EXPECT_EQ(fresh.processes.launches.size(), 1u) << version;
        EXPECT_FALSE(app.replacedStale);
        EXPECT_EQ(app.pendingAlbum, "a1");
    }
}

// Three refusals and three replies naming "/x" pass without a lookup. Only the seventh reply names
// our folder, so the count is exactly 1.
TEST_F(ProbeTest, OwnersOfThePortAreLookedUpOnlyForRepliesNamingOurFolder) {
    platform.http.respond = [&](int index, const platform::HTTPRequest&) {
        return index < 3 ? Reply() : Reply(ok(identity(index < 6 ? "/x" : own)));
    };
    launch();
    platform.queue.runUntilIdle();
    EXPECT_EQ(shown(), Shown::home);
    EXPECT_EQ(platform.system.ownerLookups, 1);
}

// Checks both sides of each limit: 59 retries and 60 shows the error, 11 retries and 12 shows
// busy. Tries of 75 and, for a foreign reply, 60 show that the limits also hold when they are
// already passed.
TEST(ProbeDecisionTest, BudgetsEndExactlyAtTheirLastTry) {
    const std::string own = "/home/ada/.local/share/Vellumo";
    const Reply refused;
    const Reply foreign = HTTPResponse{200, identity("/x")};
    const Reply ours = HTTPResponse{200, identity(own, "1")};
    const struct {
        const Reply* reply;
        int tries;
        ProbeOutcome expected;
        // Defaults to false, so a row names it only when the port belongs to someone else. Our
        // reply then follows the foreign budget instead of being ready at try 0.
        bool anotherUser = false;
    } cases[] = {
        {&ours, 0, ProbeOutcome::ready}, {&ours, 0, ProbeOutcome::retry, true},
        {&ours, 11, ProbeOutcome::retry, true}, {&ours, 12, ProbeOutcome::showBusy, true},
        {&refused, 0, ProbeOutcome::retry},   {&refused, 59, ProbeOutcome::retry},
        {&refused, 60, ProbeOutcome::showError}, {&refused, 75, ProbeOutcome::showError},
        {&foreign, 0, ProbeOutcome::retry},   {&foreign, 11, ProbeOutcome::retry},
        {&foreign, 12, ProbeOutcome::showBusy}, {&foreign, 60, ProbeOutcome::showBusy},
    };
    for (const auto& c : cases) {
        // The version "1" equals the one in ours, so a version mismatch plays no part in these
        // outcomes. The lambda reads c by reference and is used only within this round.
        const ProbeContext context{.tries = c.tries, .supportPath = own, .appVersion = "1",
                                   .listenerOfAnotherUser = [&] { return c.anotherUser; }};
        EXPECT_EQ(decideProbe(*c.reply, context), c.expected) << "try " << c.tries << (c.anotherUser ? ", another user" : "");
    }
}

}  // namespace
}  // namespace vellumo
