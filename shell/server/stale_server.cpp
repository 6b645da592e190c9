// Freeing the server's port from a server left by an earlier run.

#include "server/stale_server.hpp"

#include "app/app_delegate.hpp"

#include <charconv>
#include <csignal>
#include <glib.h>

namespace vellumo {
namespace {

constexpr const char* kLister = "/usr/bin/lsof";
// Twenty waits of 150000 microseconds limit the whole wait to about three seconds.
constexpr int kWaitSteps = 20;
constexpr unsigned kWaitStepMicroseconds = 150000;

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<int> parseListenerIds(std::string_view output) {
    std::vector<int> ids;
    if (!g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr)) return ids;
    std::size_t start = 0;
    while (start <= output.size()) {
        // Without a closing newline find gives npos, so the end is clamped to the size and the
        // last line is still read; start then passes the size and the loop ends.
        const auto end = std::min(output.find('\n', start), output.size());
        const std::string_view piece = trimBlanks(output.substr(start, end - start));
        start = end + 1;
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) continue;
        int id = 0;
        // Digits alone can still overflow an int: 99999999999 sets ec and the line is dropped.
        const auto [next, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        // 0 would signal our own process group, never one listener.
        if (ec == std::errc() && next == piece.data() + piece.size() && id > 0) ids.push_back(id);
    }
    return ids;
}

void AppDelegate::stopStaleServer() {
    const auto output = platform_.processes.runToEnd(
        kLister, {"-ti", "tcp:" + std::to_string(values_.PORT), "-sTCP:LISTEN"});
    // No result from the lister counts as no listeners, so nothing is signalled and the first
    // round below returns without a wait.
    const std::vector<int> listeners = parseListenerIds(output.value_or(""));

    const int own = platform_.system.processIdentifier();
    for (int pid : listeners) {
        if (pid != own) platform_.system.sendSignal(pid, SIGTERM);
    }
    // When the steps run out the method returns just as it does on success, so the caller can't
    // tell whether the port is free.
    for (int step = 0; step < kWaitSteps; ++step) {
        bool anyLeft = false;
        // The call stands left of the || so that every listener is tested in each round; the other
        // way round, the first survivor would short-circuit the rest.
        for (int pid : listeners) anyLeft = platform_.system.sendSignal(pid, 0) || anyLeft;
        if (!anyLeft) return;
        platform_.system.sleepMicroseconds(kWaitStepMicroseconds);
    }
}

}  // namespace vellumo
