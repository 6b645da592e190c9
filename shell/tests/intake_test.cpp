// Documents, sequence files and links: routing, the open-file request and its reply, the
// hand-off to the page's hook, the link parser and the cleaning of identifiers.

#include "app/app_delegate.hpp"
#include "doubles/delegate_test.hpp"
#include "doubles/temp_folder.hpp"
#include "intake/document_opening.hpp"
#include "intake/identifier_cleaning.hpp"
#include "intake/link_handler.hpp"
#include "intake/sequence_handoff.hpp"
#include "platform/launch_arguments.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vellumo {
namespace {

using platform::HTTPResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The trailing slash matters: the tests append "api/open-file" directly and expect album addresses
// of the form kHome + "?p=" + id.
constexpr const char* kHome = "http://127.0.0.1:4860/";

// Drives the delegate against the fake platform and reads the outcome back from what the fakes
// recorded. Three places matter: the requests sent over HTTP, the scripts and loads of the web
// view, and the journal, in which the view and the application share one order of events.
class IntakeTest : public testing::DelegateTest {
protected:
    // A web view showing `url` (absent: none yet), as the launch would have made it.
    testing::FakeWebView& showPage(std::optional<std::string> url, bool loading = false) {
        auto view = std::make_unique<testing::FakeWebView>(platform.journal, platform.queue, delegate);
        view->currentURL = std::move(url);
        view->loading = loading;
        // The delegate takes over the view in the next line, so the plain pointer has to be taken
        // first. A later showPage() installs another view, and a test must then go on with the new
        // reference.
        web = view.get();
        delegate.web = std::move(view);
        return *web;
    }

    std::vector<platform::HTTPRequest> openFileRequests() const {
        std::vector<platform::HTTPRequest> requests;
        for (const auto& sent : platform.http.sent) {
            // Only the exact address counts, so the launch's own probes are left out of the
            // result.
            if (sent.request.url == std::string(kHome) + "api/open-file") requests.push_back(sent.request);
        }
        return requests;
    }

    std::vector<std::string> postedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : openFileRequests()) {
            // A request without a body is parsed as JSON null, on which at() throws, so it fails
            // the test and is not silently skipped.
            paths.push_back(nlohmann::json::parse(request.body.value_or("null")).at("file").get<std::string>());
        }
        return paths;
    }

    std::vector<std::string> loadedAddresses() const {
        std::vector<std::string> addresses;
        if (!web) return addresses;
        // Loads of literal HTML are left out, which leaves the addresses the view was asked to
        // request, in order.
        for (const auto& load : web->loads) if (!load.html) addresses.push_back(load.content);
        return addresses;
    }

    std::filesystem::path sendFolder() const { return platform.system.supportFolder / "Montrel" / "Invii"; }

    // The launch sequence with this copy's own server answering every probe; a post to
    // api/open-file gets `openFileReply`.
    void launchOnOwnServer(std::optional<HTTPResponse> openFileReply = std::nullopt) {
        // The support folder has to be set before the launch begins, since the reply below names
        // the Vellumo folder inside it as the server's data folder.
        platform.system.supportFolder = home_.path;
        const std::string own = (home_.path / "Vellumo").string();
        // The values are captured by copy because the handler stays installed after this function
        // has returned.
        platform.http.respond = [own, openFileReply](int, const platform::HTTPRequest& request) {
            // Anything but a whoami probe gets the reply chosen by the test; nullopt stands for no
            // response at all.
            if (!request.url.ends_with("api/whoami")) return openFileReply;
            return std::optional(HTTPResponse{200, nlohmann::json{{"data", own}, {"version", "1.4.0"}}.dump()});
        };
        delegate.applicationDidFinishLaunching();
        // The launch makes its own web view, so `web` is picked up here and not through
        // showPage().
        web = platform.windowing.lastWebView;
        // Draining the queue carries the launch through its probes, the first page request and any
        // waiting document. The page itself does not finish loading until a test calls
        // finishLoad().
        platform.queue.runUntilIdle();
    }

    testing::TempFolder home_;

    testing::FakeWebView* web = nullptr;
};

// --- Routing of a launch's documents -------------------------------------------------------

struct RoutingCase {
    const char* what;
    std::vector<std::string> arguments;  // of one launch, from the folder /home/ada
    bool localPage;
    // At most one of these is set in a row, and the test checks all four, so a document that takes
    // two routes at once fails as well.
    std::optional<std::string> handedOff, posted, pendingFile, pendingSeq;
};

