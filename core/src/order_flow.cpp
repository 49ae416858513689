// Sending one account-changing request: journal the intent, send once, watch the order stream,
// journal the outcome. The request itself is built and checked in order_request.cpp.
#include "quorvane/core/order_flow.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "order_words.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core {

using namespace order_words;

// ---- The submission ----

OrderSubmission::OrderSubmission(std::shared_ptr<BrokerHandle> handle, std::filesystem::path journal,
                                 std::string account, OrderRequest request, std::vector<Order> known_orders)
    : handle_(std::move(handle)),
      journal_(std::move(journal)),
      account_(std::move(account)),
      broker_(handle_ ? handle_->broker_name() : std::string()),
      request_(std::move(request)),
      command_(to_command(request_, account_)),
      request_json_(request_json(request_)),
      known_orders_(std::move(known_orders)) {
    // A broker that echoes a client request id on the order gets one chosen here, so that the
    // intent line records it before anything leaves.
    if (handle_ && command_) {
        // An empty id means that no client request id is used, and matches_new_order then has to
        // recognise the order by other means.
        request_id_ = handle_->client_request_id(*command_);
        if (!request_id_.empty()) {
            // The command and the journal form were both built from the request before the id
            // existed, so the id is written into each of them; an order or close that left with a
            // different id from the journalled one could not be matched to its intent.
            if (auto* place = std::get_if<PlaceOrder>(&*command_)) place->request_id = request_id_;
            if (auto* close = std::get_if<ClosePosition>(&*command_)) close->request_id = request_id_;
            request_json_["requestId"] = request_id_;
        }
    }
}

// Records the result and closes the submission: once decided_ is set, offer ignores further events
// and finish keeps what is here. When an order is given, its own key, filled quantity and average
// price go into the outcome.
void OrderSubmission::decide(OrderOutcome::Kind kind, std::string status, std::string reason,
                             std::optional<Order> order) {
    outcome_.kind = kind;
    outcome_.status = std::move(status);
    outcome_.reason = std::move(reason);
    if (order) {
        if (std::string key = order_key(*order); !key.empty()) outcome_.order_id = key;
        outcome_.filled_quantity = filled_quantity_of(*order);
        outcome_.average_price = average_price_of(*order);
        outcome_.order = std::move(order);
    }
    // Without a key from the order, a cancel reports the id it was aimed at, and any other request
    // reports the id the broker answered with, which may still be empty.
    if (outcome_.order_id.empty()) {
        outcome_.order_id = request_.action == OrderRequest::Action::Cancel ? request_.order_id : answer_order_id_;
    }
    decided_ = true;
}

// Returns the reason a request cannot be built, or nothing. The quantity check skips a cancel,
// which has no quantity, and a platform close, which takes the whole position whatever the
// quantity says. The preview then runs the same to_command conversion as the constructor, so
// passing here also means that command_ holds a command send can dereference.
std::optional<Error> build_problem(BrokerHandle& handle, const OrderRequest& request) {
    if (request.action != OrderRequest::Action::Cancel && !request.platform_close) {
        if (auto problem = quantity_problem(request.quantity))
            return Error::config(fmt::format("could not build the request: quantity {}: {}",
                                             quantity_text(request.quantity), *problem));
    }
    if (auto built = preview_request(handle, request); !built)
        return Error::config("could not build the request: " + built.error().display());
    return std::nullopt;
}

// An error return means the request never left. Success only means that the intent was journalled
// and the request submitted once: a refusal or a lost answer is also a success here and is found
// in the outcome.
Result<void> OrderSubmission::send() {
    // The journal id doubles as the sent mark, so a second call cannot submit the same order
    // twice.
    if (!outcome_.journal_id.empty()) return fail(Error::config("this request was already sent"));
    if (!handle_) return fail(Error::config("no broker connection"));
    // A request that cannot be built is refused here, before its intent is journalled, so that it
    // can never be reported as sent.
    if (auto problem = build_problem(*handle_, request_)) return fail(std::move(*problem));
    // The intent must be written before submit, and a failed write stops the request, so that
    // nothing reaches the broker without a line in the journal.
    auto id = journal_intent(journal_, broker_, account_, request_json_);
    if (!id) return fail(id.error());
    outcome_.journal_id = *id;
    // The clock starts before submit, so time spent waiting for the broker's answer counts against
    // the total wait in deadline.
    sent_at_ = std::chrono::steady_clock::now();

    auto answer = handle_->submit(*command_);
    if (!answer) {
        // A failed submit does not prove that nothing arrived, hence Unknown and not Rejected.
        decide(OrderOutcome::Kind::Unknown, "", answer.error().display(), std::nullopt);
        return {};
    }
    switch (answer->kind) {
        case OrderAnswer::Kind::Accepted:
            // Acceptance alone decides nothing; the order stream has to show what became of the
            // request. A cancel keeps no id from the answer, because its target is already in
            // request_.order_id.
            if (request_.action != OrderRequest::Action::Cancel) answer_order_id_ = answer->order_id;
            break;
        case OrderAnswer::Kind::Refused:
            decide(OrderOutcome::Kind::Rejected, "REJECTED", answer->reason, std::nullopt);
            break;
        case OrderAnswer::Kind::Unknown:
            // The request may have reached the broker although its answer was lost: where the
            // order stream can still tell what became of it, the wait goes on.
            if (answer->stream_may_tell) answer_failure_ = answer->reason;
            else decide(OrderOutcome::Kind::Unknown, "", answer->reason, std::nullopt);
            break;
        case OrderAnswer::Kind::Settled:
            decide(OrderOutcome::Kind::Accepted, answer->status, "",
                   request_.action == OrderRequest::Action::Cancel ? request_.known_order : std::nullopt);
            outcome_.status = answer->status;
            break;
    }
    return {};
}

