/*
 * Builds the process-wide values: the local server's address and three complete HTML pages.
 * makeProcessValues passes each page through statusPage, which inserts its content as raw markup,
 * so the log path, the one part that comes from outside, is escaped first. logPathForPage produces
 * that path, with the home folder shortened by tildePath.
 */
#include "entry/process_values.hpp"

#include "server/support_folder.hpp"

namespace vellumo {
namespace {

constexpr std::string_view kWaitingStyle =
    "margin:0;height:100vh;display:grid;place-items:center;background:#ececec;"
    "font:15px -apple-system;color:#8a8a8a";
constexpr std::string_view kNoticeStyle =
    "margin:0;height:100vh;display:grid;place-items:center;background:#ececec;"
    "font:15px -apple-system;color:#111;text-align:center";

constexpr std::string_view kWaitingContent = "Vellumo si sta avviando\u2026";
constexpr std::string_view kBusyContent =
    "<b>C'\u00e8 gi\u00e0 un altro Vellumo acceso su questo Mac.</b><br><br>"
    "Chiudi l'altra copia (o il programma di prova) e riapri l'app.<br><br>"
    "<span style=\"color:#888\">Another copy of Vellumo is already running. "
    "Quit it and reopen the app.</span>";
// Ends in a line break because the escaped log path is appended directly after it.
constexpr std::string_view kErrorContentStart =
    "<b>Il programma non \u00e8 partito.</b><br><br>Chiudi e riapri Vellumo.<br>"
    "Se capita ancora scrivici, allegando il file<br>";

// The log path comes from the environment, so it must not be able to add markup.
std::string escapeHTML(std::string_view text) {
    std::string out;
    // Working byte by byte is enough for UTF-8: the bytes of a multi-byte character are all 0x80
    // or above, so they match no case and pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// `style` lands inside a double-quoted attribute, so it must hold no double quote.
std::string statusPage(std::string_view style, std::string_view content) {
    std::string page = "<html><body style=\"";
    page += style;
    page += "\">\n<div>";
    page += content;
    page += "</div></body></html>";
    return page;
}

std::string tildePath(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" is a prefix of every absolute path, so it is not shortened.
    if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
    std::string_view rest = path.substr(home.size());
    // The match must end at a folder boundary: with home "/home/u", "/home/u/x" becomes "~/x", but
    // "/home/u2/x" stays whole.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    return "~" + std::string(rest);
}

std::string logPathForPage(const std::filesystem::path& applicationSupport, std::string_view home) {
    return tildePath(serverLogIn(applicationSupport).string(), home);
}

ProcessValues makeProcessValues(int port, std::string_view updateURL, std::string_view logPathForPage) {
    ProcessValues values;
    values.PORT = port;
    // Keep the final "/": "api/open-file" and "?p=" are appended straight to this address.
    values.HOME_URL = "http://127.0.0.1:" + std::to_string(port) + "/";
    values.waitingPage = statusPage(kWaitingStyle, kWaitingContent);
    values.busyPage = statusPage(kNoticeStyle, kBusyContent);
    values.errorPage =
        statusPage(kNoticeStyle, std::string(kErrorContentStart) + escapeHTML(logPathForPage));
    values.UPDATE_URL = std::string(updateURL);
    return values;
}

}  // namespace vellumo
