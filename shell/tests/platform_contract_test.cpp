// The pieces of the platform layer that its callers rely on: answers given exactly once, the
// responder chain, language codes and tags, and finding who holds a listening port.

#include "doubles/loopback.hpp"
#include "platform/acceleration.hpp"
#include "platform/completion.hpp"
#include "platform/gtk/draw_probe.hpp"
#include "platform/gtk/gl_renderer.hpp"
#include "platform/gtk/posix_processes.hpp"
#include "platform/locale.hpp"
#include "platform/responder.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumo::platform {
namespace {

// Copies of a Completion share one answer: the first call on any of them counts and later ones are
// ignored. If the last copy goes without an answer, the fallback runs.
TEST(CompletionTest, TheFirstAnswerCountsAndADroppedOneGivesTheFallbackOnce) {
    std::vector<std::string> answers;
    {
        Completion<bool> done([&](bool value) { answers.push_back(value ? "yes" : "no"); },
                              [&] { answers.push_back("fallback"); });
        Completion<bool> copy = done;
        copy(true);
        done(false);
        EXPECT_TRUE(done.given());
    }
    EXPECT_EQ(answers, std::vector<std::string>{"yes"}) << "a given answer leaves no fallback";

    answers.clear();
    {
        Completion<bool> done([&](bool) { answers.push_back("answer"); }, [&] { answers.push_back("fallback"); });
        Completion<bool> copy = done;
        { Completion<bool> another = copy; }
        // The innermost copy is already gone here, but done and copy remain, so the fallback must
        // wait for the end of the outer scope.
        EXPECT_TRUE(answers.empty()) << "copies still hold it";
    }
    EXPECT_EQ(answers, std::vector<std::string>{"fallback"});
}

TEST(CompletionTest, AnAnswerThatDropsTheLastCopyRunsOnce) {
    int calls = 0;
    std::optional<Completion<>> held;
    // An optional lets the callback destroy the Completion whose call is still running. The answer
    // must already count as given by then, or the fallback would add 100 and calls would end at
    // 101.
    held.emplace([&] {
        ++calls;
        held.reset();  // the answer may end the owner, as a dialog's window does
    }, [&] { calls += 100; });
    (*held)();
    EXPECT_EQ(calls, 1);
}

// A responder that answers a fixed list of actions. perform does not check the list; it relies on
// the caller having asked respondsTo first.
class Answering final : public Responder {
public:
    explicit Answering(std::vector<std::string> actions) : actions_(std::move(actions)) {}
    bool respondsTo(std::string_view action) const override {
        return std::find(actions_.begin(), actions_.end(), action) != actions_.end();
    }
    void perform(std::string_view action) override { performed.emplace_back(action); }
    std::vector<std::string> performed;

private:
    std::vector<std::string> actions_;
};

TEST(ResponderChainTest, TheFrontmostResponderThatAnswersPerformsAndNoneMeansDisabled) {
    Answering web({"copy:", "selectAll:"});
    Answering window({"miniaturize:", "copy:"});
    Answering app({"terminate:"});
    Answering delegate({"goHome"});
    // The front comes first. A null entry has to be skipped, not end the search: terminate: and
    // goHome are found behind it.
    const std::vector<Responder*> chain{&web, &window, nullptr, &app, &delegate};
    const struct {
        const char* action;
        Responder* target;
    } cases[] = {
        {"copy:", &web}, {"miniaturize:", &window}, {"terminate:", &app}, {"goHome", &delegate}, {"zoom:", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(targetFor(c.action, chain), c.target) << c.action;

    EXPECT_TRUE(sendAction("copy:", chain));
    EXPECT_FALSE(sendAction("zoom:", chain));
    EXPECT_EQ(web.performed, std::vector<std::string>{"copy:"});
    EXPECT_TRUE(window.performed.empty()) << "only the first that answers";
    const std::vector<Responder*> unfocused{&window, &app, &delegate};
    EXPECT_EQ(targetFor("selectAll:", unfocused), nullptr) << "without the focused view, nobody selects";
}

TEST(LocaleTest, LanguageCodeIsTheLanguagePartOfTheMessagesLocale) {
    const struct {
        std::string_view name;
        std::optional<std::string> code;
    } cases[] = {
        {"it_IT.UTF-8", "it"}, {"it", "it"}, {"it_CH@euro", "it"}, {"en_US.UTF-8", "en"}, {"ita_IT", "ita"},
        {"C", std::nullopt}, {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
    };
    // The code ends at the first of _, . or @ and is not cut to two letters: ita_IT gives ita.
    for (const auto& c : cases) EXPECT_EQ(languageCodeOf(c.name), c.code) << c.name;
}

TEST(LocaleTest, PreferredLanguagesAreTagsInOrderEachOnce) {
    // What GLib lists for LANGUAGE=it_CH:en_US with LANG=de_DE.UTF-8.
    const std::vector<std::string> names{"it_CH", "it", "en_US", "en", "de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"};
    // Each tag drops the codeset and takes a hyphen for the underscore, and only its first
    // occurrence stays. de_DE.UTF-8 and de_DE both give de-DE, de.UTF-8 and de both give de, and C
    // gives nothing, so nine names make six tags.
    EXPECT_EQ(languageTagsFrom(names), (std::vector<std::string>{"it-CH", "it", "en-US", "en", "de-DE", "de"}));
    EXPECT_TRUE(languageTagsFrom({"C", "POSIX"}).empty());
}

TEST(ListeningProcessTest, FindsTheProcessThatHoldsThePortsListenerAndNoOther) {
    const testing::LoopbackSocket listener = testing::bindLoopback();
    ASSERT_GE(listener.fd, 0);
    EXPECT_TRUE(gtk::processHoldsListener(::getpid(), listener.port));

    // A child that holds the listener too, and one that holds nothing.
    const pid_t holder = ::fork();
    // The child inherits the descriptor through fork and pauses for good, so that it holds the
    // listener and never runs on into the test code.
    if (holder == 0) {
        for (;;) ::pause();
    }
    ::close(listener.fd);
    // Forked only after the parent closed its descriptor, so this child inherits no listener. The
    // socket itself lives on through the holder.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        for (;;) ::pause();
    }
    EXPECT_TRUE(gtk::processHoldsListener(holder, listener.port));
    EXPECT_FALSE(gtk::processHoldsListener(::getpid(), listener.port)) << "closed here";
    EXPECT_FALSE(gtk::processHoldsListener(bystander, listener.port));
    EXPECT_FALSE(gtk::processHoldsListener(holder, testing::unusedLoopbackPort()));
    // kill only sends the signal; waitpid waits for the end and reaps the child, so the check
    // below meets a process that no longer exists.
    for (pid_t pid : {holder, bystander}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(gtk::processHoldsListener(holder, listener.port)) << "gone";
}

TEST(ListeningProcessTest, AListenerBelongsToTheUserWhoMadeIt) {
    gtk::PosixSystem system;
    const testing::LoopbackSocket own = testing::bindLoopback();
    ASSERT_GE(own.fd, 0);
    EXPECT_EQ(gtk::listenerOwners(own.port), std::set<unsigned>{::getuid()});
    EXPECT_FALSE(system.portHeldByAnotherUser(own.port));
    const int unused = testing::unusedLoopbackPort();
    EXPECT_TRUE(gtk::listenerOwners(unused).empty());
    EXPECT_FALSE(system.portHeldByAnotherUser(unused));
    ::close(own.fd);

    if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
    constexpr unsigned kNobody = 65534;
    // The child gets its port after the switch of user, so the pipe has to tell the parent which
    // one it is.
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // The listener is made after both, so that it belongs to kNobody.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
        const testing::LoopbackSocket theirs = testing::bindLoopback();
        if (::write(ports[1], &theirs.port, sizeof theirs.port) != sizeof theirs.port) ::_exit(1);
        for (;;) ::pause();
    }
    int port = 0;
    // The read blocks until the child has written, by which time the listener exists.
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_EQ(gtk::listenerOwners(port), std::set<unsigned>{kNobody});
    EXPECT_TRUE(system.portHeldByAnotherUser(port));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(ports[0]);
    ::close(ports[1]);
}

TEST(ListeningProcessTest, AConnectedSocketOnThePortIsNoListener) {
    const testing::LoopbackSocket listener = testing::bindLoopback();
    const pid_t client = ::fork();
    // Without closing the inherited listener the child would hold it itself and the check below
    // would find it. It must keep nothing but a connection to the port.
    if (client == 0) {
        ::close(listener.fd);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        for (;;) ::pause();
    }
    // accept returns once the client has connected, so its socket is in place before the check.
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    EXPECT_FALSE(gtk::processHoldsListener(client, listener.port));
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ::close(accepted);
    ::close(listener.fd);
}

}  // namespace
}  // namespace vellumo::platform

namespace vellumo::platform {
namespace {

// The setting always or never decides first, then a request for software, then the lack of a
// render node. Any other word, even Never with a capital, counts as no setting. nullopt leaves the
// choice to the second step, which judges the renderer by name.
TEST(AccelerationTest, SoftwareGLComposesWithoutTheGPUAndTheSettingOverridesEitherWay) {
    const struct {
        const char* what;
        GLFacts facts;
        std::optional<AccelerationPolicy> expected;
    } cases[] = {
        {"no render node: software only", {.renderNodes = false}, AccelerationPolicy::never},
        {"software asked for", {.softwareForced = true, .renderNodes = true}, AccelerationPolicy::never},
        {"a render node: the renderer decides", {.renderNodes = true}, std::nullopt},
        {"setting always beats no render node", {.setting = "always", .renderNodes = false}, AccelerationPolicy::always},
        {"setting never beats a GPU", {.setting = "never", .renderNodes = true}, AccelerationPolicy::never},
        {"setting always beats forced software", {.setting = "always", .softwareForced = true}, AccelerationPolicy::always},
        {"another setting is automatic", {.setting = "auto", .renderNodes = true}, std::nullopt},
        {"settings are words as written", {.setting = "Never", .renderNodes = true}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(accelerationPolicyFor(c.facts), c.expected) << c.what;

    // The word LLVM alone does not mean software: the radeonsi renderer mentions it and still gets
    // engineDefault, while llvmpipe gets never. No renderer at all, which means no GL context, is
    // treated like software.
    const struct {
        std::optional<std::string_view> renderer;
        AccelerationPolicy expected;
    } renderers[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", AccelerationPolicy::never},
        {"softpipe", AccelerationPolicy::never},
        {"Software Rasterizer", AccelerationPolicy::never},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", AccelerationPolicy::engineDefault},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", AccelerationPolicy::engineDefault},
        {std::nullopt, AccelerationPolicy::never},
    };
    for (const auto& r : renderers)
        EXPECT_EQ(accelerationPolicyForRenderer(r.renderer), r.expected) << r.renderer.value_or("(no context)");
}

// GTK's GL is turned off where the policy is already never, and stays as it is where the policy is
// always or still open. A GDK_GL set by the user overrides even that, as the last row shows with
// no render node.
TEST(AccelerationTest, ToolkitGLIsLeftOffOnlyWhenTheFactsAlreadyKeepThePagesOffTheGPU) {
    const struct {
        const char* what;
        GLFacts facts;
        bool gdkGLSet;
        bool off;
    } cases[] = {
        {"no render node", {.renderNodes = false}, false, true},
        {"software asked for", {.softwareForced = true, .renderNodes = true}, false, true},
        {"setting never", {.setting = "never", .renderNodes = true}, false, true},
        {"a render node: the renderer is asked later, GTK as it is", {.renderNodes = true}, false, false},
        {"setting always without a render node", {.setting = "always", .renderNodes = false}, false, false},
        {"the user's GDK_GL stands", {.renderNodes = false}, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(toolkitGLOff(c.facts, c.gdkGLSet), c.off) << c.what;

    // Only an entry named exactly GDK_GL goes, so the match has to start with the entry and end at
    // the equals sign: GDK_GLX and XGDK_GL stay. The order of the rest is kept.
    EXPECT_EQ(withoutToolkitGL({"HOME=/home/u", "GDK_GL=disable", "GDK_GLX=1", "XGDK_GL=1", "PATH=/usr/bin"}),
              (std::vector<std::string>{"HOME=/home/u", "GDK_GLX=1", "XGDK_GL=1", "PATH=/usr/bin"}));
}

TEST(AccelerationTest, TheRendererOfThisTestsDisplayIsAskedOfARealContext) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/run-tests provides Xvfb)";
    // Xvfb has no GPU: Mesa renders in software there, and says so.
    const auto renderer = gtk::glRenderer();
    ASSERT_TRUE(renderer.has_value()) << "no GL context on the test's display";
    EXPECT_TRUE(isSoftwareRenderer(*renderer)) << *renderer;
}

TEST(DrawProbeTest, TurnedOnOnlyByASetValueAndPrintsOneLineAMark) {
    const struct {
        const char* value;
        bool wanted;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
    // Only unset, empty and exactly 0 leave the probe off; 00 is another text and turns it on.
    for (const auto& c : cases) EXPECT_EQ(gtk::drawProbeWanted(c.value), c.wanted) << (c.value ? c.value : "(unset)");

    ::testing::internal::CaptureStderr();
    // The number is printed as given. The third argument is optional and adds one space and its
    // text; without it the line ends right after the number.
    gtk::drawProbeMark("draw", 123456789);
    gtk::drawProbeMark("load-committed", 42, "http://127.0.0.1:4860/");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vellumo-probe draw 123456789\nvellumo-probe load-committed 42 http://127.0.0.1:4860/\n");
}

}  // namespace
}  // namespace vellumo::platform
