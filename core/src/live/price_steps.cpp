/*
 * Caches price steps by upper-cased symbol. look_up() queues a symbol, run() resolves one at a
 * time with the lock released, and known() reads the result, so a caller finds nothing at first
 * and asks again later.
 */
#include "live/price_steps.hpp"

#include "quorvane/core/text.hpp"
#include "quorvane/core/order_flow.hpp"

namespace quorvane::core {

namespace {

std::string upper(std::string_view text) { return ascii_upper(text); }

}  // namespace

PriceSteps::~PriceSteps() {
    stop();
    if (thread_.joinable()) thread_.join();
}

std::optional<double> PriceSteps::known(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    if (auto found = steps_.find(upper(symbol)); found != steps_.end()) return found->second;
    return std::nullopt;
}

void PriceSteps::look_up(const std::shared_ptr<BrokerHandle>& handle, const std::string& symbol) {
    const std::string key = upper(symbol);
    std::lock_guard lock(mutex_);
    if (!handle || stopping_ || steps_.contains(key) || looking_up_.contains(key)) return;
    if (lookups_.size() >= kMaxTickLookups) return;
    lookups_.emplace_back(symbol, handle);
    looking_up_.insert(key);
    if (!thread_started_) {
        thread_started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void PriceSteps::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lookups_.clear();
    looking_up_.clear();
    wake_.notify_all();
}

void PriceSteps::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !lookups_.empty(); });
        if (stopping_) return;
        auto next = std::move(lookups_.front());
        lookups_.pop_front();
        lock.unlock();
        const double step = tick_for(*next.second, AppState{}, next.first);
        // Let go before the lock is taken again, so that a handle whose last owner this is does
        // not get destroyed under it.
        next.second.reset();
        lock.lock();
        if (stopping_) return;
        if (steps_.size() >= kMaxKnownTicks) steps_.clear();
        const std::string key = upper(next.first);
        steps_[key] = step;
        // Erased under the same lock that stored the step, so look_up() finds the key in one place
        // or the other and does not queue it twice.
        looking_up_.erase(key);
    }
}

}  // namespace quorvane::core
