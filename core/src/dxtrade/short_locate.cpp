// Short-locate and order-history requests. They only start something on the platform; the
// outcome arrives on the push channel.
#include "dxtrade/short_locate.hpp"

#include <fmt/format.h>

#include "dxtrade/handle.hpp"
#include "dxtrade/requests.hpp"
#include "quorvane/core/debug.hpp"

namespace quorvane::core::dxtrade {

namespace {

// Counted in characters, not bytes, because cut_chars does the cutting. It limits the log lines;
// the body handed on for parsing stays whole.
constexpr std::size_t kLoggedBodyLimit = 500;

// The member as text when it is a JSON string, else empty.
std::string string_member(const Json& object, const char* key) {
    // Callers pass a parsed object. A member that is missing, null or a number ends up as the
    // empty string, which parse_sls_error treats as absent.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A locate request the platform answered with 401 or 403 needs the trader's session; with another
// 4xx status it refused the request; a transport failure or a 5xx may pass.
Error::Cause failure_cause(const net::HttpFailure& failure) {
    if (failure.kind != net::HttpFailure::Kind::Status || failure.status >= 500) return Error::Cause::Transient;
    if (failure.status == 401 || failure.status == 403) return Error::Cause::Auth;
    return Error::Cause::Refused;
}

}  // namespace

std::string extract_error_body(const net::HttpFailure& failure, SharedJar& jar) {
    // Without an HTTP status there is no body or cookie to read. The empty result then makes
    // parse_sls_error find nothing, and the caller falls back to the transport error's own text.
    if (failure.kind != net::HttpFailure::Kind::Status) {
        log_always(fmt::format("[sls] Non-HTTP error (connection/timeout): {}", failure.message));
        return {};
    }
    if (failure.response) {
        // The lock covers just the merge and is released before logging. The function takes the
        // mutex itself, so a caller must not already hold it.
        std::lock_guard lock(jar.mutex);
        jar.jar.merge_from_response(*failure.response);
    }
    log_always(fmt::format("[sls] HTTP {} response body: {}", failure.status, cut_chars(failure.body, kLoggedBodyLimit)));
    // Returned uncut, since JSON shortened for the log would no longer parse.
    return failure.body;
}

std::optional<std::string> parse_sls_error(std::string_view body) {
    Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    std::string error = string_member(value, "error");
    std::string message = string_member(value, "message");
    if (error.empty() && message.empty()) return std::nullopt;
    // "message" wins when both are present: {"error":"E1","message":"no shares"} gives "REJECTED:
    // no shares", while an empty message gives "REJECTED: E1".
    return "REJECTED: " + (message.empty() ? error : message);
}

// The success returned says only that the send call came back; a failed send is not reported
// either. `from` and `to` are passed on as given, without checking their order.
Result<void> DxTradeHandle::request_order_history(int64_t from, int64_t to) {
    const std::string url = base_url_ + "/api/orders/historyToOrders" +
                            query_string({{"from", std::to_string(from)}, {"to", std::to_string(to)}});
    // The outcome shows only as Orders events on the push channel; the answer is not read.
    (void)client_->send({net::HttpMethod::Post, url, auth_headers(), std::string()});
    return {};
}

namespace {

// Issue, accept and decline share one flow; only the issue writes two extra lines.
Result<void> short_locate_request(const DxTradeHandle& handle, std::string_view op, const std::string& url) {
    log_always(fmt::format("[sls] POST {} ({})", url, op));
    {
        std::lock_guard lock(handle.jar()->mutex);
        handle.log_cookie_keys(handle.jar()->jar);
    }
    const bool issue = op == "issue";
    // Each of the three changes the account (a second issue is a second locate): it goes out once.
    auto answer = handle.client().send({.method = net::HttpMethod::Post,
                                        .url = url,
                                        .headers = handle.auth_headers(),
                                        .body = std::string(),
                                        .replay_safe = false});
    if (!answer) {
        const std::string error = answer.error().message;
        const std::string body = extract_error_body(answer.error(), *handle.jar());
        log_always(fmt::format("[sls] {} FAILED: {} body={}", op, error, cut_chars(body, kLoggedBodyLimit)));
        if (auto refusal = parse_sls_error(body)) return fail(Error::http(*refusal).with_cause(Error::Cause::Refused));
        return fail(Error::http(fmt::format("Short locate {} failed: {}", op, error))
                        .with_cause(failure_cause(answer.error())));
    }

    handle.merge_cookies(*answer);
    if (issue && !answer->all_set_cookies.empty())
        log_always(fmt::format("[sls] issue Set-Cookie received: {} cookies updated", answer->all_set_cookies.size()));
    auto text = answer->body_text();
    const std::string_view body = text ? *text : std::string_view();
    log_always(fmt::format("[sls] {} response ({}): {}", op, answer->status, cut_chars(body, kLoggedBodyLimit)));

    if (auto reason = refusal_reason(body)) {
        if (issue) log_always(fmt::format("[sls] issue REJECTED by server: {}", *reason));
        return fail(Error::http(fmt::format("Short locate {} rejected: {}", op, *reason))
                        .with_cause(Error::Cause::Refused));
    }
    return {};
}

// With no current account the query still carries "accountId=" with an empty value; the request is
// not stopped here.
std::string account_or_empty(const DxTradeHandle& handle) { return handle.current_account_id().value_or(""); }

}  // namespace

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, int64_t quantity,
                                                 const std::string& /*destination: the platform chooses it*/) {
    const std::string url = base_url_ + "/api/shortlocate/issue" +
                            query_string({{"accountId", account_or_empty(*this)},
                                          {"symbol", symbol},
                                          {"quantity", std::to_string(quantity)}});
    return short_locate_request(*this, "issue", url);
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& request_id) {
    // The id travels as "shortLocateOrderId" here but as "locateId" when declining, so the two
    // query lists are not interchangeable.
    const std::string url = base_url_ + "/api/shortlocate/accept" +
                            query_string({{"accountId", account_or_empty(*this)}, {"shortLocateOrderId", request_id}});
    return short_locate_request(*this, "accept", url);
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& request_id) {
    const std::string url = base_url_ + "/api/shortlocate/decline" +
                            query_string({{"accountId", account_or_empty(*this)}, {"locateId", request_id}});
    return short_locate_request(*this, "decline", url);
}

}  // namespace quorvane::core::dxtrade
