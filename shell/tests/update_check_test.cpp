/*
 * Drives checkForUpdate against platform doubles on a virtual clock, following a run from the
 * permission call through the feed request and version comparison to the notice, the stored
 * "notifiedVersion" and the process's end. UpdateWorld supplies the doubles and a feed whose
 * answer a test can change before the run. HeldWorld swaps in a notification center that answers
 * only when the test says so, which exposes the order of steps and dropped completions. The last
 * tests add the background mode's time limit and a real defaults file.
 */
#include "doubles/fake_platform.hpp"
#include "entry/background_mode.hpp"
#include "entry/process_values.hpp"
#include "doubles/temp_folder.hpp"
#include "platform/gtk/key_file_defaults.hpp"
#include "update/update_check.hpp"

#include <gtest/gtest.h>

namespace vellumo {
namespace {

using platform::AuthorizationStatus;
using platform::HTTPResponse;

// Has to match the notice's text byte for byte. C3 A8 is è in UTF-8; the blank after it matters to
// the compiler too, since a hex escape takes in every hex digit that follows it.
constexpr const char* kItalian = "C'\xC3\xA8 una versione nuova. Apri il programma per aggiornarlo con un clic.";
constexpr const char* kEnglish = "A new version is out. Open the app to update with one click.";

// The platform doubles with a feed that answers `body` (none: the request failed).
struct UpdateWorld {
    // Holds the queue, clock, defaults and exit record that a run works on, so it has to outlive
    // the tasks still queued there.
    testing::FakePlatform platform;
    ProcessValues values = makeProcessValues(4860, "https://updates.example.org/vellumo/version.json", "~/server.log");
    // Read when the request is answered, not when the world is built, so a test may replace it up
    // to then. The default 2.1 is newer than the bundle's 2.0, so an unchanged world leads to a
    // notice.
    std::optional<std::string> body = std::string(R"({"version": "2.1"})");

    UpdateWorld() {
        platform.bundle.info["CFBundleShortVersionString"] = "2.0";
        // The handler captures this to reach body, so a world must stay where it was built: a
        // copy's handler would still read the first object's body.
        platform.http.respond = [this](int, const platform::HTTPRequest&) -> std::optional<HTTPResponse> {
            if (!body) return std::nullopt;
            return HTTPResponse{200, *body};
        };
    }

    // Runs the check to its end on the virtual clock.
    void check(bool ask) {
        // The call only starts the chain; the delayed answers and the final exit are queue tasks,
        // so nothing can be checked before the queue has run dry.
        checkForUpdate(platform.backgroundServices(), values, ask);
        platform.queue.runUntilIdle();
    }

    // Empty when nothing was ever recorded, which tests tell apart from a recorded text.
    std::optional<std::string> notified() const { return platform.defaults.string("notifiedVersion"); }

