/*
 * Pins the exact wording of core errors. A table pairs errors built by the factory functions with
 * their display text, covering the live account guard and appended notes. A second test turns HTTP
 * failure records into errors and reads them back through display() or message().
 */
#include <gtest/gtest.h>

#include "quorvane/core/error.hpp"

using quorvane::core::Error;
using quorvane::core::HttpFailureInfo;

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
    // The comparison is on the whole text, so any change of prefix, punctuation or quoted setting
    // name fails here.
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Error, HttpFailureConversion) {
    HttpFailureInfo status{404, "https://host/api/x", "not found", ""};
    EXPECT_EQ(quorvane::core::http_error_from(status).display(), "HTTP error: HTTP 404 from https://host/api/x: not found");
    // An empty body still leaves the colon and space at the end. message() is read here, and it
    // lacks the "HTTP error: " prefix that display() puts in front.
    HttpFailureInfo unreadable{500, "https://host/", "", ""};
    EXPECT_EQ(quorvane::core::http_error_from(unreadable).message(), "HTTP 500 from https://host/: ");
    // Without a status the text comes from the fourth field, and no "HTTP <code> from" part is
    // written.
    HttpFailureInfo transport{std::nullopt, "", "", "Could not resolve host: nowhere"};
    EXPECT_EQ(quorvane::core::http_error_from(transport).display(), "HTTP error: Could not resolve host: nowhere");
}
