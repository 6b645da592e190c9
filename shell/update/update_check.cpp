#include "update/update_check.hpp"

#include "update/version.hpp"

#include <algorithm>
#include <memory>
#include "platform/json_object.hpp"
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace vellumo {
namespace {

using platform::AuthorizationStatus;
using platform::BackgroundServices;
using platform::Completion;

constexpr std::string_view kItalianBody = "C'\u00e8 una versione nuova. Apri il programma per aggiornarlo con un clic.";
constexpr std::string_view kEnglishBody = "A new version is out. Open the app to update with one click.";

// The notice for `feedVersion`, in Italian when the first preferred language is Italian.
platform::Notification updateNotice(const std::string& feedVersion, bool italian) {
    platform::Notification notice;
    notice.identifier = "update-" + feedVersion;
    notice.title = "Vellumo " + feedVersion;
    notice.body = std::string(italian ? kItalianBody : kEnglishBody);
    notice.defaultSound = true;
    return notice;
}

// One run of the chain; every path leads to end(), which queues the process's end only once.
class Run : public std::enable_shared_from_this<Run> {
public:
    Run(const BackgroundServices& services, std::string url, bool ask)
        : services_(services), url_(std::move(url)), ask_(ask) {}

    void start() {
        auto self = shared_from_this();
        if (ask_) {
            services_.notifications.requestAuthorization(Completion<bool>(
                [self](bool granted) { granted ? self->fetch() : self->end(); }, [self] { self->end(); }));
            return;
        }
        services_.notifications.getAuthorizationStatus(Completion<AuthorizationStatus>(
            [self](AuthorizationStatus status) {
                const bool granted = status == AuthorizationStatus::authorized || status == AuthorizationStatus::provisional;
                granted ? self->fetch() : self->end();
            },
            [self] { self->end(); }));
    }

private:
    void fetch() {
        platform::HTTPRequest request;
        request.method = "GET";
        request.url = url_;
        request.timeoutSeconds = kFeedTimeoutSeconds;
        auto self = shared_from_this();
        services_.http.send(request, [self](std::optional<platform::HTTPResponse> response) {
            self->received(std::move(response));
        });
    }

    void received(std::optional<platform::HTTPResponse> response) {
        const std::string bundleVersion = services_.bundle.infoString("CFBundleShortVersionString").value_or("0");
        if (!response) return end();
        const std::optional<std::string> feedVersion = platform::stringMember(platform::jsonObject(response->body), "version");
        if (!feedVersion) return end();
        const std::string& version = *feedVersion;
        // A control character is in no version text, and the defaults file cannot keep one as
        // it is (a U+0000 ends the value, a leading form feed is dropped): such a version would
        // be announced again on every run.
        if (std::ranges::any_of(version, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) return end();
        if (!isNewer(version, bundleVersion)) return end();
        if (!ask_ && services_.defaults.string(kNotifiedVersionKey) == version) return end();

        const auto languages = services_.locale.preferredLanguages();
        const bool italian = !languages.empty() && languages.front().starts_with("it");
        auto self = shared_from_this();
        // Recorded whether the notice was taken or not, so a failing service is not asked daily.
        auto record = [self, version] {
            self->services_.defaults.setString(kNotifiedVersionKey, version);
            self->end();
        };
        services_.notifications.add(updateNotice(version, italian),
                                    Completion<bool>([record](bool) { record(); }, record));
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        platform::ProcessExit& exit = services_.exit;
        services_.mainQueue.async([&exit] { exit.exit(0); });
    }

    const BackgroundServices services_;
    const std::string url_;
    const bool ask_;
    bool ended_ = false;
};

}  // namespace

void checkForUpdate(const platform::BackgroundServices& services, const ProcessValues& values, bool ask) {
    std::make_shared<Run>(services, values.UPDATE_URL, ask)->start();
}

}  // namespace vellumo
