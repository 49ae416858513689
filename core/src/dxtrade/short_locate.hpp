// Reading the failed answers of the short-locate requests
// (DxTradeHandle::request_short_locate, accept_short_locate, decline_short_locate).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/auth.hpp"
#include "net/http.hpp"

namespace quorvane::core::dxtrade {

// The body of a failed answer. Without an answer (connection, TLS, time-out) it logs
// "[sls] Non-HTTP error (connection/timeout): {error}" and gives the empty text. For an error
// status it merges the answer's cookies into the jar (locking it meanwhile), logs
// "[sls] HTTP {status} response body: {first 500 characters}" and gives the whole body.
std::string extract_error_body(const net::HttpFailure& failure, SharedJar& jar);

// The platform's own refusal in an error body: "REJECTED: " followed by the string member
// "message" when it is not empty, else by the string member "error"; absent when the body is not
// JSON or neither member is a non-empty string.
std::optional<std::string> parse_sls_error(std::string_view body);

}  // namespace quorvane::core::dxtrade
