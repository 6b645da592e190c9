#pragma once
// What the answer to one "who are you" probe means for the window.

#include "platform/http.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo {

inline constexpr int kAnswerBudget = 60;    // probes 0..60 may go unanswered
inline constexpr int kIdentityBudget = 12;  // probes 0..12 may answer as someone else
inline constexpr double kRetryDelay = 0.25;
inline constexpr double kRestartPause = 0.5;
inline constexpr double kProbeTimeout = 1.0;
inline constexpr double kPageTimeout = 60.0;

enum class ProbeOutcome {
    retry,        // probe again after the retry delay
    showError,    // no server answered in time
    showBusy,     // another copy owns the port
    ready,        // our server: show the application
    restart,      // our data but another version, and our server is gone: evict and start anew
};

// A reply with our data folder but another version, while the server this run started is
// still running, decides nothing by itself: that server may be about to fail on the taken
// port (the real one takes over 100 ms to), so the stale one is asked again until ours has
// ended (the restart) or is plainly the one answering (ready). Once the answer budget is spent
// the reply is accepted as ready.

struct ProbeContext {
    int tries = 0;
    std::string_view supportPath;
    std::optional<std::string_view> appVersion;
    bool serverRunning = false;
    // Whether the server started by this run holds the port's listener; asked only for a reply
    // of our data and another version while that server runs, since it reads /proc.
    std::function<bool()> serverAnswering;
    bool replacedStale = false;
    // Whether the port's listener belongs to another user of the machine: then the reply is
    // someone else's, whatever it says. Asked only for a reply naming our data folder.
    std::function<bool()> listenerOfAnotherUser;
};

// `reply` absent stands for every failed transfer.
ProbeOutcome decideProbe(const std::optional<platform::HTTPResponse>& reply, const ProbeContext& context);

}  // namespace vellumo
