/*
 * Builds the project's errors and renders them as text. The helpers at the end turn HTTP and
 * WebSocket failures into an Error, and display() later composes the message from the kind's
 * prefix, the stored message and an optional note.
 */
#include "quorvane/core/error.hpp"

#include <fmt/format.h>

namespace quorvane::core {

// The account id is stored as the message, which display_without_note() puts into the guard
// sentence.
Error Error::live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    Error error(Kind::LiveAccountGuard, std::move(account_id));
    error.paper_money_ = paper_money;
    return error;
}

// Keeps an unknown flag apart from false: an empty optional gives "None", a held false gives
// "Some(false)".
std::string optional_bool_text(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string Error::display() const {
    std::string text = display_without_note();
    if (note_) {
        // Drops one final period so the note continues the sentence: "IO error: disk full." with
        // note "retry" becomes "IO error: disk full; retry".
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

Error http_error_from(const HttpFailureInfo& failure) {
    // Without a status there was no response to quote, so the description stands in.
    if (failure.status) {
        return Error::http(fmt::format("HTTP {} from {}: {}", *failure.status, failure.url, failure.body));
    }
    return Error::http(failure.description);
}

Error websocket_error_from(const std::string& description) { return Error::websocket(description); }

}  // namespace quorvane::core
