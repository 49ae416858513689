/*
 * Runs one request against a live event stream. event_wait takes the streamer out of the session,
 * starts it, empties the queue, sends the request and then passes events to the caller's rule
 * until something ends the wait. The order matters: the stream runs before the request, so answers
 * have a receiver.
 */
#include "event_wait.hpp"

#include "output.hpp"

namespace quorvane::cli {

std::expected<WaitOutcome, WaitFailure> event_wait(core::BrokerSession& session, const WaitOptions& options) {
    if (!session.streamer) {
        return std::unexpected(
            WaitFailure{WaitFailure::Stage::StartStream, core::Error::config("the stream was already started")});
    }
    auto streamer = std::move(session.streamer);
    auto started = std::move(*streamer).start();
    if (!started) return std::unexpected(WaitFailure{WaitFailure::Stage::StartStream, started.error()});
    core::EventReceiver receiver = std::move(started->receiver);
    core::StreamThread thread = std::move(started->thread);

    // Anything already queued was produced before the request; the answers must come after it.
    for (;;) {
        // Does not wait for events. Any status but Event ends the drain, a disconnection included,
        // and the request is still sent.
        auto received = receiver.try_recv();
        if (received.status != core::RecvStatus::Event) break;
        if (options.on_drained) options.on_drained(*received.event);
    }

    if (auto sent = options.request(*session.handle); !sent) {
        return std::unexpected(WaitFailure{WaitFailure::Stage::Request, sent.error()});
    }

    // The end is fixed once, and each receive gets just the time left, so a steady flow of events
    // cannot prolong the wait. The steady clock ignores changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    for (;;) {
        auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) return WaitOutcome::DeadlineReached;
        auto received = receiver.recv_for(remaining);
        switch (received.status) {
            case core::RecvStatus::Timeout:
            case core::RecvStatus::Empty: return WaitOutcome::DeadlineReached;
            case core::RecvStatus::Disconnected: return WaitOutcome::Disconnected;
            case core::RecvStatus::Event:
                if (options.rule(*received.event) == WaitRule::Stop) return WaitOutcome::Stopped;
                break;
        }
    }
}

int report_start_failure(const core::Error& error) {
    print_err("Failed to start WS stream: " + error.display());
    return 1;
}

}  // namespace quorvane::cli
