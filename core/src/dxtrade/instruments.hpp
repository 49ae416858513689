// Instrument search and details on the DXtrade platform. The requests are
// DxTradeHandle::search_symbol and get_instrument_info; this is the reading of the search answer.
#pragma once

#include <string_view>
#include <vector>

#include "quorvane/core/types.hpp"

namespace quorvane::core::dxtrade {

// Reads a search answer {"root":{"suggests":[...]}} into suggestions, in the server's order.
// A missing or null "root" or "suggests" gives an empty list. Fails with the reader's description
// when the text is not JSON or a named member has the wrong JSON type.
JsonResult<std::vector<SymbolSuggest>> read_symbol_suggestions(std::string_view body);

}  // namespace quorvane::core::dxtrade
