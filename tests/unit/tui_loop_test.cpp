/*
 * Checks how raw connector progress lines become the short step shown on the connecting screen: a
 * starting step chosen by broker type, then a table of lines that change it and a list of lines
 * that leave it alone.
 */
#include <gtest/gtest.h>

#include "tui/loop.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli::tui;

namespace {

// The connecting screen's step comes from the connectors' progress lines, in the interface's own
// words; no diagnostic text is ever the step, and a line that marks no step keeps the one shown.
TEST(TuiLoop, ConnectStepsAreTheInterfacesOwnWords) {
    EXPECT_EQ(first_connect_step(qc::BrokerType::Dxtrade), "logging in");
    EXPECT_EQ(first_connect_step(qc::BrokerType::Ibkr), "connecting to the gateway");

    // The opening words decide the step: the Pre-drain, Post-drain and Final short locate lines
    // look alike but give three different answers, so a change to connect_step must keep telling
    // them apart.
    const std::pair<const char*, const char*> steps[] = {
        {"[connect] Account switch: target=D1001, current=D2002, needs_new_ws=true", "switching account"},
        {"[connect] Pre-drain short locate: 0 destinations, 0 requests", "switching account"},
        {"[connect] Post-drain short locate: 2 destinations, 1 requests", "reading the account"},
        {"[connect] Saved 2 destinations and 1 locates before new WS", "opening the push channel of the account"},
        {"[connect] New WS handshake: 2 destinations, 1 requests", "reading the account"},
        {"[connect] Final short locate: 2 destinations, 1 requests", "setting the order route"},
        {"[connect] Final cookie keys: [\"AUTH\", \"SID\"]", "waiting for the snapshot"},
        {"[ibkr] connecting to 127.0.0.1:4002 with client_id=7", "connecting to the gateway"},
        {"[ibkr] connected successfully (server_version=176)", "reading accounts, positions and orders"},
    };
    for (const auto& [line, words] : steps) EXPECT_EQ(connect_step(line), std::optional<std::string>(words)) << line;

    // The tag in brackets is not enough to make a step: some of these lines carry [connect] or
    // [ibkr] too, yet they return nullopt, as the empty line does.
    for (const char* line : {"[state] Metrics values: equity=1 bp=2 openPl=3 dayRpl=4",
                             "[state] PRICE_UPDATE symbol=AAPL bid=1 ask=2 last=3",
                             "[connect] WARNING: Could not set default stock route via REST: HTTP 500",
                             "[ws] Server sent Close frame \u2014 stream ending", "[ibkr] failed to fetch positions: x",
                             "[sls] Cookie keys: [] (len=0)", "", "something else entirely"})
        EXPECT_EQ(connect_step(line), std::nullopt) << line;
}

}  // namespace
