// Stand-ins for the platform requests that are not built yet: each fails with a clear reason.
#include "dxtrade/handle.hpp"

namespace quorvane::core::dxtrade {
namespace {
// The Error is of the same http kind that real request failures use, so callers handle it on their
// usual error path. The text is built from `what`, for example "quotes is not available in this
// build".
Error not_built(const char* what) { return Error::http(std::string(what) + " is not available in this build"); }
}  // namespace

// The parameters are unnamed because none is read: no order is checked or sent, and the result is
// an error for every input.
Result<std::string> DxTradeHandle::place_order(const std::string&, const std::string&, double, const std::string&,
                                               std::optional<double>, std::optional<double>, const std::string&,
                                               std::optional<std::string>, std::optional<std::string>) {
    return fail(not_built("order entry"));
}
Result<std::string> DxTradeHandle::cancel_order(const std::string&, const std::string&) {
    return fail(not_built("order cancel"));
}
// Fails before any position is looked up, so an unknown position code gives the same error as a
// known one.
Result<std::string> DxTradeHandle::close_position(const std::string&, const std::string&) {
    return fail(not_built("position close"));
}
// An error rather than an empty list, so the caller can tell this from a search without matches.
Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string&) {
    return fail(not_built("symbol search"));
}
Result<Instrument> DxTradeHandle::get_instrument_info(const std::string&) {
    return fail(not_built("instrument details"));
}
// The subscriptions fail at once, so a caller should not wait for events after this call.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>&) { return fail(not_built("quotes")); }
Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return fail(not_built("depth"));
}
Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return fail(not_built("time and sales"));
}
Result<void> DxTradeHandle::request_order_history(int64_t, int64_t) { return fail(not_built("order history")); }
// All three short-locate calls give the same text, so the message alone does not tell which one
// was made.
Result<void> DxTradeHandle::request_short_locate(const std::string&, int64_t, const std::string&) {
    return fail(not_built("short locate"));
}
Result<void> DxTradeHandle::accept_short_locate(const std::string&) { return fail(not_built("short locate")); }
Result<void> DxTradeHandle::decline_short_locate(const std::string&) { return fail(not_built("short locate")); }

}  // namespace quorvane::core::dxtrade