TEST_F(IntakeTest, ALaunchsFirstDocumentIsRoutedByItsNameAndByThePageShown) {
    // The suffix is compared without regard to case and after a file URI is decoded, so x%2EVLSEQ
    // is a sequence, while a.vlseq.jpg and a bare "vlseq" are ordinary documents. Only the first
    // document counts, whatever the kind of the second.
    const RoutingCase cases[] = {
        {"capital suffix", {"/p/a.VLSEQ"}, true, "/p/a.VLSEQ", {}, {}, {}},
        {"mixed-case suffix waits for the page", {"/p/a.VlSeq"}, false, {}, {}, {}, "/p/a.VlSeq"},
        {"a file named only .vlseq", {"/p/.vlseq"}, true, "/p/.vlseq", {}, {}, {}},
        {".vlseq.jpg is a document", {"/p/a.vlseq.jpg"}, true, {}, "/p/a.vlseq.jpg", {}, {}},
        {"a name ending in vlseq without a dot", {"/p/vlseq"}, true, {}, "/p/vlseq", {}, {}},
        {"only the first of several", {"/p/a.jpg", "/p/b.jpg"}, true, {}, "/p/a.jpg", {}, {}},
        {"first is a sequence, the second is dropped", {"/p/b.vlseq", "/p/a.jpg"}, false, {}, {}, {}, "/p/b.vlseq"},
        {"relative path, no local page", {"foto/mare.jpg"}, false, {}, {}, "/home/ada/foto/mare.jpg", {}},
        {"relative sequence file", {"../bob/x.vlseq"}, true, "/home/bob/x.vlseq", {}, {}, {}},
        {"file URI with escapes", {"file:///tmp/a%20b%C3%A8.jpg"}, true, {}, "/tmp/a b\xC3\xA8.jpg", {}, {}},
        {"escaped dot of the suffix", {"file:///tmp/x%2EVLSEQ"}, true, "/tmp/x.VLSEQ", {}, {}, {}},
        {"no document at all", {"--ask"}, true, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One delegate and one platform serve all rows, so requests and waiting paths are cleared
        // each time; the scripts start empty because every row gets a new view.
        platform.http.sent.clear();
        delegate.pendingFile.reset();
        delegate.pendingSeq.reset();
        testing::FakeWebView& view = showPage(c.localPage ? std::optional<std::string>(kHome) : "about:blank");

        // Relative arguments are resolved against the launch folder: ../bob/x.vlseq from /home/ada
        // becomes /home/bob/x.vlseq.
        const platform::LaunchRequests requests = platform::launchRequestsFor(c.arguments, "/home/ada");
        delegate.applicationOpenFiles(requests.files);

        std::vector<std::string> handed;
        if (c.handedOff) handed.push_back(*handOffScript(*c.handedOff));
        // The whole list of scripts is compared, so a row without a hand-off also proves that no
        // script ran.
        EXPECT_EQ(view.scripts, handed);
        EXPECT_EQ(postedPaths(), c.posted ? std::vector<std::string>{*c.posted} : std::vector<std::string>{});
        EXPECT_EQ(delegate.pendingFile, c.pendingFile);
        EXPECT_EQ(delegate.pendingSeq, c.pendingSeq);
    }
}

TEST_F(IntakeTest, TheOpenFileRequestIsOnePostOfTheCompactOneMemberBody) {
    showPage(kHome);
    delegate.applicationOpenFiles({"/Users/u/a b.jpg"});
    const auto requests = openFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:4860/api/open-file");
    EXPECT_EQ(requests[0].timeoutSeconds, 60);
    // The slashes stay unescaped here, unlike in the script for the page's hook, where each one is
    // written as \/.
    EXPECT_EQ(requests[0].body, R"({"file":"/Users/u/a b.jpg"})");
    // The reply is bounded at 64 * 1024 = 65536 bytes; the reply test below goes past this limit
    // on purpose.
    EXPECT_EQ(requests[0].maxBodyBytes, 64u * 1024u);
}

TEST_F(IntakeTest, APathThatIsNotUTF8IsNotPostedSinceJSONCannotNameItExactly) {
    showPage(kHome);
    // A lone E8 byte is the Latin-1 form of an accented e. In UTF-8 it would have to begin a
    // three-byte sequence, and the dot after it cannot continue one.
    delegate.applicationOpenFiles({"/p/caff\xE8.jpg"});
    EXPECT_THAT(openFileRequests(), IsEmpty());
    EXPECT_EQ(openFileBody("/p/caff\xE8.jpg"), std::nullopt);
}

TEST_F(IntakeTest, TwoDocumentsWhileNoLocalPageIsShownLeaveOnlyTheLaterWaiting) {
    // No web view exists at this point, and about:blank is shown for the second document; both
    // count as having no local page.
    delegate.applicationOpenFiles({"/p/one.jpg"});
    showPage("about:blank");
    delegate.applicationOpenFiles({"/p/two.jpg"});
    EXPECT_EQ(delegate.pendingFile, "/p/two.jpg");
    EXPECT_THAT(openFileRequests(), IsEmpty());
}

TEST_F(IntakeTest, ALocalPageStillLoadingTakesTheDocumentAtOnce) {
    // For documents only the page's address decides, not whether it has finished loading. Sequence
    // files differ: they wait for the load to end, because they need the hook in the page.
    showPage("http://127.0.0.1:4860/?p=a1", /*loading=*/true);
    delegate.applicationOpenFiles({"/p/a.jpg"});
    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/p/a.jpg"});
    EXPECT_EQ(delegate.pendingFile, std::nullopt);
}

TEST_F(IntakeTest, OtherHostsAreNoLocalPage) {
    for (const char* url : {"http://localhost:4860/", "http://127.0.0.2:4860/", "about:blank", "file:///tmp/x"}) {
        delegate.pendingFile.reset();
        showPage(url);
        delegate.applicationOpenFiles({"/p/a.jpg"});
        EXPECT_EQ(delegate.pendingFile, "/p/a.jpg") << url;
    }
    EXPECT_THAT(openFileRequests(), IsEmpty());
}

// --- The open-file reply ---------------------------------------------------------------------

struct ReplyCase {
    const char* what;
    std::optional<HTTPResponse> reply;
    std::optional<std::string> shown;  // the album page loaded, if any
};

TEST_F(IntakeTest, OnlyAStringIdInTheReplyShowsAnAlbum) {
    // The padding alone is 65536 characters, so the JSON around it takes the body over the bound.
    // It holds a valid id, so only the length can be the reason that no album is shown.
    const std::string tooLong = R"({"id":"a1","pad":")" + std::string(64 * 1024, 'x') + R"("})";
    // The id alone decides: a 500 status with an id still shows the album, and an empty string is
    // an id too. A number, a missing member or a body that is not a JSON object shows nothing.
    const ReplyCase cases[] = {
        {"id string", HTTPResponse{200, R"({"id":"a1","title":"Lago"})"}, "http://127.0.0.1:4860/?p=a1"},
        {"status is not looked at", HTTPResponse{500, R"({"id":"b2"})"}, "http://127.0.0.1:4860/?p=b2"},
        {"empty id", HTTPResponse{200, R"({"id":""})"}, "http://127.0.0.1:4860/?p="},
        {"id not valid in a query is encoded", HTTPResponse{200, R"({"id":"two words"})"},
         "http://127.0.0.1:4860/?p=two%20words"},
        {"id a number", HTTPResponse{200, R"({"id":7})"}, {}},
        {"id missing", HTTPResponse{200, R"({"album":"a1"})"}, {}},
        {"empty body", HTTPResponse{200, ""}, {}},
        {"HTML error page", HTTPResponse{500, "<!doctype html><title>Error</title>"}, {}},
        {"array", HTTPResponse{200, R"(["a1"])"}, {}},
        {"no response", std::nullopt, {}},
        {"longer than the bound", HTTPResponse{200, tooLong}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.journal.clear();
        testing::FakeWebView& view = showPage(kHome);
        // The handler refers to the loop variable, so the queue has to be drained within the same
        // round, as it is below.
        platform.http.respond = [&](int, const platform::HTTPRequest&) { return c.reply; };
        delegate.applicationOpenFiles({"/p/a.jpg"});
        // The request has been made by now, but its reply has to wait for the queue to run, so
        // nothing may be visible yet.
        EXPECT_THAT(platform.journal, IsEmpty()) << "the reply acts on the main queue only";
        platform.queue.runUntilIdle();
        if (c.shown) {
            // The order is part of the check: the album is requested first, then the application
            // comes forward.
            EXPECT_THAT(platform.journal, ElementsAre("web.loadRequest " + *c.shown, "app.activate"));
            ASSERT_EQ(view.loads.size(), 1u);
            EXPECT_EQ(view.loads[0].timeout, 60);
        } else {
            EXPECT_THAT(platform.journal, IsEmpty());
        }
    }
}

TEST_F(IntakeTest, AlbumIdFromReplyReadsOnlyAStringId) {
    EXPECT_EQ(albumIdFromReply(R"({"id":"x\u00e8"})"), "x\xC3\xA8");
    EXPECT_EQ(albumIdFromReply(R"({"id":null})"), std::nullopt);
    EXPECT_EQ(albumIdFromReply(R"("a1")"), std::nullopt);
    // Broken JSON gives nullopt and must not escape as an exception.
    EXPECT_EQ(albumIdFromReply("{"), std::nullopt);
}

// The road of one document: opened before the window exists, posted once after the home page
// request, its album shown.
TEST_F(IntakeTest, ADocumentThatStartsTheApplicationIsPostedOnceAfterTheHomePageRequest) {
    delegate.applicationOpenFiles({"/p/mare.jpg"});
    EXPECT_EQ(delegate.pendingFile, "/p/mare.jpg");
    // The same call delivers the launch, the waiting document's post and its reply, since the
    // queue is run until nothing is left.
    launchOnOwnServer(HTTPResponse{200, R"({"id":"k9"})"});

    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/p/mare.jpg"});
    EXPECT_EQ(delegate.pendingFile, std::nullopt);
    EXPECT_THAT(loadedAddresses(), ElementsAre(kHome, "http://127.0.0.1:4860/?p=k9"));
    // The launch writes other lines to the journal as well, so only page requests and activations
    // are kept. A single activation, after the album, must remain.
    std::vector<std::string> order;
    for (const auto& line : platform.journal) {
        if (line.starts_with("web.loadRequest") || line == "app.activate") order.push_back(line);
    }
    EXPECT_THAT(order, ElementsAre("web.loadRequest http://127.0.0.1:4860/",
                                   "web.loadRequest http://127.0.0.1:4860/?p=k9", "app.activate"));
}

// --- Files dropped onto the window, photos chosen by the page -------------------------------

TEST_F(IntakeTest, FilesDroppedOntoThePageAreAnOpenDocumentsRequest) {
    testing::FakeWebView& view = showPage(kHome);
    delegate.webViewDidReceiveDroppedFiles(view, {"/p/a.jpg", "/p/b.jpg"});
    // The second dropped file is ignored, as with files opened at launch.
    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/p/a.jpg"});
    delegate.webViewDidReceiveDroppedFiles(view, {"/p/gita.vlseq"});
    EXPECT_THAT(view.scripts, ElementsAre(*handOffScript("/p/gita.vlseq")));
}

TEST_F(IntakeTest, ChosenPhotosArePostedOneAfterAnotherAndTheFirstOnesAlbumShown) {
    testing::FakeWebView& view = showPage(kHome);
    // One second per reply makes the order visible in time: posts sent together would all be
    // stamped 0.
    platform.http.latency = 1.0;
    platform.http.respond = [](int, const platform::HTTPRequest& request) -> std::optional<HTTPResponse> {
        const std::string file = nlohmann::json::parse(*request.body).at("file");
        // Character 3 of "/p/a.jpg" is "a", so its album is a1, and b.jpg would give b1. The
        // address loaded at the end therefore tells which photo it came from.
        return HTTPResponse{200, nlohmann::json{{"id", file.substr(3, 1) + "1"}}.dump()};
    };
    delegate.webViewAskedToChoosePhotos(view);
    ASSERT_EQ(platform.application.photoChoosers.size(), 1u);
    // Calling the stored chooser plays the user's answer.
    platform.application.photoChoosers[0]({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"});

    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/p/a.jpg"}) << "the next waits for the reply";
    platform.queue.runUntilIdle();
    EXPECT_EQ(postedPaths(), (std::vector<std::string>{"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}));
    std::vector<double> times;
    for (const auto& sent : platform.http.sent) times.push_back(sent.at);
    // Each post leaves when the reply to the one before arrives, at 0, 1 and 2 seconds.
    EXPECT_THAT(times, ElementsAre(0.0, 1.0, 2.0));
    EXPECT_THAT(loadedAddresses(), ElementsAre("http://127.0.0.1:4860/?p=a1"));
    EXPECT_THAT(platform.journal, ElementsAre("app.choosePhotos", "web.loadRequest http://127.0.0.1:4860/?p=a1",
                                              "app.activate"));
}

TEST_F(IntakeTest, APhotoWithoutAnAlbumDoesNotStopTheOthers) {
    testing::FakeWebView& view = showPage(kHome);
    platform.http.respond = [](int index, const platform::HTTPRequest&) -> std::optional<HTTPResponse> {
        // The first post gets no response. The path that is not UTF-8 is skipped without a
        // request, so ok.jpg is request number 1 and does get an album.
        if (index == 0) return std::nullopt;
        return HTTPResponse{200, R"({"id":"z9"})"};
    };
    delegate.webViewAskedToChoosePhotos(view);
    platform.application.photoChoosers.at(0)({"/p/broken.jpg", "/p/caff\xE8.jpg", "/p/ok.jpg"});
    platform.queue.runUntilIdle();
    EXPECT_EQ(postedPaths(), (std::vector<std::string>{"/p/broken.jpg", "/p/ok.jpg"})) << "not UTF-8: skipped";
    // z9 came back for the last photo, yet it is not shown: the lost first reply does not pass its
    // role on to a later one.
    EXPECT_THAT(loadedAddresses(), IsEmpty()) << "only the first photo's album is shown";
}

TEST_F(IntakeTest, OnlyALocalPageGetsAChooserAndCancellingOpensNothing) {
    testing::FakeWebView& status = showPage("about:blank");
    delegate.webViewAskedToChoosePhotos(status);
    EXPECT_THAT(platform.application.photoChoosers, IsEmpty());

    testing::FakeWebView& view = showPage(kHome);
    delegate.webViewAskedToChoosePhotos(view);
    // An empty list is how a cancelled chooser answers.
    platform.application.photoChoosers.at(0)({});
    platform.queue.runUntilIdle();
    EXPECT_THAT(platform.http.sent, IsEmpty());
}

TEST_F(IntakeTest, AChosenFolderIsPostedAsOneDocumentAndItsAlbumShown) {
    testing::FakeWebView& status = showPage("about:blank");
    delegate.webViewAskedToChooseFolder(status);
    EXPECT_THAT(platform.application.folderChoosers, IsEmpty()) << "only a local page may ask";

    testing::FakeWebView& view = showPage(kHome);
    platform.http.respond = [](int, const platform::HTTPRequest&) -> std::optional<HTTPResponse> {
        return HTTPResponse{200, R"({"id":"f3"})"};
    };
    delegate.webViewAskedToChooseFolder(view);
    // A cancelled folder chooser answers nullopt, where the photo chooser answers an empty list.
    platform.application.folderChoosers.at(0)(std::nullopt);
    platform.queue.runUntilIdle();
    EXPECT_THAT(platform.http.sent, IsEmpty()) << "cancelled";

    delegate.webViewAskedToChooseFolder(view);
    // The cancelled chooser stays recorded at index 0, so the second request is found at index 1.
    platform.application.folderChoosers.at(1)(std::string("/p/Vacanze 2024"));
    platform.queue.runUntilIdle();
    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/p/Vacanze 2024"});
    EXPECT_THAT(loadedAddresses(), ElementsAre("http://127.0.0.1:4860/?p=f3"));
}

// --- The sequence hand-off -------------------------------------------------------------------

TEST_F(IntakeTest, AReadyPageGetsTheHookCallAtOnceAndTheApplicationComesForward) {
    testing::FakeWebView& view = showPage(kHome);
    delegate.receiveSeq("/p/lago.vlseq");
    // The path travels as a one-element JSON array from which the script takes element 0. The
    // check before the call makes the script do nothing on a page that has no hook.
    EXPECT_THAT(view.scripts, ElementsAre(R"(window.vlReceive && window.vlReceive(["\/p\/lago.vlseq"][0]))"));
    EXPECT_THAT(platform.journal, ElementsAre("app.activate"));
    EXPECT_EQ(delegate.pendingSeq, std::nullopt);
}

TEST_F(IntakeTest, APathWaitsUntilSixTenthsOfASecondAfterALocalLoadFinishes) {
    testing::FakeWebView& view = showPage(kHome, /*loading=*/true);
    // The page is still loading, so the path is stored and no script runs; the second call
    // overwrites it, as there is room for just one.
    delegate.receiveSeq("/p/one.vlseq");
    delegate.receiveSeq("/p/two.vlseq");  // replaces the first
    EXPECT_EQ(delegate.pendingSeq, "/p/two.vlseq");
    EXPECT_THAT(platform.journal, IsEmpty()) << "not brought forward while it waits";

    // The flag is cleared before finishLoad(), because the delayed task looks at it again and
    // would put the path back if the page were still loading.
    view.loading = false;
    view.finishLoad();
    EXPECT_EQ(delegate.pendingSeq, std::nullopt) << "the path rides on the delayed task";
    // 0.599 seconds is just short of the delay, and the next 0.001 completes the 0.6.
    platform.queue.advance(0.599);
    EXPECT_THAT(view.scripts, IsEmpty());
    platform.queue.advance(0.001);
    EXPECT_THAT(view.scripts, ElementsAre(*handOffScript("/p/two.vlseq")));
    EXPECT_THAT(platform.journal, ElementsAre("app.activate"));
}

TEST_F(IntakeTest, FinishedLoadsOfOtherPagesDoNotReleaseAWaitingPath) {
    for (std::optional<std::string> url : {std::optional<std::string>("http://localhost:4860/"),
                                           std::optional<std::string>("about:blank"), std::optional<std::string>()}) {
        delegate.pendingSeq = "/p/a.vlseq";
        testing::FakeWebView& view = showPage(url);
        view.finishLoad();
        // The queue is emptied so that a hand-off wrongly put on a delay would show itself here.
        platform.queue.runUntilIdle();
        EXPECT_EQ(delegate.pendingSeq, "/p/a.vlseq") << url.value_or("no address");
        EXPECT_THAT(view.scripts, IsEmpty());
    }
}

TEST_F(IntakeTest, ANavigationBegunWithinTheDelaySendsThePathBackToWait) {
    testing::FakeWebView& view = showPage(kHome);
    delegate.pendingSeq = "/p/a.vlseq";
    view.finishLoad();
    platform.queue.advance(0.3);
    view.loading = true;  // the page moved on
    // The two steps add up to the 0.6 at which the task runs. It finds the page loading again and
    // stores the path once more in place of calling a hook on a page that is going away.
    platform.queue.advance(0.3);
    EXPECT_EQ(delegate.pendingSeq, "/p/a.vlseq");
    EXPECT_THAT(view.scripts, IsEmpty());

    view.loading = false;
    // Another finished load starts a full new delay of 0.6 seconds; the 0.6 already spent does not
    // count.
    view.finishLoad();
    platform.queue.advance(0.6);
    EXPECT_THAT(view.scripts, ElementsAre(*handOffScript("/p/a.vlseq")));
}

TEST_F(IntakeTest, AFinishWithNothingWaitingSchedulesNothing) {
    showPage(kHome).finishLoad();
    EXPECT_TRUE(platform.queue.idle());
}

TEST_F(IntakeTest, ASequenceFileThatStartsTheApplicationReachesTheHookAfterTheHomePageLoads) {
    delegate.applicationOpenFiles({"/p/lago.vlseq"});
    launchOnOwnServer();
    EXPECT_THAT(loadedAddresses(), ElementsAre(kHome));
    EXPECT_THAT(web->scripts, IsEmpty());
    // The queue has run dry and the home page has been requested, yet the path still waits,
    // because only a finished load releases it.
    EXPECT_EQ(delegate.pendingSeq, "/p/lago.vlseq");

    const double loaded = platform.queue.now();
    web->finishLoad();
    platform.queue.runUntilIdle();
    // runUntilIdle() leaves the clock at the last task it ran, not at its limit, so the difference
    // is exactly the hand-off delay.
    EXPECT_DOUBLE_EQ(platform.queue.now(), loaded + 0.6);
    EXPECT_THAT(web->scripts, ElementsAre(*handOffScript("/p/lago.vlseq")));
}

// The hook receives exactly the path, evaluated by a real JavaScript engine.
TEST(HandOffScriptTest, NodeEvaluatesEachScriptToTheExactPath) {
    const char* node = "/usr/bin/node";
    if (::access(node, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/node to evaluate the scripts";
    // The last path is given its length, 17, because a plain C string would end at the NUL after
    // six characters. The empty path must survive the trip as well.
    std::vector<std::string> paths = {
        "/tmp/it's \"quoted\".vlseq",
        "/tmp/back\\slash\\\\two.vlseq",
        "/home/anna/Foto/caff\xC3\xA8/citt\xC3\xA0 e\xCC\x80.vlseq",
        "/x/line\xE2\x80\xA8sep\xE2\x80\xA9para.vlseq",
        "/x/</script><script>window.vlReceive('other')</script>.vlseq",
        "/x/new\nline\ttab\r\x01\x7F.vlseq",
        "/x/\xE6\x9D\xB1\xE4\xBA\xAC/\xF0\x9F\x98\x80.vlseq",
        "/x/${x}`y`')];(.vlseq",
        "",
        std::string("/x/nul\0byte.vlseq", 17),
    };
    // And a batch of made-up paths, the same every run: code points from every range that
    // JSON or JavaScript treats apart (controls, quotes, "/", "<", DEL, U+2028/9, the BMP's
    // top, the astral planes).
    std::mt19937 random(16);
    // The surrogates D800 to DFFF are left out because UTF-8 cannot encode them. U+2028 and U+2029
    // form a range of their own, so that they turn up often and not once in thousands.
    const std::pair<char32_t, char32_t> ranges[] = {
        {0x00, 0x1F}, {0x20, 0x7F}, {0x80, 0x7FF}, {0x2028, 0x2029}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    for (int n = 0; n < 2000; ++n) {
        std::string path = "/";
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            const auto& [low, high] = ranges[random() % std::size(ranges)];
            const auto c = static_cast<char32_t>(low + random() % (high - low + 1));
            char units[4];
            int count = 0;
            // UTF-8 encoding by size, one to four bytes. U+2028 takes the three-byte branch: E0 |
            // 2 = E2, then 80 | 0 = 80, then 80 | 28 = A8, the very bytes the check on each script
            // looks for.
            if (c < 0x80) units[count++] = static_cast<char>(c);
            else if (c < 0x800) { units[count++] = static_cast<char>(0xC0 | (c >> 6)); units[count++] = static_cast<char>(0x80 | (c & 0x3F)); }
            else if (c < 0x10000) { units[count++] = static_cast<char>(0xE0 | (c >> 12)); units[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)); units[count++] = static_cast<char>(0x80 | (c & 0x3F)); }
            else { units[count++] = static_cast<char>(0xF0 | (c >> 18)); units[count++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F)); units[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)); units[count++] = static_cast<char>(0x80 | (c & 0x3F)); }
            // The length is passed explicitly because `units` has no terminator and the character
            // may itself be NUL.
            path.append(units, static_cast<std::size_t>(count));
        }
        paths.push_back(path + ".vlseq");
    }
    testing::TempFolder folder;
    const auto scriptsFile = folder.path / "scripts.txt";
    {
        // The stream is confined to this block so that the file is flushed and closed before node
        // reads it.
        std::ofstream out(scriptsFile, std::ios::binary);
        for (const auto& path : paths) {
            const std::optional<std::string> script = handOffScript(path);
            ASSERT_TRUE(script) << path;
            // The file holds one script per line, so a raw line feed inside a script would split
            // it in two and shift all later results.
            EXPECT_EQ(script->find('\n'), std::string::npos);
            EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
            EXPECT_EQ(script->find("</"), std::string::npos);
            out << *script << '\n';
        }
    }
    // Each script in a fresh context with a stub hook; a context without the hook must not throw.
    const auto program = folder.path / "evaluate.js";
    // Splitting at line feeds leaves an empty piece after the last one, which the filter drops, so
    // the results match the paths one for one. Each result is the list of arguments the hook
    // received.
    std::ofstream(program) << R"(
const fs = require('fs'), vm = require('vm');
const got = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length).map(script => {
  const received = [];
  vm.runInNewContext(script, { window: { vlReceive: p => { received.push(p); } } });
  vm.runInNewContext(script, { window: {} });
  return received;
});
process.stdout.write(JSON.stringify(got));
)";
    // The arguments need no quotes: the folder's name is /tmp/vellumo-test- and six generated
    // characters, without spaces.
    const std::string command = std::string(node) + " " + program.string() + " " + scriptsFile.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // The output is read to its end before pclose(), which returns node's exit status; a script
    // that throws makes it nonzero.
    ASSERT_EQ(::pclose(pipe), 0) << output;

    const auto received = nlohmann::json::parse(output);
    // 10 fixed paths and 2000 made-up ones, so 2010 lists are expected.
    ASSERT_EQ(received.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Comparing with a one-element array also checks that the hook was called exactly once.
        EXPECT_EQ(received[i], nlohmann::json::array({paths[i]})) << "path " << i;
    }
}

TEST(HandOffScriptTest, IsTheHookCallAroundTheOneElementArray) {
    EXPECT_EQ(handOffScript("/a b/c\"d\\e"), R"(window.vlReceive && window.vlReceive(["\/a b\/c\"d\\e"][0]))");
    EXPECT_EQ(handOffScript("/p/\xE8.vlseq"), std::nullopt) << "not UTF-8";
}

// --- Links -----------------------------------------------------------------------------------

struct LinkCase {
    const char* url;
    // A row with {} expects a link that asks for nothing.
    Link link;
};

TEST(LinkParserTest, OnlyTheHostDecidesAndTheFirstIdItemWithAValueCounts) {
    // The first id item decides even when it has no value, so ?id&id=b gives nothing, while
    // ?flag&id=a passes over the other name. Names are decoded before they are compared (i%64 is
    // id), and a plus sign stays a plus. An album is the last non-empty part of the path: /a/b2/
    // gives b2. The scheme is not looked at, but the host's case matters.
    const LinkCase cases[] = {
        {"vellumo://import?id=4f2a-77", ImportLink{"4f2a-77"}},
        {"vellumo://import", {}},
        {"vellumo://import?", {}},
        {"vellumo://import?id", {}},
        {"vellumo://import?id=", ImportLink{""}},
        {"vellumo://import?x=1&id=a&id=b", ImportLink{"a"}},
        {"vellumo://import?flag&id=a", ImportLink{"a"}},
        {"vellumo://import?id&id=b", {}},
        {"vellumo://import?ID=a", {}},
        {"vellumo://import?i%64=a%2Fb", ImportLink{"a/b"}},
        {"vellumo://import?id=..%2Fx", ImportLink{"../x"}},
        {"vellumo://import?id=a+b", ImportLink{"a+b"}},
        {"vellumo://import/?id=a", ImportLink{"a"}},
        {"vellumo://IMPORT?id=a", {}},
        {"vellumo:import?id=a", {}},
        {"vellumo:///import?id=a", {}},
        {"vellumo://album/xq81", AlbumLink{"xq81"}},
        {"vellumo://album/xq-81", AlbumLink{"xq-81"}},
        {"vellumo://album", AlbumLink{""}},
        {"vellumo://album/", AlbumLink{""}},
        {"vellumo://album/a/b2/", AlbumLink{"b2"}},
        {"vellumo://album/caff%C3%A8?p=1#f", AlbumLink{"caff\xC3\xA8"}},
        {"vellumo://Album/x", {}},
        {"montrel://album/x", AlbumLink{"x"}},
        {"vellumo://other/x", {}},
        {"not a link", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLink(c.url), c.link) << c.url;
}

struct CleaningCase {
    const char* what;
    // Both forms drop whatever is neither a letter nor a number with its marks; the send form also
    // keeps the dash, so xq-81 becomes xq-81 and xq81.
    std::string raw, send, album;
};

TEST(IdentifierCleaningTest, KeepsLettersAndNumbersOfAnyScriptWithTheirMarks) {
    // Characters are judged together with what is joined to them: a dash carrying an accent goes
    // even from the send form. Input that is not valid UTF-8 gives an empty result, not its valid
    // part. Some literals are split, as in "\xFF" "cd", because the hex escape would otherwise
    // swallow the letters after it.
    const CleaningCase cases[] = {
        {"send id as it comes", "4f2a-77", "4f2a-77", "4f2a77"},
        {"album with a dash", "xq-81", "xq-81", "xq81"},
        {"dot segments", "../x", "x", "x"},
        {"empty", "", "", ""},
        {"punctuation and spaces", "a b/c.d%e&f=g#h", "abcdefgh", "abcdefgh"},
        {"precomposed accent", "caff\xC3\xA8", "caff\xC3\xA8", "caff\xC3\xA8"},
        {"combining mark stays with its letter", "caffe\xCC\x80", "caffe\xCC\x80", "caffe\xCC\x80"},
        {"a mark on a dash goes with it", "a-\xCC\x81" "b", "ab", "ab"},
        {"a mark with no letter", "\xCC\x81" "a", "a", "a"},
        {"Japanese letters", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
        {"Greek and Cyrillic", "\xCE\xB1\xCE\xB2-\xD0\xB6", "\xCE\xB1\xCE\xB2-\xD0\xB6", "\xCE\xB1\xCE\xB2\xD0\xB6"},
        {"Arabic-Indic digits", "\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},
        {"a fraction and a Roman numeral are numbers", "\xC2\xBD\xE2\x85\xAB", "\xC2\xBD\xE2\x85\xAB",
         "\xC2\xBD\xE2\x85\xAB"},
        {"emoji and symbols go", "a\xF0\x9F\x98\x80\xE2\x82\xAC" "b", "ab", "ab"},
        {"Hangul syllable from jamo", "\xE1\x84\x80\xE1\x85\xA1", "\xE1\x84\x80\xE1\x85\xA1", "\xE1\x84\x80\xE1\x85\xA1"},
        {"a letter joined to a slash goes whole", "\xE0\xB5\x8E/x", "x", "x"},
        {"NUL and controls", std::string("a\0b\x01\x7F", 5), "ab", "ab"},
        {"invalid UTF-8", "ab\xFF" "cd", "", ""},
        {"truncated sequence", "ab\xC3", "", ""},
        {"encoded surrogate", "a\xED\xA0\x80", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanSendId(c.raw), c.send) << c.what;
        EXPECT_EQ(cleanAlbumId(c.raw), c.album) << c.what;
    }
}

TEST(IdentifierCleaningTest, AMegabyteIdIsCleanedWhole) {
    std::string raw, send, album;
    // Each round adds 6 bytes to the raw text, 4 to the send form and 3 to the album form, so the
    // loop ends after 166,667 rounds at 1,000,002 bytes.
    while (raw.size() < 1'000'000) {
        raw += "e\xCC\x80-/.";  // a letter with its mark, a dash, a slash and a dot
        send += "e\xCC\x80-";
        album += "e\xCC\x80";
    }
    EXPECT_EQ(cleanSendId(raw), send);
    EXPECT_EQ(cleanAlbumId(raw), album);
}

TEST_F(IntakeTest, AnImportLinkWhoseFileExistsHandsItsPathOn) {
    const struct {
        const char* url;
        std::string file;
    } cases[] = {
        {"vellumo://import?id=4f2a-77", "4f2a-77.vlseq"},
        {"vellumo://import?id=..%2Fx", "x.vlseq"},
        {"vellumo://import?x=1&id=a&id=b", "a.vlseq"},
        {"vellumo://import?id=%E6%9D%B1-1", "\xE6\x9D\xB1-1.vlseq"},
    };
    for (const auto& c : cases) {
        const std::string path = (sendFolder() / c.file).string();
        // Just this one path exists, so a wrongly built name would end in the alert and leave
        // nothing waiting. The id ..%2Fx is cleaned to x and so names x.vlseq in the send folder
        // itself.
        platform.files.existing = {path};
        delegate.pendingSeq.reset();
        delegate.applicationOpenURL(c.url);
        // No page is shown in this loop, so the path found has to wait; the last part repeats the
        // link with a page ready and expects the script.
        EXPECT_EQ(delegate.pendingSeq, path) << c.url;
    }
    EXPECT_THAT(platform.application.modalAlerts, IsEmpty());

    testing::FakeWebView& view = showPage(kHome);
    platform.files.existing = {(sendFolder() / "b.vlseq").string()};
    delegate.applicationOpenURL("vellumo://import?id=b");
    EXPECT_THAT(view.scripts, ElementsAre(*handOffScript((sendFolder() / "b.vlseq").string())));
}

TEST_F(IntakeTest, AnImportLinkWhoseFileIsMissingShowsTheAlertAndNothingElse) {
    testing::FakeWebView& view = showPage(kHome);
    // Another file is present in the folder, so the alert has to depend on the very file the link
    // names.
    platform.files.existing = {(sendFolder() / "other.vlseq").string()};
    // An empty id is still an id: it leads to a file that is missing and so to the alert, unlike
    // ?id without a value, which is ignored.
    for (const char* url : {"vellumo://import?id=4f2a-77", "vellumo://import?id="}) {
        platform.journal.clear();
        delegate.applicationOpenURL(url);
        // The journal holds the alert alone, so the application is not brought forward as well.
        EXPECT_THAT(platform.journal, ElementsAre("app.runModal Non trovo la sequenza mandata da Montrel")) << url;
    }
    ASSERT_EQ(platform.application.modalAlerts.size(), 2u);
    const platform::Alert& alert = platform.application.modalAlerts[0];
    EXPECT_EQ(alert.informativeText,
              "Il file dell'invio non c'\xC3\xA8 pi\xC3\xB9. Rimandala da Montrel (\xE2\x8C\x98\xE2\x87\xA7" "B), oppure "
              "salvala come file .vlseq e aprila con un doppio clic.");
    EXPECT_THAT(alert.buttons, ElementsAre("OK"));
    EXPECT_THAT(view.scripts, IsEmpty());
    EXPECT_EQ(delegate.pendingSeq, std::nullopt);
    EXPECT_TRUE(platform.queue.idle());
}

TEST_F(IntakeTest, LinksThatAskNothingDoNothing) {
    testing::FakeWebView& view = showPage(kHome);
    // None of these reaches the alert: the host is wrong, absent or in capitals, or the id has no
    // value.
    for (const char* url : {"vellumo://import", "vellumo://import?id", "vellumo://IMPORT?id=a", "vellumo:import?id=a",
                            "vellumo://ALBUM/x", "vellumo://other/x", "garbage"}) {
        delegate.applicationOpenURL(url);
    }
    EXPECT_THAT(platform.journal, IsEmpty());
    EXPECT_THAT(view.loads, IsEmpty());
    EXPECT_EQ(delegate.pendingAlbum, std::nullopt);
}

TEST_F(IntakeTest, AnAlbumLinkOnALocalPageShowsTheAlbumAndBringsTheWindowForward) {
    const struct {
        const char* url;
        const char* address;
    } cases[] = {
        {"vellumo://album/xq-81", "http://127.0.0.1:4860/?p=xq81"},
        {"vellumo://album", "http://127.0.0.1:4860/?p="},
        {"vellumo://album/caff%C3%A8", "http://127.0.0.1:4860/?p=caff%C3%A8"},
    };
    // The id is cleaned first and then encoded for the query: xq-81 loses its dash, and the
    // accented letter becomes %C3%A8. An empty id still loads ?p= with nothing after it.
    for (const auto& c : cases) {
        platform.journal.clear();
        showPage(kHome, /*loading=*/true);  // not asked whether it still loads
        delegate.applicationOpenURL(c.url);
        EXPECT_THAT(platform.journal, ElementsAre(std::string("web.loadRequest ") + c.address, "app.activate")) << c.url;
        EXPECT_EQ(web->loads.back().timeout, 60);
    }
    EXPECT_EQ(delegate.pendingAlbum, std::nullopt);
}

TEST_F(IntakeTest, AlbumLinksBeforeALocalPageWaitTheLaterReplacingTheEarlier) {
    delegate.applicationOpenURL("vellumo://album/a1");
    EXPECT_EQ(delegate.pendingAlbum, "a1");
    showPage("about:blank");
    delegate.applicationOpenURL("vellumo://album/b-2");
    // The waiting id is already cleaned, so b-2 is stored as b2, and it has replaced a1.
    EXPECT_EQ(delegate.pendingAlbum, "b2");
    delegate.applicationOpenURL("vellumo://album/");
    // An empty string and nullopt differ here: the first is a request for the page with an empty
    // id, the second means that nothing waits.
    EXPECT_EQ(delegate.pendingAlbum, "") << "an empty id waits like any other";
    EXPECT_THAT(platform.journal, IsEmpty());
}

TEST_F(IntakeTest, AnAlbumLinkThatStartsTheApplicationMakesItsPageTheFirstRequested) {
    delegate.applicationOpenURL("vellumo://album/b2");
    launchOnOwnServer();
    // The album takes the place of the home page as the first address, so a single load is
    // expected. A waiting document differs: there the home page is requested first and the album
    // follows the reply.
    EXPECT_THAT(loadedAddresses(), ElementsAre("http://127.0.0.1:4860/?p=b2"));
    EXPECT_EQ(delegate.pendingAlbum, std::nullopt);
}

}  // namespace
}  // namespace vellumo
