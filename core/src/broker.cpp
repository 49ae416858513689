#include "quorvane/core/broker.hpp"

#include <algorithm>

namespace quorvane::core {

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(int64_t, int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, int64_t, const std::string&) {
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported));
}
void BrokerHandle::disconnect() {}
void BrokerHandle::keep_alive() {}
Result<void> BrokerHandle::unsubscribe_quotes(const std::vector<std::string>&) { return {}; }
std::optional<std::string> BrokerHandle::connection_lost() const { return std::nullopt; }

int64_t StreamHealth::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void StreamHealth::mark_data() { last_data_ms_.store(now_ms(), std::memory_order_relaxed); }
int64_t StreamHealth::last_data_ms() const {
    const int64_t own = last_data_ms_.load(std::memory_order_relaxed);
    return source_ ? std::max(own, source_()) : own;
}
void StreamHealth::set_end_reason(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!end_reason_) end_reason_ = std::move(reason);
}
std::optional<std::string> StreamHealth::end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
}

}  // namespace quorvane::core
