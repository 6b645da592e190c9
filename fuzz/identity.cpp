// The identity ("who are you") reply: what the window does with any status and body. Only a
// 200 whose "data" is our support folder may show the application or restart a server, and
// the budgets decide between another probe and a page.
#include "check.hpp"
#include "server/canonical_text.hpp"
#include "server/readiness_probe.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using vellumo::ProbeOutcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool answered = input.ConsumeBool();
    const int status = input.ConsumeBool() ? 200 : input.ConsumeIntegral<int>();
    const std::string support = input.ConsumeBool() ? "/home/u/.local/share/Vellumo" : input.ConsumeRandomLengthString(64);
    const std::string version = input.ConsumeRandomLengthString(16);
    const bool hasVersion = input.ConsumeBool();
    vellumo::ProbeContext context;
    context.tries = input.ConsumeIntegralInRange<int>(-1, 70);
    context.supportPath = support;
    if (hasVersion) context.appVersion = version;
    context.serverRunning = input.ConsumeBool();
    const bool answering = input.ConsumeBool();
    int asked = 0;
    context.serverAnswering = [&] { ++asked; return answering; };
    context.replacedStale = input.ConsumeBool();
    const std::string body = input.ConsumeRemainingBytesAsString();

    std::optional<vellumo::platform::HTTPResponse> reply;
    if (answered) reply = vellumo::platform::HTTPResponse{status, body};
    const ProbeOutcome outcome = vellumo::decideProbe(reply, context);

    const auto json = nlohmann::json::parse(body, nullptr, false);
    const bool ours = answered && status == 200 && json.is_object() && json.contains("data") &&
                      json["data"].is_string() &&
                      vellumo::canonicallyEqual(json["data"].get<std::string>(), support);
    if (outcome == ProbeOutcome::ready || outcome == ProbeOutcome::restart) FUZZ_CHECK(ours);
    if (outcome == ProbeOutcome::restart) FUZZ_CHECK(!context.serverRunning && !context.replacedStale);
    if (outcome == ProbeOutcome::showError) FUZZ_CHECK(!(answered && status == 200) && context.tries >= vellumo::kAnswerBudget);
    if (outcome == ProbeOutcome::showBusy) FUZZ_CHECK(!ours && context.tries >= vellumo::kIdentityBudget);
    if (outcome == ProbeOutcome::retry) FUZZ_CHECK(context.tries < vellumo::kAnswerBudget);
    if (!ours) FUZZ_CHECK(asked == 0);
    // Our folder and version: ready at once.
    if (ours && json.contains("version") && json["version"].is_string() && hasVersion &&
        vellumo::canonicallyEqual(json["version"].get<std::string>(), version))
        FUZZ_CHECK(outcome == ProbeOutcome::ready);
    // The text comparison is symmetric and reflexive.
    FUZZ_CHECK(vellumo::canonicallyEqual(body, body));
    FUZZ_CHECK(vellumo::canonicallyEqual(body, support) == vellumo::canonicallyEqual(support, body));
    return 0;
}
