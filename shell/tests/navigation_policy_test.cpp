/*
 * Checks which navigations stay in the web view and which are handed to the desktop. One table of
 * cases drives both the pure function navigationDecisionFor and the delegate's decidePolicyFor, so
 * the decision and its effect are held to the same expectations. Delegate tests launch first,
 * because they use delegate.web, and read platform.workspace.opened to see what was handed over.
 * Requests for a new window follow a separate rule that ignores the host.
 */
#include "web/navigation_policy.hpp"

#include "doubles/delegate_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

using platform::NavigationAction;
using platform::NavigationPolicy;
using platform::NavigationType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kLink = NavigationType::linkActivated;

struct PolicyCase {
    const char* name;
    NavigationAction action;
    NavigationPolicy policy;
    // True where the address must be handed over exactly as given; those rows all carry an
    // address, which the delegate test below dereferences.
    bool opensExternally;
};

const PolicyCase kPolicyCases[] = {
    {"local page", {"http://127.0.0.1:4860/?p=a1", kLink}, NavigationPolicy::allow, false},
    {"local root without port", {"http://127.0.0.1/", kLink}, NavigationPolicy::allow, false},
    {"local, another port", {"http://127.0.0.1:9999/x", kLink}, NavigationPolicy::allow, false},
    {"local, another scheme", {"https://127.0.0.1/", kLink}, NavigationPolicy::allow, false},
    {"local with user info", {"http://u@127.0.0.1:4860/", kLink}, NavigationPolicy::allow, false},
    {"outside web address", {"https://example.org/a?b#c", kLink}, NavigationPolicy::cancel, true},
    {"localhost", {"http://localhost:4860/", kLink}, NavigationPolicy::cancel, true},
    {"LOCALHOST, other port", {"http://LOCALHOST:80/", kLink}, NavigationPolicy::cancel, true},
    {"another loopback address", {"http://127.0.0.2:4860/", kLink}, NavigationPolicy::cancel, true},
    {"IPv6 loopback", {"http://[::1]:4860/", kLink}, NavigationPolicy::cancel, true},
    {"lookalike host", {"http://127.0.0.1.example.org/", kLink}, NavigationPolicy::cancel, true},
    {"short form of loopback", {"http://127.1/", kLink}, NavigationPolicy::cancel, true},
    {"mail link", {"mailto:someone@example.org", kLink}, NavigationPolicy::cancel, true},
    {"no host at all", {"about:blank", kLink}, NavigationPolicy::cancel, true},
    {"own link scheme", {"vellumo://album/a1", kLink}, NavigationPolicy::cancel, true},
    {"does not parse", {"http://[bad/", kLink}, NavigationPolicy::cancel, true},
    {"link without address", {std::nullopt, kLink}, NavigationPolicy::allow, false},
    {"form to outside", {"https://example.org/post", NavigationType::formSubmitted}, NavigationPolicy::allow, false},
    {"script navigation outside", {"https://example.org/", NavigationType::other}, NavigationPolicy::allow, false},
    {"back to outside", {"https://example.org/", NavigationType::backForward}, NavigationPolicy::allow, false},
    {"reload outside", {"https://example.org/", NavigationType::reload}, NavigationPolicy::allow, false},
    {"form resubmitted outside", {"https://example.org/", NavigationType::formResubmitted}, NavigationPolicy::allow,
     false},
    {"mail by script", {"mailto:someone@example.org", NavigationType::other}, NavigationPolicy::allow, false},
};

TEST(NavigationDecision, OnlyClickedLinksOffTheLocalHostAreDiverted) {
    for (const PolicyCase& c : kPolicyCases) {
        const NavigationDecision decision = navigationDecisionFor(c.action);
        EXPECT_EQ(decision.policy, c.policy) << c.name;
        // The whole address must come back unchanged, including query and fragment such as ?b#c.
        if (c.opensExternally) EXPECT_EQ(decision.openExternally, c.action.url) << c.name;
        else EXPECT_EQ(decision.openExternally, std::nullopt) << c.name;
    }
}

