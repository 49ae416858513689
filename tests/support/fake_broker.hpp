// Test doubles of the broker seam: a scripted BrokerHandle and a BrokerStreamer whose events the
// test controls, bundled into a BrokerSession, plus a helper that runs a command with standard
// output and standard error captured.
//
// Typical use:
//   auto fake = quorvane::test::make_fake_session();
//   fake.handle->on_request_short_locate = [&](const std::string& symbol, int64_t, const std::string&) {
//       fake.stream->push(...);     // events that answer the request
//       fake.stream->disconnect();  // or let the wait time out
//       return quorvane::core::Result<void>{};
//   };
//   auto run = quorvane::test::run_captured([&] { return run_locate(fake.session, args, waits); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvane/core/broker.hpp"

namespace quorvane::test {

// Answers come from the on_* functions; an operation without one gives the interface's default
// where there is one, else an empty success for lookups and an HttpError "not scripted" for
// trading. Every call is recorded as "name(arg, arg)". Safe to call from several threads.
class FakeBrokerHandle : public core::BrokerHandle {
public:
    std::function<core::Result<std::vector<core::SymbolSuggest>>(const std::string&)> on_search_symbol;
    std::function<core::Result<core::Instrument>(const std::string&)> on_get_instrument_info;
    std::function<core::Result<void>(const std::string&)> on_switch_account;
    std::function<core::Result<void>(int64_t, int64_t)> on_request_order_history;
    std::function<core::Result<void>(const std::string&, int64_t, const std::string&)> on_request_short_locate;
    std::function<core::Result<void>(const std::string&)> on_accept_short_locate;
    std::function<core::Result<void>(const std::string&)> on_decline_short_locate;
    std::function<core::Result<std::vector<core::Order>>()> on_get_orders;
    std::function<core::Result<std::vector<core::Position>>()> on_get_positions;
    std::string name = "fake";

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    core::Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                          const std::string& order_type, std::optional<double>,
                                          std::optional<double>, const std::string& time_in_force,
                                          std::optional<std::string>, std::optional<std::string>) override {
        record(fmt::format("place_order({}, {}, {}, {}, {})", symbol, side, quantity, order_type, time_in_force));
        return core::fail(core::Error::http("not scripted"));
    }
    core::Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override {
        record(fmt::format("cancel_order({}, {})", account_id, order_id));
        return core::fail(core::Error::http("not scripted"));
    }
    core::Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override {
        record(fmt::format("close_position({}, {})", position_code, symbol));
        return core::fail(core::Error::http("not scripted"));
    }
    core::Result<std::vector<core::SymbolSuggest>> search_symbol(const std::string& text) override {
        record(fmt::format("search_symbol({})", text));
        if (on_search_symbol) return on_search_symbol(text);
        return std::vector<core::SymbolSuggest>{};
    }
    core::Result<core::Instrument> get_instrument_info(const std::string& symbol) override {
        record(fmt::format("get_instrument_info({})", symbol));
        if (on_get_instrument_info) return on_get_instrument_info(symbol);
        return core::Instrument{};
    }
    core::Result<void> switch_account(const std::string& account_id) override {
        record(fmt::format("switch_account({})", account_id));
        if (on_switch_account) return on_switch_account(account_id);
        return {};
    }
    core::Result<std::vector<core::Position>> get_positions() override {
        record("get_positions()");
        if (on_get_positions) return on_get_positions();
        return core::BrokerHandle::get_positions();
    }
    core::Result<std::vector<core::Order>> get_orders() override {
        record("get_orders()");
        if (on_get_orders) return on_get_orders();
        return core::BrokerHandle::get_orders();
    }
    std::string broker_name() const override { return name; }
    core::Result<void> request_order_history(int64_t from, int64_t to) override {
        record(fmt::format("request_order_history({}, {})", from, to));
        if (on_request_order_history) return on_request_order_history(from, to);
        return core::BrokerHandle::request_order_history(from, to);
    }
    core::Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                            const std::string& destination) override {
        record(fmt::format("request_short_locate({}, {}, {})", symbol, quantity, destination));
        if (on_request_short_locate) return on_request_short_locate(symbol, quantity, destination);
        return core::BrokerHandle::request_short_locate(symbol, quantity, destination);
    }
    core::Result<void> accept_short_locate(const std::string& request_id) override {
        record(fmt::format("accept_short_locate({})", request_id));
        if (on_accept_short_locate) return on_accept_short_locate(request_id);
        return core::BrokerHandle::accept_short_locate(request_id);
    }
    core::Result<void> decline_short_locate(const std::string& request_id) override {
        record(fmt::format("decline_short_locate({})", request_id));
        if (on_decline_short_locate) return on_decline_short_locate(request_id);
        return core::BrokerHandle::decline_short_locate(request_id);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The test's end of a fake stream. Events pushed before start() are queued like events a connector
// produced before the command read them. disconnect() drops the test's sender: once the queue is
// empty the receiver reports Disconnected. Safe to use from several threads.
class FakeStream {
public:
    FakeStream() {
        auto channel = core::make_event_channel();
        sender_ = std::move(channel.sender);
        receiver_ = std::move(channel.receiver);
    }

    void push(core::BrokerEvent event) {
        std::lock_guard lock(mutex_);
        if (sender_) sender_->send(std::move(event));
    }
    void disconnect() {
        std::lock_guard lock(mutex_);
        sender_.reset();
    }
    // Makes start() fail with this error.
    void fail_start(core::Error error) {
        std::lock_guard lock(mutex_);
        start_error_ = std::move(error);
    }
    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

    core::Result<core::StreamStart> start() {
        std::lock_guard lock(mutex_);
        if (start_error_) return core::fail(*start_error_);
        if (started_) return core::fail(core::Error::config("fake stream started twice"));
        started_ = true;
        return core::StreamStart{std::move(receiver_), core::StreamThread{}, nullptr};
    }

private:
    mutable std::mutex mutex_;
    std::optional<core::EventSender> sender_;
    core::EventReceiver receiver_;
    std::optional<core::Error> start_error_;
    bool started_ = false;
};

class FakeStreamer : public core::BrokerStreamer {
public:
    explicit FakeStreamer(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
    core::Result<core::StreamStart> start() && override { return stream_->start(); }

private:
    std::shared_ptr<FakeStream> stream_;
};

struct FakeSession {
    core::BrokerSession session;
    std::shared_ptr<FakeBrokerHandle> handle;
    std::shared_ptr<FakeStream> stream;
};

inline FakeSession make_fake_session(core::AppState state = {}) {
    auto handle = std::make_shared<FakeBrokerHandle>();
    auto stream = std::make_shared<FakeStream>();
    core::BrokerSession session{std::move(state), handle, std::make_unique<FakeStreamer>(stream)};
    return FakeSession{std::move(session), std::move(handle), std::move(stream)};
}

// What a command printed and returned.
struct CapturedRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` (returning an exit status) with standard output and standard error captured at
// the file-descriptor level.
template <typename Command>
CapturedRun run_captured(Command&& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CapturedRun run;
    run.status = std::forward<Command>(command)();
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

}  // namespace quorvane::test
