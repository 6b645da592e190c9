// The launch-argument routing: every argument is an option (ignored), a link (kept as it is)
// or a document (an absolute, normal path); a file: URI made of a path names that path.
#include "check.hpp"
#include "entry/arguments.hpp"
#include "platform/launch_arguments.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool hasScheme(const std::string& text) {
    char* scheme = g_uri_parse_scheme(text.c_str());
    g_free(scheme);
    return scheme != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string folder = input.ConsumeBool() ? "/home/u" : "/" + input.ConsumeRandomLengthString(32);
    std::vector<std::string> arguments;
    while (input.remaining_bytes() > 0 && arguments.size() < 8) {
        std::string a = input.ConsumeRandomLengthString(128);
        arguments.push_back(a.substr(0, a.find('\0')));  // a C string on the command line
    }

    const auto requests = vellumo::platform::launchRequestsFor(arguments, folder);
    std::size_t candidates = 0;
    for (const auto& a : arguments) candidates += !a.empty() && a.front() != '-';
    FUZZ_CHECK(requests.files.size() + requests.urls.size() <= candidates);
    // Links keep their order and their text.
    std::size_t next = 0;
    for (const auto& url : requests.urls) {
        while (next < arguments.size() && arguments[next] != url) ++next;
        FUZZ_CHECK(next < arguments.size());
        FUZZ_CHECK(hasScheme(url) && url.front() != '-');
        ++next;
    }
    for (const auto& file : requests.files) FUZZ_CHECK(!file.empty() && file.front() == '/');
    // A plain path is made absolute and normal; a file: URI's path is taken as it names it.
    for (const auto& a : arguments) {
        if (a.empty() || a.front() == '-' || hasScheme(a)) continue;
        const auto one = vellumo::platform::launchRequestsFor({a}, folder);
        FUZZ_CHECK(one.urls.empty() && one.files.size() == 1);
        const std::filesystem::path path(one.files[0]);
        FUZZ_CHECK(path.is_absolute() && path.lexically_normal() == path);
    }

    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    const auto mode = vellumo::launchModeFor(views);
    FUZZ_CHECK(mode.checkUpdate == vellumo::hasArgument(views, vellumo::kCheckUpdateOption));

    // file: URIs round trip for an absolute path.
    if (!arguments.empty() && !arguments[0].empty()) {
        const std::string path = "/" + arguments[0];
        if (char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
            const auto back = vellumo::platform::pathOfFileURI(uri);
            FUZZ_CHECK(back && *back == path);
            const auto routed = vellumo::platform::launchRequestsFor({uri}, folder);
            FUZZ_CHECK(routed.urls.empty() && routed.files.size() == 1 && routed.files[0] == path);
            g_free(uri);
        }
    }
    for (const auto& a : arguments) (void)vellumo::platform::pathOfFileURI(a.c_str());
    return 0;
}
