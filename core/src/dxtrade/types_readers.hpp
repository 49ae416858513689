// Readers of the push message bodies, one per message type. Each takes the envelope's body and
// account id text and returns the typed message, or the reason the body cannot be read (the caller
// then keeps the message as UnhandledMsg). Used only by WsEnvelope::into_message.
#pragma once

#include <string>

#include "dxtrade/types.hpp"

namespace quorvane::core::dxtrade {

using BodyResult = JsonResult<DxTradeMessage>;

// Account, portfolio and order messages.
BodyResult read_accounts(const Json& body, const std::string& account_id);
BodyResult read_account_switched(const Json& body, const std::string& account_id);
BodyResult read_account_metrics(const Json& body, const std::string& account_id);
BodyResult read_orders(const Json& body, const std::string& account_id);
BodyResult read_positions(const Json& body, const std::string& account_id);
BodyResult read_instruments(const Json& body, const std::string& account_id);
BodyResult read_user_settings(const Json& body, const std::string& account_id);
BodyResult read_default_routes(const Json& body, const std::string& account_id);
// Writes "[ws] ORDER REJECTED: symbol=... reason=..." to standard error per rejection it keeps.
BodyResult read_order_rejections(const Json& body, const std::string& account_id);

// Market data.
BodyResult read_quotes(const Json& body, const std::string& account_id);
BodyResult read_trades(const Json& body, const std::string& account_id);
BodyResult read_summaries(const Json& body, const std::string& account_id);
BodyResult read_ladders(const Json& body, const std::string& account_id);
BodyResult read_time_and_sales(const Json& body, const std::string& account_id);

// Short locates.
BodyResult read_short_locate_destinations(const Json& body, const std::string& account_id);
BodyResult read_short_locate_orders(const Json& body, const std::string& account_id);
// The four update types share this reader.
BodyResult read_short_locate_update(const Json& body, const std::string& account_id);

}  // namespace quorvane::core::dxtrade
