// Small pieces shared by the REST requests of the DXtrade handle: request ids, query building
// and the texts written to the diagnostic lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "quorvane/core/error.hpp"

namespace quorvane::core::dxtrade {

using Uuid = std::array<uint8_t, 16>;

// A random version-4 UUID (OpenSSL's generator; the system's random device if that fails).
Uuid random_uuid();
// The hyphenated lower-case form, 36 characters.
std::string uuid_text(const Uuid& uuid);
// The UUID's 16 bytes read as one unsigned big-endian integer U: U mod 9000 + 1000 (1000..9999).
int request_id_number(const Uuid& uuid);

// "?name=value&name=value" with every value percent-encoded as a URL query value, so a value can
// never add a parameter or end the query. Names are written as given.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& parameters);

// The text cut after its first `limit` characters (UTF-8 code points; a stray byte counts as one).
std::string cut_chars(std::string_view text, std::size_t limit);

// The body of a successful answer as text; IoError when it is not valid UTF-8.
Result<std::string> answer_text(const net::HttpResponse& response);

// A refusal the platform states in the body of an answer with a success status: a JSON object
// whose "status" is "FAILED" or "ERROR". Gives its string "message", or "unknown error" when it
// has none; nullopt for every other body.
std::optional<std::string> refusal_reason(std::string_view body);

}  // namespace quorvane::core::dxtrade
