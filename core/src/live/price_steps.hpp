// The price steps a live session knows beyond its state's instruments, looked up from the broker on
// a thread of their own so that a trading key never waits for the network.
//
// Threads: every member function is thread-safe and returns at once. The lookup thread starts with
// the first lookup and is joined by the destructor (a lookup in the network ends with its own
// time-out).
//
// Memory: at most kMaxKnownTicks steps (past it the cache is cleared and fills again) and
// kMaxTickLookups symbols waiting (further requests are ignored until the queue shrinks).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/state.hpp"

namespace quorvane::core {

inline constexpr size_t kMaxKnownTicks = 4096;
inline constexpr size_t kMaxTickLookups = 512;

class PriceSteps {
public:
    PriceSteps() = default;
    ~PriceSteps();  // stop(), then joins the lookup thread
    PriceSteps(const PriceSteps&) = delete;
    PriceSteps& operator=(const PriceSteps&) = delete;

    // A step looked up before (a failed lookup gave kDefaultTick).
    std::optional<double> known(const std::string& symbol) const;
    // Queues a lookup through `handle` unless the step is known or already queued.
    void look_up(const std::shared_ptr<BrokerHandle>& handle, const std::string& symbol);
    // Drops what waits and ends the lookup thread after the lookup in progress.
    void stop();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, double> steps_;
    std::deque<std::pair<std::string, std::shared_ptr<BrokerHandle>>> lookups_;
    std::set<std::string> looking_up_;  // queued or in progress
    bool stopping_ = false;
    bool thread_started_ = false;
    std::thread thread_;
};

}  // namespace quorvane::core
