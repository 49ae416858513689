// The one error type of the core library and the conversions from the HTTP and WebSocket layers.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace quorvane::core {

// Error: seven kinds, each with its display text (see display()), and a cause that says what to do
// next (see Cause). Values are plain and may move between threads.
class Error {
public:
    enum class Kind {
        ConfigError,      // "config error: {message}"
        LoginFailed,      // "login failed: {message}"
        HttpError,        // "HTTP error: {message}"
        WebSocketError,   // "WebSocket error: {message}"
        JsonError,        // "JSON error: {description}"
        IoError,          // "IO error: {description}"
        LiveAccountGuard, // "live account guard: account {id} is not a paper account (...)"
    };

    // What to do next about the failure. Each kind has a default (default_cause); the places whose
    // failure means something else set theirs with with_cause().
    enum class Cause {
        Transient,    // may go away by trying again: network, a gateway not there yet, the push channel,
                      // a client id the gateway still holds
        Refused,      // the broker refused this request
        Unsupported,  // the broker cannot do it
        Auth,         // credentials, access or the live-account guard need the trader
        Usage,        // the command or the configuration is wrong
        Io,           // a local file or device failed
    };
    // ConfigError: Usage; LoginFailed, LiveAccountGuard: Auth; IoError: Io; the rest: Transient.
    static constexpr Cause default_cause(Kind kind) {
        switch (kind) {
            case Kind::ConfigError: return Cause::Usage;
            case Kind::LoginFailed:
            case Kind::LiveAccountGuard: return Cause::Auth;
            case Kind::IoError: return Cause::Io;
            case Kind::HttpError:
            case Kind::WebSocketError:
            case Kind::JsonError: return Cause::Transient;
        }
        return Cause::Usage;
    }

    static Error config(std::string message) { return Error(Kind::ConfigError, std::move(message)); }
    static Error login_failed(std::string message) { return Error(Kind::LoginFailed, std::move(message)); }
    static Error http(std::string message) { return Error(Kind::HttpError, std::move(message)); }
    static Error websocket(std::string message) { return Error(Kind::WebSocketError, std::move(message)); }
    static Error json(std::string description) { return Error(Kind::JsonError, std::move(description)); }
    static Error io(std::string description) { return Error(Kind::IoError, std::move(description)); }
    static Error live_account_guard(std::string account_id, std::optional<bool> paper_money);

    Kind kind() const { return kind_; }
    Cause cause() const { return cause_; }
    // The same error with another cause; the display text stays as it is.
    Error with_cause(Cause cause) && {
        cause_ = cause;
        return std::move(*this);
    }
    // The detail: the message text, the library's description, or the guarded account id.
    const std::string& message() const { return message_; }
    // paperMoney of a LiveAccountGuard error; absent for every other kind.
    std::optional<bool> paper_money() const { return paper_money_; }

    // The text shown to the user; a note, when one was added, follows after "; " (in place of a
    // final full stop).
    std::string display() const;
    // The same error with a note on what else went wrong (for example the push channel's own
    // failure behind a guard that could not see the account).
    Error with_note(std::string note) && {
        note_ = std::move(note);
        return std::move(*this);
    }
    const std::optional<std::string>& note() const { return note_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string display_without_note() const;
    Error(Kind kind, std::string message) : kind_(kind), cause_(default_cause(kind)), message_(std::move(message)) {}
    Kind kind_;
    Cause cause_;
    std::string message_;
    std::optional<bool> paper_money_;
    std::optional<std::string> note_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Whether a connect failure may go away by trying again (network, gateway not reachable, push
// channel) rather than needing the trader (credentials, live-account guard, configuration):
// Transient and Io failures are retried.
bool is_retryable(const Error& error);

// Shorthand for returning a failure: `return fail(Error::http("..."));`
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Writes Some(true), Some(false) or None, the form debug and guard texts use for optional values.
std::string optional_bool_text(std::optional<bool> value);

// An HTTP client failure: the server answered with status >= 400, or the request failed in transport.
struct HttpFailureInfo {
    std::optional<long> status;  // present when the server answered with an error status
    std::string url;             // address of the request as the client reports it in the answer
    std::string body;            // whole answer body as text (empty when not readable as text)
    std::string description;     // the client's own description of a transport failure
};

// "HTTP {status} from {url}: {body}" for an error status, else the client's description; never fails.
// 401 and 403 (credentials, access) have the cause Auth; every other failure is Transient.
Error http_error_from(const HttpFailureInfo& failure);

// WebSocketError carrying the library's description of the failure.
Error websocket_error_from(const std::string& description);

}  // namespace quorvane::core