// Brackets around an IPv6 host are dropped but letter case is kept, so a caller that compares
// hosts compares the spelling. Text without a host, such as about:blank, gives nullopt.
TEST(NavigationDecision, HostIsTheTextAsWritten) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:4860/", "127.0.0.1"},
        {"http://[::1]:80/", "::1"},
        {"http://LocalHost/", "LocalHost"},
        {"mailto:a@b.org", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(hostOf(url), host) << url;
}

using NavigationDelegateTest = testing::DelegateTest;

TEST_F(NavigationDelegateTest, EachDecisionIsGivenOnceBeforeTheCallbackReturnsAndOpensWhatItDiverts) {
    delegate.applicationDidFinishLaunching();
    for (const PolicyCase& c : kPolicyCases) {
        platform.workspace.opened.clear();
        // A list tells no answer from one; it is read as soon as decidePolicyFor returns, so an
        // answer given later fails as a missing one.
        std::vector<NavigationPolicy> given;
        delegate.decidePolicyFor(*delegate.web, c.action,
                                 platform::Completion<NavigationPolicy>(
                                     [&given](NavigationPolicy policy) { given.push_back(policy); }, nullptr));
        EXPECT_THAT(given, ElementsAre(c.policy)) << c.name;
        if (c.opensExternally) EXPECT_THAT(platform.workspace.opened, ElementsAre(*c.action.url)) << c.name;
        else EXPECT_THAT(platform.workspace.opened, IsEmpty()) << c.name;
    }
}

TEST_F(NavigationDelegateTest, AddressThatNoHandlerTakesStaysCancelled) {
    delegate.applicationDidFinishLaunching();
    // The fake desktop now refuses addresses but still records them. A refusal must not turn into
    // loading the page in the window.
    platform.workspace.opens = false;
    std::optional<NavigationPolicy> given;
    delegate.decidePolicyFor(*delegate.web, {"https://example.org/", kLink},
                             platform::Completion<NavigationPolicy>([&given](NavigationPolicy p) { given = p; }, nullptr));
    EXPECT_EQ(given, NavigationPolicy::cancel);
    EXPECT_THAT(platform.workspace.opened, ElementsAre("https://example.org/"));
}

TEST_F(NavigationDelegateTest, NewWindowAddressGoesToTheDesktopWhateverItsHost) {
    delegate.applicationDidFinishLaunching();
    // The two local addresses would be allowed as ordinary navigations; asked for as a new window
    // they go to the desktop too, whether by a click or by a script.
    const NavigationAction requests[] = {
        {"http://127.0.0.1:4860/?p=a1", kLink},
        {"https://example.org/", kLink},
        {"http://127.0.0.1:4860/popup", NavigationType::other},  // window.open()
        {"mailto:someone@example.org", NavigationType::other},
    };
    for (const NavigationAction& request : requests) delegate.createWebViewFor(*delegate.web, request);
    EXPECT_THAT(platform.workspace.opened, ElementsAre("http://127.0.0.1:4860/?p=a1", "https://example.org/",
                                                       "http://127.0.0.1:4860/popup", "mailto:someone@example.org"));
    EXPECT_EQ(platform.windowing.lastWebView, delegate.web.get()) << "no second web view";
}

TEST_F(NavigationDelegateTest, NewWindowWithoutAddressIsDropped) {
    delegate.applicationDidFinishLaunching();
    delegate.createWebViewFor(*delegate.web, {std::nullopt, NavigationType::other});
    EXPECT_THAT(platform.workspace.opened, IsEmpty());
}

TEST_F(NavigationDelegateTest, HomeLoadsTheHomeAddressOverAStatusPage) {
    delegate.applicationDidFinishLaunching();
    delegate.web->loadHTMLString(values.errorPage);
    ASSERT_TRUE(delegate.respondsTo("goHome"));
    delegate.perform("goHome");
    // The launch loaded the waiting page and the test the error page, so only the last load is the
    // one goHome made.
    const auto& loads = platform.windowing.lastWebView->loads;
    ASSERT_FALSE(loads.empty());
    EXPECT_FALSE(loads.back().html);
    EXPECT_EQ(loads.back().content, "http://127.0.0.1:4860/");
    EXPECT_EQ(loads.back().timeout, 60);
}

}  // namespace
}  // namespace vellumo
