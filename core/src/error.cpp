/*
 * Turns errors into the text shown to people and decides whether a failed operation is worth
 * another attempt. The text follows an error's kind, while the retry decision looks only at its
 * cause. The two converters at the end build HTTP and WebSocket errors from failure details.
 */
#include "quorvane/core/error.hpp"

#include <fmt/format.h>

namespace quorvane::core {

Error Error::live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    // For this kind the message is the bare account id; display_without_note() puts it into a full
    // sentence.
    Error error(Kind::LiveAccountGuard, std::move(account_id));
    error.paper_money_ = paper_money;
    return error;
}

std::string optional_bool_text(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string Error::display() const {
    std::string text = display_without_note();
    if (note_) {
        // One closing full stop gives way to the note: "login failed: bad password." with the note
        // "try again" reads "login failed: bad password; try again".
        if (text.ends_with('.')) text.pop_back();
        text += "; " + *note_;
    }
    return text;
}

std::string Error::display_without_note() const {
    switch (kind_) {
        case Kind::ConfigError: return "config error: " + message_;
        case Kind::LoginFailed: return "login failed: " + message_;
        case Kind::HttpError: return "HTTP error: " + message_;
        case Kind::WebSocketError: return "WebSocket error: " + message_;
        case Kind::JsonError: return "JSON error: " + message_;
        case Kind::IoError: return "IO error: " + message_;
        case Kind::LiveAccountGuard:
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Set allow_live = true to trade on live accounts.",
                message_, optional_bool_text(paper_money_));
    }
    return message_;
}

bool is_retryable(const Error& error) {
    switch (error.cause()) {
        case Error::Cause::Transient: return true;
        // A local read or write that failed (descriptors, a pipe) may work at the next attempt.
        case Error::Cause::Io: return true;
        // These causes would meet the same answer again, so repeating the attempt is pointless.
        case Error::Cause::Refused:
        case Error::Cause::Unsupported:
        case Error::Cause::Auth:
        case Error::Cause::Usage: return false;
    }
    return false;
}

Error http_error_from(const HttpFailureInfo& failure) {
    if (failure.status) {
        // An answer with 401 or 403 gets the Auth cause, which is_retryable() turns down; other
        // statuses keep the cause Error::http sets.
        Error error = Error::http(fmt::format("HTTP {} from {}: {}", *failure.status, failure.url, failure.body));
        // The platform refusing the session (credentials, access) needs the trader.
        if (*failure.status == 401 || *failure.status == 403) return std::move(error).with_cause(Error::Cause::Auth);
        return error;
    }
    return Error::http(failure.description);
}

Error websocket_error_from(const std::string& description) { return Error::websocket(description); }

}  // namespace quorvane::core
