/*
 * Carries broker events from any number of senders to one receiver through a shared, mutex-guarded
 * core. Without a sink, events wait in a queue until the receiver takes them; with one, the
 * sending thread hands them straight to the sink and the queue stays unused. The sender count
 * tells the receiver when nothing more can come, and the receiver_alive flag tells senders when to
 * stop.
 */
#include "quorvane/core/events.hpp"

namespace quorvane::core {

EventSender::EventSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
    if (core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
}

// Delegates so that the copy is counted as a sender too.
EventSender::EventSender(const EventSender& other) : EventSender(other.core_) {}

// The count passes over with the pointer: the source is left null, so its destructor does not
// decrement.
EventSender::EventSender(EventSender&& other) noexcept : core_(std::move(other.core_)) {}

// The by-value parameter leaves with the old core, and its destructor gives up that core's count.
EventSender& EventSender::operator=(EventSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
}

EventSender::~EventSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    // Without this wake, a receiver blocked in recv() would never learn that the last sender is
    // gone.
    if (--core_->senders == 0) core_->ready.notify_all();
}

bool EventSender::send(BrokerEvent event) const {
    if (!core_) return false;
    if (core_->sink) {
        std::vector<BrokerEvent> events;
        events.push_back(std::move(event));
        return send_all(events);
    }
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->queue.push_back(std::move(event));
    }
    core_->ready.notify_one();
    return true;
}

bool EventSender::send_all(std::vector<BrokerEvent>& events) const {
    if (!core_) return false;
    if (core_->sink) {
        {
            // The lock covers only the check, so a slow sink does not hold up other users of the
            // channel.
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
        }
        const bool taken = core_->sink(events);
        // The batch is emptied even when the sink returns false; with the receiver gone, it stays
        // with the caller untouched.
        events.clear();
        return taken;
    }
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        // One lock for the whole batch keeps its events together in the queue, whatever other
        // senders do.
        for (auto& event : events) core_->queue.push_back(std::move(event));
    }
    events.clear();
    core_->ready.notify_one();
    return true;
}

bool EventSender::receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
    if (!core_) return;
    // Declared outside the locked block so that the discarded events are destroyed after the mutex
    // is released.
    std::deque<BrokerEvent> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        dropped.swap(core_->queue);
    }
    core_.reset();
}

Received EventReceiver::try_recv() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::lock_guard lock(core_->mutex);
    // The queue comes before the sender count, so events left by departed senders are still
    // delivered before Disconnected.
    if (!core_->queue.empty()) {
        Received r{RecvStatus::Event, std::move(core_->queue.front())};
        core_->queue.pop_front();
        return r;
    }
    return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
}

Received EventReceiver::recv_for(std::chrono::steady_clock::duration timeout) {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(core_->mutex);
    // The predicate absorbs spurious wakes and returns at once if an event is already queued.
    core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) {
        Received r{RecvStatus::Event, std::move(core_->queue.front())};
        core_->queue.pop_front();
        return r;
    }
    return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
}

Received EventReceiver::recv() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) {
        Received r{RecvStatus::Event, std::move(core_->queue.front())};
        core_->queue.pop_front();
        return r;
    }
    return {RecvStatus::Disconnected, std::nullopt};
}

EventChannel make_event_channel() {
    auto core = std::make_shared<detail::ChannelCore>();
    EventChannel channel{EventSender(core), EventReceiver(core)};
    return channel;
}

EventChannel make_event_channel(EventSink sink) {
    auto core = std::make_shared<detail::ChannelCore>();
    // Set before the first sender exists, because senders read the sink without the lock.
    core->sink = std::move(sink);
    EventChannel channel{EventSender(core), EventReceiver(core)};
    return channel;
}

}  // namespace quorvane::core
