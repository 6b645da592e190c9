#include "intake/sequence_handoff.hpp"

#include "app/app_delegate.hpp"
#include "intake/json_text.hpp"
#include "web/navigation_policy.hpp"

namespace vellumo {

constexpr double kReofferDelay = 0.6;

std::optional<std::string> handOffScript(std::string_view path) {
    // ASCII only: U+2028 and U+2029 come out as escapes, and every "/" as "\/" (a slash can
    // stand only inside the string here), so no "</script>" survives either.
    std::optional<std::string> array = compactJSON(nlohmann::json::array({std::string(path)}), /*asciiOnly=*/true);
    if (!array) return std::nullopt;
    std::string script = "window.vlReceive && window.vlReceive(";
    for (char c : *array) {
        if (c == '/') script += '\\';
        script += c;
    }
    script += "[0])";
    return script;
}

void AppDelegate::receiveSeq(const std::string& path) {
    if (!showsLocalPage() || web->isLoading()) {
        pendingSeq = path;
        return;
    }
    const std::optional<std::string> script = handOffScript(path);
    if (!script) return;
    web->evaluateJavaScript(*script);
    platform_.application.activate();
}

void AppDelegate::webViewDidFinish(platform::WebView&) {
    if (!pendingSeq || !showsLocalPage()) return;
    platform_.mainQueue.after(kReofferDelay, [this, path = *std::exchange(pendingSeq, std::nullopt)] {
        receiveSeq(path);
    });
}

}  // namespace vellumo
