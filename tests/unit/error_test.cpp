/*
 * Pins down the text, kind and cause that Error values carry, and which causes count as retryable.
 * Factories fix a kind and a default cause, http_error_from turns an HttpFailureInfo into an HTTP
 * error, and with_note and with_cause derive a changed value from an existing one. The tables go
 * from wording through causes to the retry decision. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include "quorvane/core/error.hpp"

using quorvane::core::Error;
using quorvane::core::HttpFailureInfo;

// Each row pairs an error with the exact text of display(): a fixed prefix for the kind, then the
// message. The account guard prints its optional flag as Some(false) or None, so an unknown answer
// stays distinct from a plain no.
TEST(Error, DisplayTexts) {
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error::config("x"), "config error: x"},
        {Error::login_failed("bad"), "login failed: bad"},
        {Error::http("Short locate not supported"), "HTTP error: Short locate not supported"},
        {Error::websocket("closed"), "WebSocket error: closed"},
        {Error::json("eof"), "JSON error: eof"},
        {Error::io("broken pipe"), "IO error: broken pipe"},
        {Error::live_account_guard("12345", false),
         "live account guard: account 12345 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        {Error::live_account_guard("A", std::nullopt),
         "live account guard: account A is not a paper account (paperMoney=None). Set allow_live = true to trade on "
         "live accounts."},
        // A note names what else went wrong, in place of the final full stop.
        {Error::live_account_guard("unknown", std::nullopt).with_note("the push channel ended during the handshake: End of file"),
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade on "
         "live accounts; the push channel ended during the handshake: End of file"},
        {Error::websocket("closed").with_note("while reading"), "WebSocket error: closed; while reading"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// With a status, the message is built from status, address and body; without one, the transport
// text in the fourth field becomes the whole message.
TEST(Error, HttpFailureConversion) {
    HttpFailureInfo status{404, "https://host/api/x", "not found", ""};
    EXPECT_EQ(quorvane::core::http_error_from(status).display(), "HTTP error: HTTP 404 from https://host/api/x: not found");
    // An empty body still leaves the colon and the space at the end. This row compares message(),
    // which lacks the prefix that display() adds.
    HttpFailureInfo unreadable{500, "https://host/", "", ""};
    EXPECT_EQ(quorvane::core::http_error_from(unreadable).message(), "HTTP 500 from https://host/: ");
    HttpFailureInfo transport{std::nullopt, "", "", "Could not resolve host: nowhere"};
    EXPECT_EQ(quorvane::core::http_error_from(transport).display(), "HTTP error: Could not resolve host: nowhere");
}

// Each kind's default cause, and the causes the HTTP conversion gives: the platform refusing the
// session (401, 403) needs the trader, every other failure may pass. A cause never changes the text.
TEST(Error, CausesByKindAndByHttpStatus) {
    using Cause = Error::Cause;
    const struct {
        Error error;
        Cause cause;
    } cases[] = {
        {Error::config("x"), Cause::Usage},
        {Error::login_failed("bad"), Cause::Auth},
        {Error::http("Could not connect to server"), Cause::Transient},
        {Error::websocket("closed"), Cause::Transient},
        {Error::json("eof"), Cause::Transient},
        {Error::io("broken pipe"), Cause::Io},
        {Error::live_account_guard("A", false), Cause::Auth},
        {quorvane::core::http_error_from(HttpFailureInfo{401, "https://h/api/auth/login", "no", ""}), Cause::Auth},
        {quorvane::core::http_error_from(HttpFailureInfo{403, "https://h/", "", ""}), Cause::Auth},
        {quorvane::core::http_error_from(HttpFailureInfo{404, "https://h/", "", ""}), Cause::Transient},
        {quorvane::core::http_error_from(HttpFailureInfo{503, "https://h/", "busy", ""}), Cause::Transient},
        {quorvane::core::http_error_from(HttpFailureInfo{std::nullopt, "", "", "Could not resolve host: h"}),
         Cause::Transient},
    };
    // The error's text is printed on failure because the cause alone would not tell which row
    // broke.
    for (const auto& c : cases) EXPECT_EQ(c.error.cause(), c.cause) << c.error.display();

    // The text speaks of a failed connection, yet a config error defaults to Usage, so a caller
    // has to set Transient explicitly.
    const Error plain = Error::config("Failed to connect to TWS/Gateway at h:1 (client_id=1): x");
    const Error transient = Error::config(plain.message()).with_cause(Cause::Transient);
    EXPECT_EQ(transient.display(), plain.display());
    EXPECT_EQ(transient.kind(), plain.kind());
    EXPECT_EQ(transient.message(), plain.message());
    // Equality takes the cause into account: these two agree in kind, message and display, and
    // still differ.
    EXPECT_NE(transient, plain);
    // A note keeps the cause, and a cause keeps the note.
    const Error noted = Error::live_account_guard("unknown", std::nullopt).with_note("n").with_cause(Cause::Transient);
    EXPECT_EQ(noted.cause(), Cause::Transient);
    // The two calls come in the opposite order here, so neither may reset what the other has set.
    EXPECT_EQ(Error::websocket("closed").with_cause(Cause::Refused).with_note("n").cause(), Cause::Refused);
    EXPECT_EQ(noted.note(), std::optional<std::string>("n"));
}

// Only the failures that may go away by trying again are retried.
TEST(Error, WhatIsRetriedIsTheCause) {
    using Cause = Error::Cause;
    // Each cause is put on two errors whose texts mention a 401 and a refused connection. With
    // Transient both are still retried, so the decision cannot come from the wording.
    const std::pair<Cause, bool> cases[] = {
        {Cause::Transient, true}, {Cause::Io, true},     {Cause::Refused, false},
        {Cause::Unsupported, false}, {Cause::Auth, false}, {Cause::Usage, false},
    };
    for (const auto& [cause, retried] : cases) {
        // Whatever the kind and the text.
        EXPECT_EQ(quorvane::core::is_retryable(Error::config("HTTP 401 from x").with_cause(cause)), retried);
        EXPECT_EQ(quorvane::core::is_retryable(Error::websocket("Connection refused").with_cause(cause)), retried);
    }
}
