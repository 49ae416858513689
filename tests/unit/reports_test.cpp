#include <gtest/gtest.h>

#include "commands.hpp"

namespace qc = quorvane::core;
using namespace quorvane::cli;

namespace {

// Both figures are optional, so a leg can exist and still leave the table to look elsewhere for
// one or both of them.
qc::OrderLeg leg(std::optional<double> quantity, std::optional<double> price) {
    qc::OrderLeg l;
    l.quantity = quantity;
    l.price = price;
    return l;
}

// legs distinguishes nullopt from an empty vector, and both must lead to the order's own figures.
// Side, type and status are fixed, so the rows differ in symbol and numbers alone.
qc::Order order(std::string symbol, std::optional<std::vector<qc::OrderLeg>> legs, std::optional<double> quantity,
                std::optional<double> limit_price) {
    qc::Order o;
    o.instrument = std::move(symbol);
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = "WORKING";
    o.legs = std::move(legs);
    o.quantity = quantity;
    o.limitPrice = limit_price;
    return o;
}

// An Interactive Brokers STP order: no legs, no limit price, its trigger as stopPrice.
qc::Order stop_order(std::string symbol, double quantity, double stop_price) {
    qc::Order o = order(std::move(symbol), std::nullopt, quantity, std::nullopt);
    o.type = "STOP";
    o.stopPrice = stop_price;
    return o;
}

}  // namespace

// Qty and Price come from the first leg; where there is no leg (Interactive Brokers orders) or the leg
// lacks the figure, the order's own quantity and limit price stand in, and zero only when both lack it
// (a stop order's trigger is no limit price: the table keeps its columns and shows 0.00).
TEST(Reports, OrdersTableTakesLegFiguresThenTheOrdersOwn) {
    struct Case {
        const char* name;
        qc::Order order;
        const char* row;
    };
    const Case cases[] = {
        {"leg wins over the order", order("AAPL", std::vector{leg(10, 1.5)}, 99, 9.99),
         "AAPL          BUY    LIMIT     10.0       1.50    WORKING\n"},
        {"no legs", order("IBM", std::nullopt, 100, 10.5),
         "IBM           BUY    LIMIT    100.0      10.50    WORKING\n"},
        {"empty legs", order("IBM", std::vector<qc::OrderLeg>{}, 5, 199.5),
         "IBM           BUY    LIMIT      5.0     199.50    WORKING\n"},
        {"leg without figures", order("MSFT", std::vector{leg(std::nullopt, std::nullopt)}, 20, 390),
         "MSFT          BUY    LIMIT     20.0     390.00    WORKING\n"},
        {"leg price only", order("MSFT", std::vector{leg(std::nullopt, 2.25)}, 7, 390),
         "MSFT          BUY    LIMIT      7.0       2.25    WORKING\n"},
        {"nothing anywhere", order("NVDA", std::nullopt, std::nullopt, std::nullopt),
         "NVDA          BUY    LIMIT      0.0       0.00    WORKING\n"},
        {"stop order without legs", stop_order("TSLA", 25, 225),
         "TSLA          BUY     STOP     25.0       0.00    WORKING\n"},
    };
    const std::string header = "Symbol       Side     Type      Qty      Price     Status\n" + std::string(57, '-') + "\n";
    for (const auto& c : cases) {
        qc::AppState state;
        state.orders.push_back(c.order);
        EXPECT_EQ(render_orders(state), header + c.row) << c.name;
    }
}

TEST(Reports, OrdersTableWithoutOrders) {
    // Without orders the message replaces the header and the rule as well.
    EXPECT_EQ(render_orders(qc::AppState{}), "No pending orders.\n");
}