bool OrderSubmission::done() const { return decided_; }

// Tells whether a reported order is the one just sent, going from the strongest evidence to the
// weakest. The first kind of evidence that is available gives the final answer, so an order with a
// different client request id is refused even if its symbol, side and quantity agree.
bool OrderSubmission::matches_new_order(const Order& order) const {
    if (!request_id_.empty() && order.clientOrderId && !order.clientOrderId->empty())
        return *order.clientOrderId == request_id_;
    if (!answer_order_id_.empty()) return order_has_id(order, answer_order_id_);
    // Once the order was recognised, its later reports carry the same id.
    for (const auto* seen : {&accepted_order_, &pending_order_}) {
        if (!*seen) continue;
        if (const std::string key = order_key(**seen); !key.empty()) return order_key(order) == key;
    }
    // Orders that existed before sending cannot be the new one. Empty keys are skipped, since two
    // orders without any id would otherwise compare equal.
    for (const auto& known : known_orders_) {
        const std::string key = order_key(known);
        if (!key.empty() && key == order_key(order)) return false;
    }
    if (!same_symbol(order.instrument, request_.symbol)) return false;
    // A field the report leaves out does not rule the order out. Quantities are compared without
    // their sign, so a report of -100 matches a request for 100.
    if (order.side && *order.side != request_.side) return false;
    if (order.quantity && std::fabs(std::fabs(*order.quantity) - request_.quantity) > 1e-9) return false;
    return true;
}

// Takes one broker event and returns whether the outcome is now decided. Events that come before
// send or after the decision change nothing.
bool OrderSubmission::offer(const BrokerEvent& event) {
    if (decided_ || outcome_.journal_id.empty()) return decided_;
    const bool cancel = request_.action == OrderRequest::Action::Cancel;
    if (const auto* orders = std::get_if<events::Orders>(&event)) {
        for (const auto& order : orders->orders) {
            const std::string status = ascii_upper(order.status.value_or(""));
            if (cancel) {
                if (!order_has_id(order, request_.order_id)) continue;
                // For a cancel the verdict is about the cancel, not the order: a cancelled order
                // means Accepted, while an order that was filled, rejected or expired first means
                // Rejected. Any other status leaves the wait running.
                if (is_cancelled_status(status)) {
                    decide(OrderOutcome::Kind::Accepted, status, "", order);
                } else if (status == "FILLED" || status == "REJECTED" || status == "EXPIRED") {
                    decide(OrderOutcome::Kind::Rejected, status, fmt::format("the order is already {}", status),
                           order);
                }
                if (decided_) break;
                continue;
            }
            if (!matches_new_order(order)) continue;
            if (status == "REJECTED") {
                decide(OrderOutcome::Kind::Rejected, status, order.rejectReason.value_or(""), order);
                break;
            }
            if (is_pending_status(status) || status.empty()) {
                // Once a working report was seen, a late pending one must not take the outcome
                // back.
                if (accepted_order_) continue;  // an older report than the one already seen
                // Only the first pending report starts this clock; repeated ones refresh the order
                // but do not extend the wait.
                if (!pending_since_) pending_since_ = std::chrono::steady_clock::now();
                pending_order_ = order;
                continue;
            }
            if (is_final_status(status) || order.finalStatus == true) {
                decide(OrderOutcome::Kind::Accepted, status, "", order);
                break;
            }
            // Accepted and working: a final status (a fill) may follow at once.
            if (!accepted_since_) accepted_since_ = std::chrono::steady_clock::now();
            // The newest working report is kept for finish, while accepted_since_ stays at the
            // first one, so a stream of updates cannot postpone the deadline.
            accepted_order_ = order;
        }
    } else if (const auto* rejected = std::get_if<events::OrderRejected>(&event)) {
        bool ours = false;
        if (cancel) {
            ours = rejected->code == request_.order_id;
        } else if (!answer_order_id_.empty()) {
            ours = rejected->code == answer_order_id_ ||
                   (pending_order_ && order_has_id(*pending_order_, rejected->code));
        } else {
            // With no id from the broker's answer, a rejection for the same symbol is taken as
            // ours, as is one that names the pending order.
            ours = ascii_upper(rejected->symbol) == ascii_upper(request_.symbol) ||
                   (pending_order_ && order_has_id(*pending_order_, rejected->code));
        }
        if (ours) {
            std::optional<Order> order = cancel ? std::nullopt : pending_order_;
            decide(OrderOutcome::Kind::Rejected, "REJECTED", rejected->reason, std::move(order));
            // If neither the order nor the answer gave an id, the rejection's code is the only one
            // left to report.
            if (outcome_.order_id.empty() && !rejected->code.empty()) outcome_.order_id = rejected->code;
        }
    } else if (const auto* positions = std::get_if<events::Positions>(&event)) {
        // A whole close on the platform: the position leaving the list settles it too.
        if (request_.platform_close && (positions->account_id.empty() || positions->account_id == account_)) {
            // The position counts as open while an entry with this symbol or position code has a
            // non-zero quantity. An empty list therefore means closed, and so does an entry whose
            // quantity is zero or absent.
            const bool open = std::any_of(positions->positions.begin(), positions->positions.end(), [&](const Position& p) {
                return (same_symbol(p.symbol, request_.symbol) ||
                        (p.positionKey && p.positionKey->positionCode == request_.position_code)) &&
                       p.quantity && *p.quantity != 0;
            });
            if (!open) decide(OrderOutcome::Kind::Accepted, "CLOSED", "", std::nullopt);
        }
    }
    return decided_;
}

