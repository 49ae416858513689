/*
 * Opens a session with the broker a configuration selects, by looking its type up in a constant
 * table of rows. Name parsing, the list of expected names and connecting all read that table, so a
 * new broker needs a row and an adapter function with the shared signature.
 */
#include "quorvane/core/connect.hpp"

#include <fmt/format.h>

#include <array>

#include "quorvane/core/dxtrade/connect.hpp"
#include "quorvane/core/ibkr/connect.hpp"
#include "dxtrade/orders.hpp"
#include "ibkr/orders.hpp"

namespace quorvane::core {
namespace {

Result<BrokerSession> connect_dxtrade(const Config& config, const ConnectOptions&) { return dxtrade::connect(config); }

Result<BrokerSession> connect_ibkr(const Config& config, const ConnectOptions& options) {
    if (!options.client_id) return ibkr::connect(config);
    // The id is written through the pointer into the caller's variable, so a later connect with
    // the same options reuses it instead of asking for another.
    if (!*options.client_id) *options.client_id = ibkr::next_client_id(config);
    return ibkr::connect_as(config, **options.client_id);
}

constexpr std::array kConnectors = {
    Connector{BrokerType::Dxtrade, "dxtrade", "Dxtrade", connect_dxtrade, dxtrade::order_capabilities},
    Connector{BrokerType::Ibkr, "ibkr", "Ibkr", connect_ibkr, ibkr::order_capabilities},
};

}  // namespace

std::span<const Connector> connectors() { return kConnectors; }

const Connector& connector(BrokerType type) {
    for (const auto& row : kConnectors)
        if (row.type == type) return row;
    return kConnectors.front();  // every BrokerType has a row
}

std::optional<BrokerType> parse_broker_type(std::string_view name) {
    for (const auto& row : kConnectors)
        if (name == row.name) return row.type;
    return std::nullopt;
}

std::string unknown_broker_type(std::string_view name) {
    std::string expected;
    // For 'foo' the message ends with (expected: dxtrade, ibkr), in table order.
    for (const auto& row : kConnectors) expected += (expected.empty() ? "" : ", ") + std::string(row.name);
    return fmt::format("Unknown broker type '{}' (expected: {})", name, expected);
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    return connector(config.broker.broker_type).connect(config, options);
}

}  // namespace quorvane::core
