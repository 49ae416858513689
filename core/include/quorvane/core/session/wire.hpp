// The JSON forms the local session sends: the whole AppState (so that a client renders the same
// reports as a fresh connect), the live quotes and link, and one form per live update kind.
//
// AppState's form keeps every field with the records' camelCase keys; numbers that are not finite
// travel as the strings "NaN", "Infinity" and "-Infinity", so that a round trip gives back the same
// state (==). Reading fails with a JsonError naming the field when a value has the wrong type.
#pragma once

#include <map>
#include <string>

#include "quorvane/core/error.hpp"
#include "quorvane/core/live.hpp"
#include "quorvane/core/state.hpp"
#include "quorvane/core/types.hpp"

namespace quorvane::core::session {

Json state_to_json(const AppState& state);
Result<AppState> state_from_json(const Json& value);

Json quote_to_json(const LiveQuote& quote);
Result<LiveQuote> quote_from_json(const Json& value);

// {"type":"update","kind":"snapshot"|"connection"|...} plus the fields of that kind (see
// LiveUpdate). Updates of the order kinds (OrderSent, OrderOutcome) are sent by the session as
// answers of their own and have no form here.
Json update_to_json(const LiveUpdate& update);
Result<LiveUpdate> update_from_json(const Json& value);

// An order handed to the session: request_json's form (the journal's) plus the decimal texts of
// the prices ("limitPriceText", "stopPriceText"), which the broker receives. Reading refuses a
// price without its text, an unknown action and fields of the wrong type (JsonError).
Json order_request_to_json(const OrderRequest& request);
Result<OrderRequest> order_request_from_json(const Json& value);

// {"kind","status","reason","order_id","order","filled_quantity","average_price","timed_out",
//  "journal_id","journal_error"}.
Json order_outcome_to_json(const OrderOutcome& outcome);
Result<OrderOutcome> order_outcome_from_json(const Json& value);

// The link part of a LiveView: {"link","reason","attempt","connection","ever_connected"}.
Json link_to_json(const LiveView& view);

}  // namespace quorvane::core::session
