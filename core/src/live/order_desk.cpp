/*
 * Moves orders through the stages held in their Entry: Queued, Sending, Waiting, Settling.
 * submit() queues an entry, run() sends it on the desk's thread, and offer() feeds it broker
 * events on the caller's thread. Either thread may move a waiting entry to Settling, under mutex_,
 * and the one that did so calls settle(), which erases it. That ownership is what lets send() and
 * finish() work on an entry with the lock released.
 */
#include "live/order_desk.hpp"

#include <algorithm>

#include "quorvane/core/text.hpp"
#include "quorvane/core/outcome_text.hpp"

namespace quorvane::core {

namespace {

using Clock = std::chrono::steady_clock;

std::string upper(std::string_view text) { return ascii_upper(text); }

bool valid_client_request_id(const std::string& id) {
    if (id.empty() || id.size() > kMaxClientRequestId) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The outcome as the front end shows it: when a newer report of the order was offered while the wait
// ended (it may already show in the orders pane), its status and fill replace the older ones. The
// journal keeps the outcome as settled.
OrderOutcome newest_outcome(const std::map<std::string, Order>& seen, OrderOutcome outcome) {
    if (outcome.kind != OrderOutcome::Kind::Accepted || outcome.order_id.empty()) return outcome;
    auto found = seen.find(outcome.order_id);
    if (found == seen.end()) return outcome;
    const std::string status = upper(found->second.status.value_or(""));
    // At equal rank the settled outcome stays as it is, even if the report's fill differs.
    if (order_status_rank(status) <= order_status_rank(outcome.status)) return outcome;
    outcome.status = status;
    outcome.order = found->second;
    outcome.filled_quantity = filled_quantity_of(found->second);
    outcome.average_price = average_price_of(found->second);
    return outcome;
}

LiveUpdate order_update(LiveUpdate::Kind kind, uint64_t ticket, const OrderRequest& request) {
    LiveUpdate update;
    update.kind = kind;
    update.ticket = ticket;
    update.request = request;
    return update;
}

}  // namespace

OrderDesk::OrderDesk(Post post, Reports reports) : post_(std::move(post)), reports_(reports) {}

OrderDesk::~OrderDesk() {
    stop();
    std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

std::optional<uint64_t> OrderDesk::ticket_of(const std::string& client_request_id) const {
    // Empty ids are never remembered, so orders without one are not taken for repeats of each
    // other.
    if (client_request_id.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (auto found = ids_.find(client_request_id); found != ids_.end()) return found->second;
    return std::nullopt;
}

Result<SubmitTicket> OrderDesk::submit(std::shared_ptr<BrokerHandle> handle, std::filesystem::path journal,
                                       std::string account, OrderRequest request, std::vector<Order> known_orders,
                                       const SubmitOptions& options) {
    const std::string& id = options.client_request_id;
    if (!id.empty() && !valid_client_request_id(id)) return fail(Error::config(std::string(kClientRequestIdRefusal)));
    // Checked before the handle and the request, so a retry gets its first ticket even when the
    // connection has gone since.
    if (auto repeated = ticket_of(id)) return SubmitTicket{*repeated, true};
    if (!handle) return fail(Error::config(std::string(kNoConnectionRefusal)));
    if (auto problem = build_problem(*handle, request)) return fail(std::move(*problem));

    auto entry = std::make_unique<Entry>();
    entry->submission = std::make_unique<OrderSubmission>(std::move(handle), std::move(journal), std::move(account),
                                                          std::move(request), std::move(known_orders));
    if (options.wait) entry->submission->set_wait(*options.wait);

    std::lock_guard lock(mutex_);
    // Two hand-overs with one id at once: the second finds the first here.
    if (!id.empty()) {
        if (auto found = ids_.find(id); found != ids_.end()) return SubmitTicket{found->second, true};
    }
    if (stopping_) return fail(Error::config(std::string(kSessionEndedRefusal)));
    if (entries_.size() >= kMaxOrdersInFlight) return fail(Error::config(std::string(kTooManyOrdersRefusal)));
    // Tickets only grow and entries_ is ordered by ticket, which is how run() finds the oldest
    // queued order first.
    entry->ticket = next_ticket_++;
    const uint64_t ticket = entry->ticket;
    entries_.emplace(ticket, std::move(entry));
    if (!id.empty()) {
        ids_.emplace(id, ticket);
        id_order_.push_back(id);
        // Ids outlive their orders and go oldest first: the 4097th pushes out the first, and a
        // retry with that one would then count as a new order.
        while (id_order_.size() > kMaxRememberedRequestIds) {
            ids_.erase(id_order_.front());
            id_order_.pop_front();
        }
    }
    if (!thread_started_) {
        thread_started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
    return SubmitTicket{ticket, false};
}

void OrderDesk::remember_seen(Entry& entry, const BrokerEvent& event) {
    const auto* orders = std::get_if<events::Orders>(&event);
    if (!orders) return;
    for (const auto& order : orders->orders) {
        const std::string key = order_key(order);
        if (key.empty()) continue;
        auto known = entry.seen.find(key);
        if (known == entry.seen.end()) {
            // At the limit the whole map goes, not one report, so an outcome settled before its
            // order is reported again keeps its settled status.
            if (entry.seen.size() >= kMaxSeenOrders) entry.seen.clear();
            entry.seen.emplace(key, order);
        } else if (order_status_rank(order.status.value_or("")) >=
                   order_status_rank(known->second.status.value_or(""))) {
            // Equal rank replaces too, so a later report with the same status still brings its new
            // fill; a late report of lower rank is dropped.
            known->second = order;
        }
    }
}

void OrderDesk::offer(const BrokerEvent& event) {
    std::vector<Entry*> settled;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        for (auto& [ticket, entry] : entries_) {
            // Remembered at every stage, Settling included: a report that comes while settle()
            // writes the journal is what newest_outcome() looks for.
            remember_seen(*entry, event);
            switch (entry->stage) {
                case Stage::Queued:
                case Stage::Sending:
                    // send() may be using the submission without the lock, so the event waits here
                    // and run() replays it afterwards.
                    entry->early.push_back(event);
                    while (entry->early.size() > kMaxEventsWhileSending) entry->early.pop_front();
                    break;
                case Stage::Waiting:
                    if (entry->submission->offer(event)) {
                        // Marked under the lock, so due() passes over the entry and the desk's
                        // thread cannot settle it a second time.
                        entry->stage = Stage::Settling;
                        settled.push_back(entry.get());
                    }
                    break;
                case Stage::Settling: break;
            }
        }
    }
    if (!settled.empty()) settle(settled);
}

void OrderDesk::connection_ended() {
    std::lock_guard lock(mutex_);
    // Only a mark, acted on by run(): a waiting entry becomes due, a queued one is refused, and
    // one being sent becomes due once its send has succeeded.
    for (auto& [ticket, entry] : entries_) entry->stream_ended = true;
    wake_.notify_all();
}

size_t OrderDesk::in_flight() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool OrderDesk::stop(std::chrono::milliseconds limit) {
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (auto& [ticket, entry] : entries_) entry->stream_ended = true;
        wake_.notify_all();
        // submit() starts the thread along with the first entry and refuses once stopping_ is set,
        // so no thread now means nothing in flight and nothing to come.
        if (!thread_started_) return true;
        ended = ended_cv_.wait_for(lock, limit, [&] { return thread_ended_; });
    }
    if (ended) {
        std::lock_guard join(join_mutex_);
        if (thread_.joinable()) thread_.join();
    }
    return ended;
}

// Tests only; run() does the marking. done() catches an outcome decided while run() replayed early
// events, when offer() was not there to settle it.
bool OrderDesk::due(Entry& entry, Clock::time_point now) const {
    if (entry.stage != Stage::Waiting) return false;
    return entry.stream_ended || entry.submission->done() || now >= entry.submission->deadline();
}

void OrderDesk::settle(const std::vector<Entry*>& entries) {
    for (Entry* entry : entries) {
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            ended = entry->stream_ended;
        }
        if (ended) entry->submission->stream_ended();
        OrderOutcome outcome = entry->submission->finish();  // journals the outcome (synced)
        LiveUpdate update;
        {
            std::lock_guard lock(mutex_);
            update = order_update(LiveUpdate::Kind::OrderOutcome, entry->ticket, entry->submission->request());
            update.journal_id = outcome.journal_id;
            update.outcome = reports_ == Reports::Newest ? newest_outcome(entry->seen, std::move(outcome))
                                                         : std::move(outcome);
            entries_.erase(entry->ticket);
            wake_.notify_all();
        }
        post_(std::move(update));
    }
}

void OrderDesk::run() {
    std::unique_lock lock(mutex_);
    // Others may change entries_ while the lock is open, so callers erase their entry first and
    // restart the loop afterwards.
    auto post_unlocked = [&](LiveUpdate update) {
        lock.unlock();
        post_(std::move(update));
        lock.lock();
    };
    for (;;) {
        // The next order to send, oldest first; one whose connection is gone or whose desk stops is
        // not sent at all.
        Entry* next = nullptr;
        for (auto& [ticket, entry] : entries_) {
            if (entry->stage == Stage::Queued) {
                next = entry.get();
                break;
            }
        }
        if (next) {
            if (stopping_ || next->stream_ended) {
                auto update = order_update(LiveUpdate::Kind::OrderOutcome, next->ticket, next->submission->request());
                // stop() sets both marks, so stopping_ picks the refusal text: a stopped desk
                // reports the ended session, not the lost connection.
                update.error = Error::config(
                    std::string(stopping_ ? kSessionEndedRefusal : kConnectionEndedBeforeSendRefusal));
                entries_.erase(next->ticket);
                post_unlocked(std::move(update));
                continue;
            }
            // From here offer() leaves the submission alone and no other thread erases the entry,
            // so next stays valid while the lock is open.
            next->stage = Stage::Sending;
            lock.unlock();
            auto sent = next->submission->send();  // journals the intent, then the request leaves once
            lock.lock();
            if (!sent) {
                auto update = order_update(LiveUpdate::Kind::OrderOutcome, next->ticket, next->submission->request());
                update.error = sent.error();
                entries_.erase(next->ticket);
                post_unlocked(std::move(update));
                continue;
            }
            // What arrived while the request was leaving, in order.
            while (!next->early.empty() && !next->submission->done()) {
                // The lock is held through the replay, so no newer event can overtake these; if
                // one decides the outcome, due() picks the entry up on the next pass.
                next->submission->offer(next->early.front());
                next->early.pop_front();
            }
            next->early.clear();
            next->stage = Stage::Waiting;
            // Posted under the desk's lock: OrderSent waits before any outcome of the order, and from
            // here on the reading thread settles the order itself (offer). The session never calls
            // the desk with its own lock held, so taking it here cannot deadlock.
            auto update = order_update(LiveUpdate::Kind::OrderSent, next->ticket, next->submission->request());
            update.journal_id = next->submission->journal_id();
            post_(std::move(update));
            continue;
        }

        std::vector<Entry*> settled;
        const auto now = Clock::now();
        for (auto& [ticket, entry] : entries_) {
            if (due(*entry, now)) {
                entry->stage = Stage::Settling;
                settled.push_back(entry.get());
            }
        }
        if (!settled.empty()) {
            lock.unlock();
            settle(settled);
            lock.lock();
            continue;
        }

        // An entry being settled by offer() on another thread still counts here, so the desk's
        // thread stays until that one is erased.
        if (stopping_ && entries_.empty()) {
            thread_ended_ = true;
            ended_cv_.notify_all();
            return;
        }

        // A connector whose socket is gone may keep its event stream open: ask the handles too.
        std::vector<std::pair<uint64_t, std::shared_ptr<BrokerHandle>>> waiting;
        auto wake_at = now + kConnectionCheckInterval;
        for (auto& [ticket, entry] : entries_) {
            if (entry->stage != Stage::Waiting) continue;
            // Tickets and shared handles, not Entry pointers: offer() may settle and erase an
            // entry while the handles are asked, and its ticket is then simply not found.
            waiting.emplace_back(ticket, entry->submission->handle());
            // The nearest deadline shortens the sleep: with deadlines 300 ms and 50 ms from now
            // and a longer check interval, wake_at is 50 ms away.
            wake_at = std::min(wake_at, entry->submission->deadline());
        }
        if (!waiting.empty()) {
            lock.unlock();
            std::vector<uint64_t> lost;
            for (const auto& [ticket, handle] : waiting)
                if (handle && handle->connection_lost()) lost.push_back(ticket);
            lock.lock();
            for (uint64_t ticket : lost)
                if (auto found = entries_.find(ticket); found != entries_.end()) found->second->stream_ended = true;
            if (!lost.empty()) continue;
        }

        // Asked again because a notify sent while the lock was open for the handles found nobody
        // waiting.
        auto ready = [&] {
            if (stopping_ && entries_.empty()) return true;
            const auto at = Clock::now();
            for (auto& [ticket, entry] : entries_)
                if (entry->stage == Stage::Queued || due(*entry, at)) return true;
            return false;
        };
        // With no orders there is no deadline to keep, so the sleep has no limit; otherwise an
        // early wake-up just costs one more pass.
        if (entries_.empty() && !stopping_) wake_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
        else if (!ready()) wake_.wait_until(lock, wake_at);
    }
}

}  // namespace quorvane::core
