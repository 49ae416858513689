// A live session on one fake connection, for tests of what the session does with orders: the first
// connect gives `handle` and a fake stream with the given state; every later connect fails with a
// retryable error (the session keeps trying, quietly, every few milliseconds).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane/core/live.hpp"
#include "support/fake_broker.hpp"

namespace quorvane::test {

// A streamer that hands its sink to the test: the test plays the reading thread.
class SinkStreamer : public core::BrokerStreamer {
public:
    explicit SinkStreamer(std::shared_ptr<std::optional<core::EventSender>> sender) : sender_(std::move(sender)) {}
    core::Result<core::StreamStart> start() && override { return core::fail(core::Error::config("the session passes a sink")); }
    core::Result<core::StreamStart> start(core::EventSink sink) && override {
        auto channel = core::make_event_channel(std::move(sink));
        *sender_ = std::move(channel.sender);
        return core::StreamStart{std::move(channel.receiver), core::StreamThread{}, nullptr};
    }

private:
    std::shared_ptr<std::optional<core::EventSender>> sender_;
};


class OneConnectionSession {
public:
    OneConnectionSession(std::shared_ptr<core::BrokerHandle> handle, core::AppState state)
        : handle_(std::move(handle)), stream_(std::make_shared<FakeStream>()) {
        core::LiveOptions options;
        options.backoff_first = std::chrono::milliseconds(10);
        options.backoff_max = std::chrono::milliseconds(40);
        options.connect = [this, state = std::move(state)](const core::Config&) -> core::Result<core::BrokerSession> {
            std::lock_guard lock(mutex_);
            if (connected_) return core::fail(core::Error::websocket("no second connection in this test"));
            connected_ = true;
            return core::BrokerSession{state, handle_, std::make_unique<FakeStreamer>(stream_)};
        };
        session_ = std::make_unique<core::LiveSession>(core::Config{}, std::vector<std::string>{}, std::move(options));
        session_->start();
        wait_for([](const core::LiveUpdate& update) { return update.kind == core::LiveUpdate::Kind::Snapshot; });
    }

    core::LiveSession& session() { return *session_; }
    FakeStream& stream() { return *stream_; }

    // Takes updates until one satisfies `done` (or 5 s pass); returns every update taken, in order.
    std::vector<core::LiveUpdate> wait_for(const std::function<bool(const core::LiveUpdate&)>& done) {
        std::vector<core::LiveUpdate> all;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            bool found = false;
            for (auto& update : session_->take_for(std::chrono::milliseconds(20))) {
                found = found || done(update);
                all.push_back(std::move(update));
            }
            if (found) break;
        }
        return all;
    }

private:
    std::shared_ptr<core::BrokerHandle> handle_;
    std::shared_ptr<FakeStream> stream_;
    std::mutex mutex_;
    bool connected_ = false;
    std::unique_ptr<core::LiveSession> session_;
};

}  // namespace quorvane::test
