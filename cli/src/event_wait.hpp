// The event wait: start the streamer, drain what is queued, send a request, then read events
// until a deadline, a disconnected channel, or the command's rule says stop.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "quorvane/core/broker.hpp"

namespace quorvane::cli {

inline constexpr std::chrono::seconds kProbeHistoryWait{10};
inline constexpr std::chrono::seconds kOrderHistoryWait{15};
inline constexpr std::chrono::seconds kLocateRequestWait{30};

enum class WaitOutcome { DeadlineReached, Disconnected, Stopped };
enum class WaitRule { Continue, Stop };

struct WaitFailure {
    enum class Stage { StartStream, Request } stage;
    core::Error error;
};

struct WaitOptions {
    // Sends the request through the handle.
    std::function<core::Result<void>(core::BrokerHandle&)> request;
    std::chrono::steady_clock::duration wait;
    // Sees every event that arrives after the request; answers whether to go on.
    std::function<WaitRule(core::BrokerEvent&)> rule;
    // Sees the events that were already queued before the request (dropped otherwise).
    std::function<void(core::BrokerEvent&)> on_drained;
};

// Consumes the session's streamer. A streamer that cannot start or a failing request is returned
// as a WaitFailure before anything is read after the drain. The stream thread is left running.
std::expected<WaitOutcome, WaitFailure> event_wait(core::BrokerSession& session, const WaitOptions& options);

// Prints "Failed to start WS stream: {error}" for a start failure; returns the exit status 1.
int report_start_failure(const core::Error& error);

}  // namespace quorvane::cli
