// The push-message reader as it was before simdjson (nlohmann SAX envelope, readers over nlohmann
// values, frame cutting), kept only for the differential fuzz target that proves the new reader
// equal to it.
#pragma once

#include "dxtrade/types.hpp"

namespace quorvane::core::dxtrade::legacy {

JsonResult<WsEnvelope> parse_envelope(std::string_view text);
DxTradeMessage into_message(WsEnvelope&& envelope);
FrameParse parse_atmosphere_frame(std::string_view frame);

struct FrameCut {
    FrameParse parse;
    std::optional<std::size_t> unfinished_from;
};
FrameCut cut_frame(std::string_view frame);

class FrameAssembler {
public:
    static constexpr std::size_t kMaxPendingBytes = 16u << 20;
    FrameParse feed(std::string_view frame);
    const std::string& pending() const { return pending_; }
    void reset() {
        pending_.clear();
        pending_scan_ = {};
    }

private:
    void keep_unfinished(std::string_view text, const std::optional<std::size_t>& from);
    std::string pending_;
    detail::BracketScan pending_scan_;
};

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

}  // namespace quorvane::core::dxtrade::legacy
