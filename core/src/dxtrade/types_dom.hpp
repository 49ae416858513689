// Reading of push message texts with simdjson's DOM parser: one envelope text to its typed message.
//
// The DOM parser validates the whole text (structure, numbers, strings, UTF-8) before anything is
// read, as every reading rule needs: a text that is not JSON throughout is no envelope at all. The
// readers then walk the parsed tape and build the records directly; nlohmann values are made only
// where a record keeps a raw JSON value (an order's `instruments`, a position's take-profit and
// stop-loss, an account id, the body of an UnhandledMsg).
//
// Thread-safety: each thread keeps its own parser and input buffer (thread_local), so the reader
// may be called from any number of threads at once. A text larger than kMaxKeptDocumentBytes is
// read with a parser of its own that is freed afterwards, so the memory kept per thread stays
// bounded whatever a peer sends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "dxtrade/types.hpp"

namespace quorvane::core::dxtrade::detail {

inline constexpr std::size_t kMaxKeptDocumentBytes = 1u << 20;

// The message one envelope text stands for, or nullopt when the text is not an envelope (see
// parse_envelope for what that means). May throw std::bad_alloc; nothing else.
std::optional<DxTradeMessage> read_message(std::string_view text);

// Typed reading of a body held as a nlohmann value (WsEnvelope::into_message): the value is
// written out and read back by the same readers as the push path.
DxTradeMessage read_body_value(const std::string& type, const Json& account_id, const Json& body);

}  // namespace quorvane::core::dxtrade::detail