// The total wait is the upper limit, and the shorter waits can only bring it forward. A working
// report replaces the pending limit, so the pending grace no longer applies after it.
std::chrono::steady_clock::time_point OrderSubmission::deadline() const {
    auto end = sent_at_ + wait_;
    if (accepted_since_) end = std::min(end, *accepted_since_ + kFinalStatusWait);
    else if (pending_since_) end = std::min(end, *pending_since_ + kPendingGrace);
    return end;
}

// Settles an undecided request from the best evidence seen, then journals the outcome. Call it
// once after send, because each call writes another outcome line.
OrderOutcome OrderSubmission::finish() {
    if (!decided_) {
        if (accepted_order_) {
            decide(OrderOutcome::Kind::Accepted, ascii_upper(accepted_order_->status.value_or("")), "", accepted_order_);
        } else if (pending_order_) {
            decide(OrderOutcome::Kind::Accepted, ascii_upper(pending_order_->status.value_or("PENDING")), "",
                   pending_order_);
        } else if (!answer_failure_.empty()) {
            decide(OrderOutcome::Kind::Unknown, "", answer_failure_, std::nullopt);
        } else {
            decide(OrderOutcome::Kind::Unknown, "", stream_ended_ ? std::string(kConnectionEndedReason) : "",
                   std::nullopt);
            // A timeout is claimed only when the stream was still up; a lost connection gives its
            // own reason instead.
            outcome_.timed_out = !stream_ended_;
        }
    }
    JournalOutcome line{std::string(to_string(outcome_.kind)), outcome_.status, outcome_.reason, outcome_.order_id,
                        outcome_.filled_quantity, outcome_.average_price};
    // A failed journal write is reported beside the outcome and does not change it, since the
    // request has already been sent.
    if (auto written = journal_outcome(journal_, outcome_.journal_id, broker_, account_, request_json_, line);
        !written)
        outcome_.journal_error = written.error();
    return outcome_;
}

// Sends the request, feeds events to offer until it is decided or the wait ends, and always closes
// a sent request through finish. If send fails there is no outcome to journal and its error is
// returned.
Result<OrderOutcome> run_order_request(OrderSubmission& submission, const OrderEventSource& next_event) {
    if (auto sent = submission.send(); !sent) return fail(sent.error());
    const auto& handle = submission.handle();
    while (!submission.done()) {
        const auto remaining = submission.deadline() - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) break;
        // Waiting in slices lets the connection check below run even when no events arrive, and
        // the deadline is recomputed on each turn because an event may have shortened it.
        Received received = next_event(std::min<std::chrono::steady_clock::duration>(remaining, kConnectionCheckInterval));
        if (received.status == RecvStatus::Event && received.event) {
            submission.offer(*received.event);
        } else if (received.status == RecvStatus::Disconnected) {
            submission.stream_ended();
            break;
        }
        // A connector whose socket is gone may keep its event source open: ask the handle too.
        if (!submission.done() && handle && handle->connection_lost()) {
            submission.stream_ended();
            break;
        }
    }
    return submission.finish();
}

}  // namespace quorvane::core
