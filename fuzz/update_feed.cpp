// The update feed, through the whole check with the real defaults file: every body ends the
// run once with status 0; a notice is posted only for a "version" string newer than the
// bundle's (and free of control characters, which the defaults file cannot keep), and a
// second run with the same feed posts none.
#include "check.hpp"
#include "doubles/fake_platform.hpp"
#include "entry/process_values.hpp"
#include "platform/gtk/key_file_defaults.hpp"
#include "temp_folder.hpp"
#include "update/update_check.hpp"
#include "update/version.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

struct Run {
    std::size_t posted = 0;
    std::size_t exits = 0;
    bool cleanExit = false;
};

Run check(vellumo::platform::Defaults& defaults, const std::string& bundle, int status, const std::string& body,
          bool ask) {
    vellumo::testing::FakePlatform platform;
    platform.bundle.info["CFBundleShortVersionString"] = bundle;
    platform.http.respond = [&](int, const vellumo::platform::HTTPRequest&) {
        return std::optional<vellumo::platform::HTTPResponse>({status, body});
    };
    const auto values = vellumo::makeProcessValues(4860, "https://updates.example.org/vellumo/version.json", "/l");
    vellumo::platform::BackgroundServices services{platform.queue,  platform.http,   defaults,
                                                   platform.bundle, platform.notifications, platform.locale,
                                                   platform.exit};
    vellumo::checkForUpdate(services, values, ask);
    platform.queue.runUntilIdle();
    Run run;
    run.posted = platform.notifications.posted.size();
    run.exits = platform.exit.exits.size();
    run.cleanExit = run.exits == 1 && platform.exit.exits[0].first == 0 && platform.queue.idle();
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string bundle = input.ConsumeBool() ? "2.0" : input.ConsumeRandomLengthString(16);
    const int status = input.ConsumeBool() ? 200 : input.ConsumeIntegralInRange(100, 599);
    const bool ask = input.ConsumeBool();
    const std::string body = input.ConsumeRemainingBytesAsString();

    const std::filesystem::path file = fuzzFolder() / "defaults.ini";
    std::error_code ec;
    std::filesystem::remove(file, ec);
    vellumo::platform::gtk::KeyFileDefaults defaults(file);

    const Run first = check(defaults, bundle, status, body, ask);
    FUZZ_CHECK(first.cleanExit);
    FUZZ_CHECK(first.posted <= 1);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    const bool newer = json.is_object() && json.contains("version") && json["version"].is_string() &&
                       vellumo::isNewer(json["version"].get<std::string>(), bundle);
    const bool control = newer && std::ranges::any_of(json["version"].get<std::string>(),
                                                      [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    FUZZ_CHECK((first.posted == 1) == (newer && !control));
    if (first.posted == 1) FUZZ_CHECK(defaults.string(vellumo::kNotifiedVersionKey) == json["version"].get<std::string>());

    // Without --ask, a version announced once is not announced again.
    const Run second = check(defaults, bundle, status, body, false);
    FUZZ_CHECK(second.cleanExit);
    FUZZ_CHECK(second.posted == 0);
    return 0;
}