    // Exactly one end, with status 0, and nothing left to run.
    void expectEndedOnce() const {
        // Stops this helper before exits[0] is read from an empty list. An ASSERT returns only
        // from the function it stands in, so the calling test goes on. In each entry, first is the
        // status and second the virtual time of the exit.
        ASSERT_EQ(platform.exit.exits.size(), 1u);
        EXPECT_EQ(platform.exit.exits[0].first, 0);
        EXPECT_TRUE(platform.queue.idle());
    }
};

TEST(UpdateCheckTest, NewerVersionIsAnnouncedOnceAndRecorded) {
    UpdateWorld world;
    // The two latencies differ so that the end time shows which waits took place: the status read
    // and the adding cost 0.5 each, the feed 0.25.
    world.platform.notifications.latency = 0.5;
    world.platform.http.latency = 0.25;
    world.check(/*ask=*/false);

    ASSERT_EQ(world.platform.notifications.posted.size(), 1u);
    const auto& notice = world.platform.notifications.posted[0];
    EXPECT_EQ(notice.title, "Vellumo 2.1");
    EXPECT_EQ(notice.identifier, "update-2.1");
    EXPECT_EQ(notice.body, kItalian);
    EXPECT_TRUE(notice.defaultSound);
    EXPECT_EQ(world.notified(), "2.1");
    // Pins the order: the exit comes after the notice was handed over. The feed request leaves no
    // line in this journal; http.sent records it instead.
    EXPECT_EQ(world.platform.journal,
              (testing::Journal{"notifications.getAuthorizationStatus", "notifications.add update-2.1", "exit 0"}));
    world.expectEndedOnce();
    // The end falls at 1.25, so the three waits run one after another and queuing the exit adds no
    // time.
    EXPECT_DOUBLE_EQ(world.platform.exit.exits[0].second, 0.5 + 0.25 + 0.5);
}

TEST(UpdateCheckTest, FeedRequestIsAPlainGetOfTheFeedWithAFifteenSecondDeadline) {
    UpdateWorld world;
    world.check(false);
    ASSERT_EQ(world.platform.http.sent.size(), 1u);
    const auto& request = world.platform.http.sent[0].request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://updates.example.org/vellumo/version.json");
    EXPECT_EQ(request.url, world.values.UPDATE_URL);
    EXPECT_DOUBLE_EQ(request.timeoutSeconds, 15);
    EXPECT_FALSE(request.body.has_value());
    // The run sets only method, URL and timeout, so this pins the default limit of HTTPRequest,
    // 65536 bytes. A change to that default shows up here.
    EXPECT_EQ(request.maxBodyBytes, 64u * 1024u);
}

// One row sets both possible answers, although a run asks for only one of them, so that reading
// the wrong one changes the outcome.
struct PermissionCase {
    bool ask;
    AuthorizationStatus status;  // what the status read answers (without ask)
    bool grants;                 // what the request answers (with ask)
    // Stands for the whole rest of the chain: when true, a request, a notice and the record 2.1
    // are all expected; when false, none of them.
    bool fetched;
    const char* asked;           // the one permission call made
};

class UpdatePermissionTest : public ::testing::TestWithParam<PermissionCase> {};

// Without ask the current status is read, and both authorized and provisional let the run go on.
// With ask only the answer to the request counts. A refusal must still end the process with status
// 0.
TEST_P(UpdatePermissionTest, OnlyPermissionLetsTheFeedBeFetched) {
    const auto& c = GetParam();
    UpdateWorld world;
    world.platform.notifications.status = c.status;
    world.platform.notifications.grants = c.grants;
    world.check(c.ask);

    EXPECT_EQ(world.platform.http.sent.size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(world.platform.notifications.posted.size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(world.notified(), c.fetched ? std::optional<std::string>("2.1") : std::nullopt);
    ASSERT_FALSE(world.platform.journal.empty());
    EXPECT_EQ(world.platform.journal.front(), c.asked);
    // "Authoriz" occurs in the names of both permission calls, so a count of 1 shows that the run
    // did not make the other one as well. The front of the journal shows which one it was.
    EXPECT_EQ(std::count_if(world.platform.journal.begin(), world.platform.journal.end(),
                            [](const std::string& line) { return line.find("Authoriz") != std::string::npos; }),
              1);
    world.expectEndedOnce();
}

// The answer not asked for is set to the opposite. Denied with grants true must stop a run without
// ask, yet the same pair with ask must fetch; authorized with grants false must stop a run with
// ask.
INSTANTIATE_TEST_SUITE_P(
    Permission, UpdatePermissionTest,
    ::testing::Values(
        PermissionCase{false, AuthorizationStatus::authorized, false, true, "notifications.getAuthorizationStatus"},
        PermissionCase{false, AuthorizationStatus::provisional, false, true, "notifications.getAuthorizationStatus"},
        PermissionCase{false, AuthorizationStatus::denied, true, false, "notifications.getAuthorizationStatus"},
        PermissionCase{false, AuthorizationStatus::notDetermined, true, false, "notifications.getAuthorizationStatus"},
        PermissionCase{true, AuthorizationStatus::denied, true, true, "notifications.requestAuthorization"},
        PermissionCase{true, AuthorizationStatus::authorized, false, false, "notifications.requestAuthorization"}));

struct QuietEndCase {
    std::optional<std::string> body;
    const char* why;
};

class UpdateQuietEndTest : public ::testing::TestWithParam<QuietEndCase> {};

// Runs with ask, which skips the comparison with the recorded version, so a quiet end can come
// only from the feed's content. The record starts at 1.9 to show that such an end neither clears
// nor overwrites it.
TEST_P(UpdateQuietEndTest, FeedWithoutANewerStringVersionEndsWithoutNotice) {
    UpdateWorld world;
    world.platform.defaults.values["notifiedVersion"] = "1.9";
    world.body = GetParam().body;
    world.check(true);

    EXPECT_EQ(world.platform.http.sent.size(), 1u);
    EXPECT_TRUE(world.platform.notifications.posted.empty());
    EXPECT_EQ(world.notified(), "1.9") << "left as it was";
    world.expectEndedOnce();
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, UpdateQuietEndTest,
    ::testing::Values(QuietEndCase{std::nullopt, "no body: failed, timed out or too long"},
                      QuietEndCase{"", "an empty body"},
                      QuietEndCase{"version: 2.1", "not JSON"},
                      QuietEndCase{R"({"version": "2.1")", "cut short"},
                      QuietEndCase{R"(["2.1"])", "an array"},
                      QuietEndCase{R"("2.1")", "a string"},
                      QuietEndCase{"null", "null"},
                      QuietEndCase{R"({"version": 2.1})", "a number"},
                      QuietEndCase{R"({"version": ["2.1"]})", "a list"},
                      QuietEndCase{R"({"version": null})", "null"},
                      QuietEndCase{R"({"Version": "2.1"})", "the member's name is case-sensitive"},
                      QuietEndCase{R"({"latest": {"version": "2.1"}})", "only the top level counts"},
                      QuietEndCase{R"({"version": "2.0"})", "equal to the bundle's"},
                      QuietEndCase{R"({"version": "2.0.0"})", "equal by its numbers"},
                      QuietEndCase{R"({"version": "1.9.9"})", "older"},
                      QuietEndCase{R"({"version": ""})", "empty"},
                      QuietEndCase{R"({"version": "2.1"} trailing)", "text after the object"},
                      QuietEndCase{"{\"version\": \"2.\xff\"}", "not UTF-8"},
                      QuietEndCase{R"({"version": "2.1.\u0000"})", "newer by its numbers, with a U+0000"},
                      QuietEndCase{R"({"version": "2.1.\f"})", "newer by its numbers, with a form feed"},
                      QuietEndCase{R"({"version": "2.1\n"})", "with a line feed"}),
    [](const ::testing::TestParamInfo<QuietEndCase>& param) { return "case" + std::to_string(param.index); });

// The status code is not looked at: a 500 whose body holds a version string counts like a 200.
// "3.0-beta" reads as 3, 0 and beats 2.0 on its first number, while the title and the record keep
// the full text.
TEST(UpdateCheckTest, OtherMembersAndAnErrorStatusDoNotMatter) {
    UpdateWorld world;
    world.platform.http.respond = [](int, const platform::HTTPRequest&) -> std::optional<HTTPResponse> {
        return HTTPResponse{500, R"({"notes": [1, 2], "version": "3.0-beta", "url": "x"})"};
    };
    world.check(false);
    ASSERT_EQ(world.platform.notifications.posted.size(), 1u);
    EXPECT_EQ(world.platform.notifications.posted[0].title, "Vellumo 3.0-beta");
    EXPECT_EQ(world.notified(), "3.0-beta");
}

// An empty notified means that no version has been recorded yet; posted says whether a notice for
// 2.1 is expected.
struct AnnouncedCase {
    std::optional<std::string> notified;
    bool ask;
    bool posted;
};

class UpdateAnnouncedTest : public ::testing::TestWithParam<AnnouncedCase> {};

TEST_P(UpdateAnnouncedTest, AVersionAlreadyAnnouncedIsAnnouncedAgainOnlyWithAsk) {
    const auto& c = GetParam();
    UpdateWorld world;
    if (c.notified) world.platform.defaults.values["notifiedVersion"] = *c.notified;
    world.check(c.ask);

    ASSERT_EQ(world.platform.notifications.posted.size(), c.posted ? 1u : 0u);
    if (c.posted) {
        EXPECT_EQ(world.platform.notifications.posted[0].identifier, "update-2.1");
    }
    // Holds in every row: either 2.1 was already stored and is left alone, or the new notice
    // stores it over the earlier value, even over 2.2.
    EXPECT_EQ(world.notified(), "2.1");
    world.expectEndedOnce();
}

// Without ask, only the exact text "2.1" silences the notice. A recorded 2.2 does not, although it
// is the higher version, because the record is tested for equality and not for order.
INSTANTIATE_TEST_SUITE_P(Announced, UpdateAnnouncedTest,
                         ::testing::Values(AnnouncedCase{"2.1", false, false}, AnnouncedCase{"2.1", true, true},
                                           AnnouncedCase{std::nullopt, false, true},
                                           AnnouncedCase{"2.0", false, true},
                                           AnnouncedCase{"2.1.0", false, true},  // the text is compared, not the numbers
                                           AnnouncedCase{"2.2", false, true}));

// The double still lists a notice it answers false for, so one posted entry shows the attempt.
// Success and failure lead to the same record, which keeps a failing service from being asked
// again on each run.
TEST(UpdateCheckTest, NoticeThatWasNotTakenIsRecordedAllTheSame) {
    UpdateWorld world;
    world.platform.notifications.adds = false;
    world.check(false);
    EXPECT_EQ(world.platform.notifications.posted.size(), 1u);
    EXPECT_EQ(world.notified(), "2.1");
    world.expectEndedOnce();
}

struct LanguageCase {
    std::vector<std::string> preferred;
    const char* body;
};

// Only the front of the list is looked at, and only for the prefix "it": "it-CH" passes, "i" is
// too short, and an "it" in second place does not count. The empty list has no front to read and
// falls to English.
TEST(UpdateCheckTest, BodyIsItalianExactlyWhenTheFirstPreferredLanguageIs) {
    const LanguageCase cases[] = {
        {{"it"}, kItalian},
        {{"it-IT"}, kItalian},
        {{"it-CH", "de-CH"}, kItalian},
        {{"en-US", "it-IT"}, kEnglish},
        {{"de"}, kEnglish},
        {{}, kEnglish},
        {{"IT"}, kEnglish},  // tags come in lower case; "begins with it" is taken as written
        {{"i"}, kEnglish},
        {{"fr", "it"}, kEnglish},
    };
    for (const auto& c : cases) {
        // A new world for each row: a record of 2.1 left by the row before would silence this run,
        // which does not ask.
        UpdateWorld world;
        world.platform.locale.preferred = c.preferred;
        world.platform.locale.code = "it";  // the messages locale plays no part
        world.check(false);
        ASSERT_EQ(world.platform.notifications.posted.size(), 1u);
        EXPECT_EQ(world.platform.notifications.posted[0].body, c.body)
            << (c.preferred.empty() ? "(none)" : c.preferred.front());
        EXPECT_EQ(world.platform.notifications.posted[0].title, "Vellumo 2.1");
    }
}

// Without a bundle version the comparison is with "0". "0.0.1" wins at its third number. "0.-1.5"
// reads as 0, -1, 5 and loses at -1, which is less than the missing 0, so the 5 is never reached.
TEST(UpdateCheckTest, MissingBundleVersionComparesAsZero) {
    const struct {
        std::string feed;
        bool posted;
    } cases[] = {{"1.0", true}, {"0.0.1", true}, {"0.0", false}, {"0", false}, {"-1", false}, {"0.-1.5", false}};
    for (const auto& c : cases) {
        UpdateWorld world;
        world.platform.bundle.info.erase("CFBundleShortVersionString");
        // The raw literal ends right after the value's opening quote, so the feed "1.0" gives
        // {"version": "1.0"}.
        world.body = R"({"version": ")" + c.feed + "\"}";
        world.check(false);
        EXPECT_EQ(world.platform.notifications.posted.size(), c.posted ? 1u : 0u) << c.feed;
        world.expectEndedOnce();
    }
}

// A notification center that keeps its completions for the test to answer, or to drop.
class HeldNotificationCenter final : public platform::NotificationCenter {
public:
    void requestAuthorization(platform::Completion<bool> granted) override { grants.push_back(granted); }
    void getAuthorizationStatus(platform::Completion<AuthorizationStatus> status) override { statuses.push_back(status); }
    void add(const platform::Notification& notification, platform::Completion<bool> added) override {
        posted.push_back(notification);
        adds.push_back(added);
    }

    std::vector<platform::Completion<bool>> grants;
    std::vector<platform::Completion<AuthorizationStatus>> statuses;
    std::vector<platform::Completion<bool>> adds;
    std::vector<platform::Notification> posted;
};

// Tests must pass services() to checkForUpdate themselves. The inherited check() uses the
// platform's own notification double, and center would then see no calls.
struct HeldWorld : UpdateWorld {
    HeldNotificationCenter center;
    platform::BackgroundServices services() {
        // Filled by position, so the order has to follow the members of BackgroundServices; all
        // but the notification center are the shared doubles.
        return {platform.queue, platform.http, platform.defaults, platform.bundle, center, platform.locale, platform.exit};
    }
};

TEST(UpdateCheckTest, RecordIsStoredWhenAddingCompletesAndTheEndIsOneMainQueueTask) {
    HeldWorld world;
    checkForUpdate(world.services(), world.values, false);
    ASSERT_EQ(world.center.statuses.size(), 1u);
    world.center.statuses[0](AuthorizationStatus::authorized);
    // The granted status has sent the request; running the queue delivers the feed's answer, which
    // leads to the call to add.
    world.platform.queue.runUntilIdle();
    ASSERT_EQ(world.center.adds.size(), 1u);
    EXPECT_FALSE(world.notified()) << "stored before adding completed";

    world.center.adds[0](true);  // off the main queue, as the platform may answer
    EXPECT_EQ(world.notified(), "2.1");
    EXPECT_TRUE(world.platform.exit.exits.empty()) << "the process must end from the main queue";
    // The record is written inside the completion itself, while the exit waits as a single task.
    // Running that task on the queue is what ends the process.
    EXPECT_EQ(world.platform.queue.pending(), 1u);
    world.platform.queue.runUntilIdle();
    world.expectEndedOnce();
}

// A completion that is destroyed without an answer must count as one, or the process would wait
// for nothing. A dropped permission call ends the run before the feed is asked; a dropped add is
// treated like a refused notice.
TEST(UpdateCheckTest, CompletionsDroppedUnansweredStillEndTheRun) {
    {
        HeldWorld world;  // the status read dropped: nothing fetched
        checkForUpdate(world.services(), world.values, false);
        world.center.statuses.clear();
        world.platform.queue.runUntilIdle();
        EXPECT_TRUE(world.platform.http.sent.empty());
        world.expectEndedOnce();
    }
    {
        HeldWorld world;  // the permission request dropped
        checkForUpdate(world.services(), world.values, true);
        world.center.grants.clear();
        world.platform.queue.runUntilIdle();
        EXPECT_TRUE(world.platform.http.sent.empty());
        world.expectEndedOnce();
    }
    {
        HeldWorld world;  // adding dropped: as a failure to add, recorded
        checkForUpdate(world.services(), world.values, true);
        world.center.grants[0](true);
        world.platform.queue.runUntilIdle();
        ASSERT_EQ(world.center.adds.size(), 1u);
        world.center.adds.clear();
        // Checked before the queue runs again: dropping the completion writes the record at once,
        // and only the exit is left to the queue.
        EXPECT_EQ(world.notified(), "2.1");
        world.platform.queue.runUntilIdle();
        world.expectEndedOnce();
    }
}

// Run guards only its end against a repeat, and fetch() does not check whether the run is over.
// That the late "authorized" sends no request therefore rests on Completion acting on its first
// answer alone.
TEST(UpdateCheckTest, AnswerAfterTheEndChangesNothing) {
    HeldWorld world;
    checkForUpdate(world.services(), world.values, false);
    world.center.statuses[0](AuthorizationStatus::denied);
    world.center.statuses[0](AuthorizationStatus::authorized);
    world.platform.queue.runUntilIdle();
    EXPECT_TRUE(world.platform.http.sent.empty());
    world.expectEndedOnce();
}

// With an answer after 1.0 the process ends at 1.0 and does not wait out the limit. With a latency
// of 1e9 the limit itself ends it, still with status 0 and without a notice.
TEST(UpdateCheckTest, BackgroundModeEndsAtOnceAfterTheCheckEndsAndAtTheBoundWhenTheFeedNeverAnswers) {
    for (const bool answers : {true, false}) {
        UpdateWorld world;
        world.platform.http.latency = answers ? 1.0 : 1e9;
        std::vector<std::string_view> arguments{"--check-update"};
        startBackgroundMode(world.platform.backgroundServices(), world.values, arguments, checkForUpdate);
        // Moves the clock just as far as the limit; running until idle would go on to the answer
        // at 1e9.
        world.platform.queue.advance(backgroundBound(false));
        ASSERT_FALSE(world.platform.exit.exits.empty());
        EXPECT_EQ(world.platform.exit.exits[0].first, 0);
        EXPECT_DOUBLE_EQ(world.platform.exit.exits[0].second, answers ? 1.0 : backgroundBound(false));
        EXPECT_EQ(world.platform.notifications.posted.size(), answers ? 1u : 0u);
    }
}

// With the real defaults file: what one run records, the next run reads back as the same
// version, so it does not announce it again. The texts are what the file format has to escape.
TEST(UpdateCheckTest, AVersionRecordedInTheDefaultsFileIsNotAnnouncedAgain) {
    // After JSON decoding the texts hold a trailing blank, backslashes before s and n, and
    // brackets, "=", "#", ";" and è. Each starts with 2 and 1, so it is newer than 2.0 and reaches
    // the record.
    for (const char* feed : {R"({"version": "2.1"})", R"({"version": "2.1. beta "})", R"({"version": "2.1.\\s\\n"})",
                             R"({"version": "2.1.[x]=#;\u00e8"})"}) {
        testing::TempFolder folder;
        // Made once for each feed and outside the loop over runs. Everything else is new in each
        // run, so only the recorded version can pass from the first to the second.
        platform::gtk::KeyFileDefaults defaults(folder.path / "defaults.ini");
        std::size_t posted = 0;
        for (int run = 0; run < 2; ++run) {
            UpdateWorld world;
            world.body = feed;
            auto services = world.platform.backgroundServices();
            // Exchanges the defaults alone; the other services stay the doubles of this run's
            // world, which the checks below read.
            platform::BackgroundServices real{services.mainQueue, services.http, defaults, services.bundle,
                                              services.notifications, services.locale, services.exit};
            checkForUpdate(real, world.values, false);
            world.platform.queue.runUntilIdle();
            world.expectEndedOnce();
            posted += world.platform.notifications.posted.size();
        }
        // The sum covers both runs: the first must announce and the second must not. A text that
        // came back changed would give 2.
        EXPECT_EQ(posted, 1u) << feed;
    }
}

}  // namespace
}  // namespace vellumo
