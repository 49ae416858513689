// The DXtrade broker handle: the web session every request of a connection goes through.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dxtrade/auth.hpp"
#include "dxtrade/orders.hpp"
#include "dxtrade/ws.hpp"
#include "net/http.hpp"
#include "quorvane/core/broker.hpp"

namespace quorvane::core::dxtrade {

// Shared by reference counting; safe to call from several threads. The jar and the current
// account id sit behind their own mutexes, never held together.
class DxTradeHandle : public BrokerHandle {
public:
    DxTradeHandle(std::shared_ptr<net::HttpClient> client, std::string base_url, std::string csrf_token,
                  std::string tracking_id, std::optional<std::string> default_stock_route,
                  std::shared_ptr<SharedJar> jar, std::shared_ptr<SharedAccount> current_account, bool allow_live);

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> limit_price,
                                    std::optional<double> stop_price, const std::string& time_in_force,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    // The command with the request id it carries (a fresh one when it has none); the platform
    // echoes it as the order's clientOrderId.
    Result<OrderAnswer> submit(const OrderCommand& command) override;
    // The request line and body submit would send: "POST {base}/api/orders/single\n{payload}",
    // "POST {base}/api/positions/close\n{body}", "DELETE {base}/api/orders/cancel?...".
    Result<std::string> preview(const OrderCommand& command) override;
    BrokerCapabilities capabilities() const override { return order_capabilities(); }
    // Place: "gwt-uid-<n>-<tracking id>"; whole close: "gwt-uid-<n>-<uuid>"; cancel: "".
    std::string client_request_id(const OrderCommand& command) const override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    Result<void> switch_account(const std::string& account_id) override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    // PUT /api/marketdata with the symbols to remove; like the subscriptions, never fails.
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    std::string broker_name() const override { return "dxtrade"; }
    Result<void> request_order_history(int64_t from, int64_t to) override;
    Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                      const std::string& destination) override;
    Result<void> accept_short_locate(const std::string& request_id) override;
    Result<void> decline_short_locate(const std::string& request_id) override;

    // The API header set with the jar's cookies at this moment (the jar is locked only meanwhile).
    net::HttpHeaders auth_headers() const;
    // "[sls] Cookie keys: [...] (len=N)" through log_always; values are never written.
    void log_cookie_keys(const CookieJar& jar) const;
    // Merges an answer's cookies into the shared jar.
    void merge_cookies(const net::HttpResponse& response) const;
    std::optional<std::string> current_account_id() const;

    const net::HttpClient& client() const { return *client_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& csrf_token() const { return csrf_token_; }
    const std::string& tracking_id() const { return tracking_id_; }
    const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
    const std::shared_ptr<SharedJar>& jar() const { return jar_; }
    bool allow_live() const { return allow_live_; }

private:
    // The pre-check (its figures logged) and the order, sent once, with this request id.
    std::expected<net::HttpResponse, net::HttpFailure> post_order(const std::string& payload) const;
    std::expected<net::HttpResponse, net::HttpFailure> post_close(const std::string& body) const;
    std::expected<net::HttpResponse, net::HttpFailure> delete_order(const std::string& account_id,
                                                                    const std::string& order_id) const;

    std::shared_ptr<net::HttpClient> client_;
    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    std::optional<std::string> default_stock_route_;
    std::shared_ptr<SharedJar> jar_;
    std::shared_ptr<SharedAccount> current_account_;
    bool allow_live_;
};

}  // namespace quorvane::core::dxtrade
