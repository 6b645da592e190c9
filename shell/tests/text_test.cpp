/*
 * Feeds tables of literal texts to canonicallyEqual, albumPageAddress and
 * platform::launchRequestsFor and compares each result with the expected one. The table loops use
 * EXPECT, so a failing row is reported with its own text and the rows after it still run. The
 * tests share no variables. The last one also looks into GLib's process-wide quark table, so it
 * needs a scheme that nothing else in the test program interns.
 */
#include "intake/album_address.hpp"
#include "platform/launch_arguments.hpp"
#include "server/canonical_text.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace vellumo {
namespace {

// Pairs may differ in length and still be equal: C3 A8 is two bytes, e followed by CC 80 is three.
// Letter case, blanks and a trailing ".0" keep texts apart, so this is no version or search
// comparison.
TEST(CanonicalTextTest, EqualUnderCanonicalEquivalenceOnly) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"/home/ada/Vellumo", "/home/ada/Vellumo", true},
        {"caff\xC3\xA8", "caffe\xCC\x80", true},                 // è precomposed and decomposed
        {"\xE1\xB8\x8B\xCC\xA3", "d\xCC\xA3\xCC\x87", true},     // combining marks reordered canonically
        {"\xE2\x84\xAB", "\xC3\x85", true},                     // ANGSTROM SIGN is canonically Å
        {"\xEF\xAC\x81", "fi", false},                          // a compatibility ligature is not
        {"1.2", "1.2.0", false},
        {"1.2", " 1.2", false},
        {"Vellumo", "vellumo", false},
        {"", "", true},
        {"\xFF", "\xFF", true},                                 // invalid UTF-8: bytes
        {"\xFF", "\xFE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// An id that is already valid query text goes in as it stands, so "%41b" does not become "%2541b"
// and "&" and "=" stay bare. "%4" lacks its second hex digit, so its percent sign is itself
// encoded, giving "%254".
TEST(AlbumAddressTest, ValidIdsGoInUnchangedOthersArePercentEncoded) {
    const struct {
        std::string_view id, address;
    } cases[] = {
        {"a1", "http://127.0.0.1:4860/?p=a1"},
        {"xq81", "http://127.0.0.1:4860/?p=xq81"},
        {"", "http://127.0.0.1:4860/?p="},
        {"a-b_c.d~e", "http://127.0.0.1:4860/?p=a-b_c.d~e"},
        {"x&y=z", "http://127.0.0.1:4860/?p=x&y=z"},
        {"%41b", "http://127.0.0.1:4860/?p=%41b"},
        {"caff\xC3\xA8", "http://127.0.0.1:4860/?p=caff%C3%A8"},
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "http://127.0.0.1:4860/?p=%E6%9D%B1%E4%BA%AC"},
        {"two words", "http://127.0.0.1:4860/?p=two%20words"},
        {"a#b", "http://127.0.0.1:4860/?p=a%23b"},
        {"100%", "http://127.0.0.1:4860/?p=100%25"},
        {"%4", "http://127.0.0.1:4860/?p=%254"},
    };
    for (const auto& c : cases) EXPECT_EQ(albumPageAddress("http://127.0.0.1:4860/", c.id), c.address) << c.id;
}

// The expected value holds document paths first, then links. A relative path is joined to the
// launch folder and then resolved: "../bob/./x.vlseq" from /home/ada gives /home/bob/x.vlseq.
TEST(LaunchArgumentsTest, SplitsDocumentsFromLinksAndIgnoresOptions) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        platform::LaunchRequests expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"options and dashes are ignored", {"--ask", "--check-update", "-x", "--gapplication-service"}, {}},
        {"relative path against the launch folder", {"foto/mare.jpg"}, {{"/home/ada/foto/mare.jpg"}, {}}},
        {"dot segments resolved", {"../bob/./x.vlseq"}, {{"/home/bob/x.vlseq"}, {}}},
        {"absolute path as is", {"/tmp/a b.jpg"}, {{"/tmp/a b.jpg"}, {}}},
        {"file URI decoded", {"file:///tmp/a%20b.jpg"}, {{"/tmp/a b.jpg"}, {}}},
        {"links keep their text", {"vellumo://import?id=4f2a-77", "https://example.org/x"},
         {{}, {"vellumo://import?id=4f2a-77", "https://example.org/x"}}},
        {"mixed, order kept within each kind", {"b.jpg", "vellumo://album/x", "/a.jpg", "--ask"},
         {{"/home/ada/b.jpg", "/a.jpg"}, {"vellumo://album/x"}}},
        {"empty argument ignored", {""}, {}},
        {"a file URI's scheme in capitals", {"FILE:///tmp/x.jpg"}, {{"/tmp/x.jpg"}, {}}},
        {"no scheme before a blank or after a digit: paths", {"a b:c", "1x:y"}, {{"/home/ada/a b:c", "/home/ada/1x:y"}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::launchRequestsFor(c.arguments, "/home/ada"), c.expected) << c.what;
}

// The primary instance routes the arguments of every later launch: a scheme it reads must not
// stay interned (as a GLib quark) for the life of the process.
TEST(LaunchArgumentsTest, ALinksSchemeIsNotKeptForTheLifeOfTheProcess) {
    const auto requests = platform::launchRequestsFor({"zqxv-never-seen-scheme:x", "file:///tmp/a.jpg"}, "/");
    // Shows that the scheme was really read as a link's; otherwise the quark check below would
    // prove nothing.
    ASSERT_EQ(requests.urls.size(), 1u);
    // g_quark_try_string only looks the text up and gives 0 when it is absent, while
    // g_quark_from_string would intern it.
    EXPECT_EQ(g_quark_try_string("zqxv-never-seen-scheme"), 0u);
}

}  // namespace
}  // namespace vellumo
