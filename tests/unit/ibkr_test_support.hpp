// Pieces shared by the tests of the Interactive Brokers connector against the simulated gateway.
#pragma once

#include <chrono>

#include "quorvane/core/broker.hpp"

namespace quorvane::core::ibkr {

// Disconnects and waits until every thread has let go of its sender, then joins the polling thread.
inline bool stop_streaming(BrokerSession& session, StreamStart& started) {
    using namespace std::chrono_literals;
    session.handle->disconnect();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (started.receiver.recv_for(1s).status == RecvStatus::Disconnected) {
            started.thread.join();
            return true;
        }
    }
    return false;
}

}  // namespace quorvane::core::ibkr
