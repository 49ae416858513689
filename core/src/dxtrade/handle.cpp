/*
 * Holds the session data that the broker requests are built from: fixed texts such as the base URL
 * and tokens, plus a cookie jar and current account id that change while the session runs. The
 * changing parts are shared with other owners and are read and written here under their own
 * mutexes. Request code asks for a fresh header set before sending, and an account switch updates
 * first the jar and then the id.
 */
#include "dxtrade/handle.hpp"

#include <fmt/format.h>

#include "quorvane/core/debug.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::core::dxtrade {

DxTradeHandle::DxTradeHandle(std::shared_ptr<net::HttpClient> client, std::string base_url, std::string csrf_token,
                             std::string tracking_id, std::optional<std::string> default_stock_route,
                             std::shared_ptr<SharedJar> jar, std::shared_ptr<SharedAccount> current_account,
                             bool allow_live)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      default_stock_route_(std::move(default_stock_route)),
      jar_(std::move(jar)),
      current_account_(std::move(current_account)),
      allow_live_(allow_live) {}

// The cookie text is copied under the lock and the headers are built after its release. The result
// is a snapshot: later merges do not reach it.
net::HttpHeaders DxTradeHandle::auth_headers() const {
    std::string cookies;
    {
        std::lock_guard lock(jar_->mutex);
        cookies = jar_->jar.to_header_string();
    }
    return api_headers(base_url_, csrf_token_, tracking_id_, cookies);
}

// Takes no lock itself, so a caller passing the shared jar must hold its mutex.
void DxTradeHandle::log_cookie_keys(const CookieJar& jar) const {
    std::string header = jar.to_header_string();
    log_always(fmt::format("[sls] Cookie keys: {} (len={})", debug_list(cookie_names(header)), header.size()));
}

void DxTradeHandle::merge_cookies(const net::HttpResponse& response) const {
    std::lock_guard lock(jar_->mutex);
    jar_->jar.merge_from_response(response);
}

std::optional<std::string> DxTradeHandle::current_account_id() const {
    std::lock_guard lock(current_account_->mutex);
    return current_account_->id;
}

// A failed switch returns before the id is touched, so later orders keep naming the previous
// account.
Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
    {
        // The jar stays locked across the whole request, so no other request of the session
        // goes out with cookies from before the switch.
        std::lock_guard lock(jar_->mutex);
        if (auto switched = dxtrade::switch_account(*client_, base_url_, csrf_token_, account_id, jar_->jar);
            !switched)
            return switched;
    }
    std::lock_guard lock(current_account_->mutex);
    current_account_->id = account_id;
    return {};
}

}  // namespace quorvane::core::dxtrade
