// The connector table: the broker names, the texts made from them, and the connect it chooses.
#include "quorvane/core/connect.hpp"

#include <gtest/gtest.h>

#include "unit/tws_sim.hpp"

namespace quorvane::core {
namespace {

TEST(Connectors, NamesParseExactlyAndNameTheTextsOfEveryFrontEnd) {
    const std::vector<std::pair<std::string, std::optional<BrokerType>>> cases = {
        {"dxtrade", BrokerType::Dxtrade},
        {"ibkr", BrokerType::Ibkr},
        {"IBKR", std::nullopt},
        {"Dxtrade", std::nullopt},
        {"ibkr ", std::nullopt},
        {"", std::nullopt},
        {std::string("ibkr\0", 5), std::nullopt},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(parse_broker_type(name), type) << testing::PrintToString(name);

    ASSERT_EQ(connectors().size(), 2u);
    for (const auto& row : connectors()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(&connector(row.type), &row);
        EXPECT_EQ(parse_broker_type(row.name), row.type);
        EXPECT_STREQ(file_text(row.type), row.name);
        EXPECT_STREQ(display_name(row.type), row.display_name);
        EXPECT_NE(row.connect, nullptr);
    }
    EXPECT_STREQ(display_name(BrokerType::Dxtrade), "Dxtrade");
    EXPECT_STREQ(display_name(BrokerType::Ibkr), "Ibkr");
    EXPECT_EQ(unknown_broker_type("IBKR"), "Unknown broker type 'IBKR' (expected: dxtrade, ibkr)");
}

// A caller that reconnects hands the connect one place for the client id: the first connect takes
// the next id of the process and leaves it there, every later one uses it again. Without it each
// connect takes a new id.
TEST(Connectors, ReconnectsKeepTheClientIdOfTheFirstConnect) {
    tws_test::SimGateway sim(nlohmann::json{{"managed_accounts", {"DU111"}}});
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = sim.address();
    config.broker.client_id = 60;

    std::optional<int32_t> held;
    for (int i = 0; i < 2; ++i) {
        auto session = connect(config, {.client_id = &held});
        ASSERT_TRUE(session) << session.error().display();
        EXPECT_EQ(session->handle->broker_name(), "ibkr");
        session->handle->disconnect();
    }
    ASSERT_TRUE(held);
    EXPECT_GE(*held, 60);
    auto fresh = connect(config);
    ASSERT_TRUE(fresh) << fresh.error().display();
    fresh->handle->disconnect();

    const auto starts = sim.records_of("start_api");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0]["clientId"], *held);
    EXPECT_EQ(starts[1]["clientId"], *held);
    EXPECT_NE(starts[2]["clientId"], *held);
}

}  // namespace
}  // namespace quorvane::core
