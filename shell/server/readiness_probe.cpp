// Asking the server who it is until the window can show the application, the busy page or
// the error page.

#include "server/readiness_probe.hpp"

#include "app/app_delegate.hpp"
#include "intake/album_address.hpp"
#include "server/canonical_text.hpp"

#include "platform/json_object.hpp"

namespace vellumo {
namespace {

struct Identity {
    std::optional<std::string> data;
    std::optional<std::string> version;
};

Identity readIdentity(const std::string& body) {
    const auto json = platform::jsonObject(body);
    return {platform::stringMember(json, "data"), platform::stringMember(json, "version")};
}

bool versionsMatch(const std::optional<std::string>& server, std::optional<std::string_view> app) {
    // A version missing on one side only is a mismatch; missing on both is a match.
    if (!server || !app) return !server && !app;
    return canonicallyEqual(*server, *app);
}

}  // namespace

// Judges in a fixed order: was there an answer, is it from our server, is its version right, and
// last whether our own child may still take over.
ProbeOutcome decideProbe(const std::optional<platform::HTTPResponse>& reply, const ProbeContext& context) {
    if (!reply || reply->statusCode != 200) {
        // Try 59 still retries; an unanswered try 60 shows the error page.
        return context.tries < kAnswerBudget ? ProbeOutcome::retry : ProbeOutcome::showError;
    }
    const Identity identity = readIdentity(reply->body);
    // Any user may listen on the loopback port and name our folder; only ours is our server.
    const bool ours = identity.data && canonicallyEqual(*identity.data, context.supportPath) &&
                      !(context.listenerOfAnotherUser && context.listenerOfAnotherUser());
    // A 200 reply that is not JSON or has no "data" string lands here too. Try 11 retries, try 12
    // shows the busy page.
    if (!ours) {
        return context.tries < kIdentityBudget ? ProbeOutcome::retry : ProbeOutcome::showBusy;
    }
    // After one restart any version is accepted; without this, a lasting mismatch would restart
    // again and again, since each restart sets the count back to 0.
    if (versionsMatch(identity.version, context.appVersion) || context.replacedStale) return ProbeOutcome::ready;
    if (context.serverRunning) {
        if (context.serverAnswering && context.serverAnswering()) return ProbeOutcome::ready;
        return context.tries < kAnswerBudget ? ProbeOutcome::retry : ProbeOutcome::ready;
    }
    return ProbeOutcome::restart;
}

void AppDelegate::waitForServer(int tries) {
    platform::HTTPRequest probe;
    probe.url = values_.HOME_URL + "api/whoami";
    probe.timeoutSeconds = kProbeTimeout;
    platform_.http.send(probe, [this, tries](std::optional<platform::HTTPResponse> reply) {
        // The reply is handled in a later turn of the main queue, not inside the client's
        // completion. Both closures hold a bare `this`, so the delegate must outlive a pending
        // probe.
        platform_.mainQueue.async([this, tries, reply = std::move(reply)] { handleProbeReply(tries, reply); });
    });
}

void AppDelegate::handleProbeReply(int tries, const std::optional<platform::HTTPResponse>& reply) {
    // The context only views this string, so it must live until decideProbe returns.
    const std::optional<std::string> appVersion = platform_.bundle.infoString("CFBundleShortVersionString");
    const bool running = server && server->isRunning();
    const ProbeContext context{
        .tries = tries,
        .supportPath = supportPath,
        .appVersion = appVersion ? std::optional<std::string_view>(*appVersion) : std::nullopt,
        .serverRunning = running,
        .serverAnswering = [this] { return server->isListeningOn(values_.PORT); },
        .replacedStale = replacedStale,
        .listenerOfAnotherUser = [this] { return platform_.system.portHeldByAnotherUser(values_.PORT); },
    };
    switch (decideProbe(reply, context)) {
    case ProbeOutcome::retry:
        platform_.mainQueue.after(kRetryDelay, [this, tries] { waitForServer(tries + 1); });
        break;
    case ProbeOutcome::showError: web->loadHTMLString(values_.errorPage); break;
    case ProbeOutcome::showBusy: web->loadHTMLString(values_.busyPage); break;
    case ProbeOutcome::restart:
        // Set before the next probe, so that its reply cannot ask for another restart. The old
        // server is stopped first because the new one is started on the same port.
        replacedStale = true;
        stopStaleServer();
        startServer();
        platform_.mainQueue.after(kRestartPause, [this] { waitForServer(0); });
        break;
    case ProbeOutcome::ready: {
        // Taking the pending album empties it, so a later ready outcome loads the home page
        // instead of the same album again.
        const std::optional<std::string> album = std::exchange(pendingAlbum, std::nullopt);
        const std::string address = album ? albumPageAddress(values_.HOME_URL, *album) : values_.HOME_URL;
        web->loadRequest({.url = address, .timeoutSeconds = kPageTimeout});
        // Comes after the page load is requested; the pending file is likewise taken only once.
        if (auto file = std::exchange(pendingFile, std::nullopt)) openFile(*file);
        break;
    }
    }
}

}  // namespace vellumo
