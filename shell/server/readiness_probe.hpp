#pragma once
// What the answer to one "who are you" probe means for the window.

#include "platform/http.hpp"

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

struct ProbeContext {
    int tries = 0;
    std::string_view supportPath;
    std::optional<std::string_view> appVersion;
    bool serverRunning = false;
    bool replacedStale = false;
};

// `reply` absent stands for every failed transfer.
ProbeOutcome decideProbe(const std::optional<platform::HTTPResponse>& reply, const ProbeContext& context);

}  // namespace vellumo
