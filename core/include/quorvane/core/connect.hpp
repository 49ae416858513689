// The one way to connect to a broker: the connector table, the broker names and the connect of the
// broker a configuration names. Every front end (the one-shot commands, the live session, doctor)
// chooses its connector here, so that a new broker is one row of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvane/core/broker.hpp"
#include "quorvane/core/config.hpp"

namespace quorvane::core {

// What a caller may ask of a connect beyond the configuration.
struct ConnectOptions {
    // A caller that reconnects keeps one TWS API client id for all its connections (orders belong
    // to the client id that placed them): an IBKR connect uses the id held here, or takes the next
    // one of the process (ibkr::next_client_id) and leaves it here. Null: the next id every time.
    // DXtrade has no client id and leaves it alone.
    std::optional<int32_t>* client_id = nullptr;
};

// One broker.
struct Connector {
    BrokerType type;
    const char* name;          // "dxtrade" / "ibkr": the configuration's broker_type and --broker's word
    const char* display_name;  // "Dxtrade" / "Ibkr": as the connecting line shows it
    Result<BrokerSession> (*connect)(const Config& config, const ConnectOptions& options);
    // What the broker's orders take (known before connecting; the handle answers the same).
    BrokerCapabilities (*capabilities)();
};

// Every broker, in the order the texts name them.
std::span<const Connector> connectors();
// The row of `type`.
const Connector& connector(BrokerType type);

// The broker named exactly (case matters) by a row's name; empty for any other word.
std::optional<BrokerType> parse_broker_type(std::string_view name);
// "Unknown broker type '{name}' (expected: dxtrade, ibkr)".
std::string unknown_broker_type(std::string_view name);

// Connects to the broker config.broker.broker_type names, with that connector's progress lines and
// errors (see dxtrade/connect.hpp and ibkr/connect.hpp).
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace quorvane::core
