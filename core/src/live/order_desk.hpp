// The order desk: the orders of one live session (or of one one-shot command) from hand-over to
// outcome, several at once.
//
// submit() registers an order and returns at once; the desk's own thread journals the intent and
// sends the request once (OrderSubmission::send). Every event the owner folds goes to offer(), which
// gives it to each order in flight and settles an order whose outcome it decides right there, on
// the caller's thread (journal the outcome, post the update): the outcome crosses no thread of the
// desk's. The desk's thread settles the rest: the wait's deadline, a connection the handle reports
// lost, connection_ended(), stop().
//
// Updates (OrderSent when the request has left, OrderOutcome when the outcome is journalled, or an
// OrderOutcome carrying `error` when nothing could be sent) go to the `post` function, called
// without the desk's lock held, from the desk's thread or from the thread of offer(),
// connection_ended() or stop(). `post` must not call back into the desk.
//
// Threads: every member function is thread-safe and none blocks on the network. The desk's thread
// starts with the first order and is joined by the destructor.
//
// Memory: at most kMaxOrdersInFlight orders, kMaxEventsWhileSending events kept for an order whose
// request is still leaving (the oldest dropped past it), kMaxSeenOrders reports per order, and the
// last kMaxRememberedRequestIds client request ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/events.hpp"
#include "quorvane/core/live.hpp"
#include "quorvane/core/order_flow.hpp"

namespace quorvane::core {

inline constexpr size_t kMaxOrdersInFlight = 64;
inline constexpr size_t kMaxRememberedRequestIds = 4096;
inline constexpr size_t kMaxEventsWhileSending = 1024;
inline constexpr size_t kMaxSeenOrders = 1024;
inline constexpr size_t kMaxClientRequestId = 128;

class OrderDesk {
public:
    using Post = std::function<void(LiveUpdate)>;

    // What an OrderOutcome update carries: the outcome as settled (and journalled), or with the
    // status and fill of a newer report of the order offered while it was being settled (a front end
    // whose order list already shows that report).
    enum class Reports { AsSettled, Newest };

    explicit OrderDesk(Post post, Reports reports = Reports::Newest);
    ~OrderDesk();  // stop(), then joins the desk's thread
    OrderDesk(const OrderDesk&) = delete;
    OrderDesk& operator=(const OrderDesk&) = delete;

    // The first ticket handed out for this client request id, while remembered.
    std::optional<uint64_t> ticket_of(const std::string& client_request_id) const;

    // Registers one order on `handle` (the caller has checked that it is the connection wanted).
    // Error (nothing journalled or sent): the desk stopped, too many orders in flight, a client
    // request id that is not 1 to kMaxClientRequestId printable ASCII characters, a request that
    // cannot be built. A client request id seen before returns its first ticket, repeated.
    Result<SubmitTicket> submit(std::shared_ptr<BrokerHandle> handle, std::filesystem::path journal, std::string account,
                                OrderRequest request, std::vector<Order> known_orders, const SubmitOptions& options);

    // One event the owner folds (call before it is folded, in the order received).
    void offer(const BrokerEvent& event);
    // The connection of the orders in flight is gone: a waiting outcome is Unknown for that reason,
    // an order not yet sent is not sent.
    void connection_ended();

    // Orders not yet settled.
    size_t in_flight() const;

    // Settles every order in flight (a sent one's outcome is journalled as unknown) and waits at most
    // `limit` for the desk's thread to end (a send still in the network holds it). True when it
    // ended. Later submits are refused. Safe to call more than once.
    bool stop(std::chrono::milliseconds limit = kStopLimit);

private:
    enum class Stage { Queued, Sending, Waiting, Settling };
    struct Entry {
        uint64_t ticket = 0;
        Stage stage = Stage::Queued;
        std::unique_ptr<OrderSubmission> submission;
        std::deque<BrokerEvent> early;  // offered before the request had left
        std::map<std::string, Order> seen;  // the newest report of each order offered
        bool stream_ended = false;
    };

    void run();
    // Caller holds the lock. Marks the entry as settling and returns it when its outcome is decided
    // or its wait is over.
    bool due(Entry& entry, std::chrono::steady_clock::time_point now) const;
    // Settles entries already marked Settling (journal, post, erase). Called without the lock.
    void settle(const std::vector<Entry*>& entries);
    void remember_seen(Entry& entry, const BrokerEvent& event);

    Post post_;
    Reports reports_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_cv_;
    std::map<uint64_t, std::unique_ptr<Entry>> entries_;
    std::map<std::string, uint64_t> ids_;
    std::deque<std::string> id_order_;
    uint64_t next_ticket_ = 1;
    bool stopping_ = false;
    bool thread_started_ = false;
    bool thread_ended_ = false;
    std::mutex join_mutex_;  // held only to join thread_ (never with mutex_)
    std::thread thread_;
};

}  // namespace quorvane::core
